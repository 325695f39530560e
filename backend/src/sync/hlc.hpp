#pragma once
// Hybrid logical clock: timestamps that order changes of one register across devices.
// A clock never runs backwards, also when the system clock is set back, and moves past
// every timestamp it has observed from other devices.
#include <compare>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace mavelin::sync {

struct Hlc {
    std::uint64_t ms = 0;
    std::uint32_t counter = 0;
    std::string node;

    // By ms, then counter, then node byte by byte (a prefix sorts first).
    std::strong_ordering operator<=>(const Hlc& o) const noexcept;
    bool operator==(const Hlc& o) const noexcept = default;
};

// The last millisecond of 9999-12-31, the end of the date range a timestamp may name.
inline constexpr std::uint64_t kHlcMaxMs = 253402300799999ULL;
// How far ahead of the wall clock a received timestamp may lie: clocks of paired devices
// drift by seconds, not days, and a clock once moved into a far year stays there.
inline constexpr std::uint64_t kHlcMaxAheadMs = 24ULL * 60 * 60 * 1000;

// "0000000001000-000007-ab12": ms to 13 digits, counter to 6, then the node.
std::string hlc_text(const Hlc& h);
// The text split at the first two hyphens; the node may hold more. Numbers must be plain
// decimal (an optional "+" allowed) within range, ms at most kHlcMaxMs, the node not empty.
std::optional<Hlc> parse_hlc(std::string_view text) noexcept;
Hlc hlc_from_ms(std::uint64_t ms, std::string_view node);

// Milliseconds since 1970 of the system clock, 0 before 1970.
std::uint64_t system_clock_ms() noexcept;

class HlcClock {
public:
    using WallClock = std::function<std::uint64_t()>;
    HlcClock(std::string node, WallClock wall, std::uint64_t last_ms = 0, std::uint32_t last_counter = 0);

    // The next timestamp: (wall, 0) when the wall clock is past the last one, else the last
    // with the counter raised; a counter at its limit carries into the milliseconds.
    // Locks the clock's own mutex only.
    Hlc now();
    Hlc current() const;
    // Takes (ms, counter) when it is greater than the last pair (node not compared). Such a
    // pair more than kHlcMaxAheadMs ahead of the wall clock is refused: false, nothing
    // changes. A pair not above the last one is always taken (true), whatever the wall reads.
    bool observe(std::uint64_t ms, std::uint32_t counter);
    // The wall clock as the clock reads it.
    std::uint64_t wall_ms() const;
    const std::string& node() const noexcept { return node_; }

private:
    std::string node_;
    WallClock wall_;
    mutable std::mutex mutex_;
    std::uint64_t last_ms_;
    std::uint32_t last_counter_;
};

}  // namespace mavelin::sync
