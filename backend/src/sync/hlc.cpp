#include "sync/hlc.hpp"

#include <charconv>
#include <chrono>
#include <limits>

#include <fmt/format.h>

namespace mavelin::sync {

std::strong_ordering Hlc::operator<=>(const Hlc& o) const noexcept {
    if (auto c = ms <=> o.ms; c != 0) return c;
    if (auto c = counter <=> o.counter; c != 0) return c;
    return node.compare(o.node) <=> 0;
}

std::string hlc_text(const Hlc& h) { return fmt::format("{:013}-{:06}-{}", h.ms, h.counter, h.node); }

namespace {
template <class T>
std::optional<T> parse_unsigned(std::string_view s) noexcept {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    T v{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}
}  // namespace

std::optional<Hlc> parse_hlc(std::string_view text) noexcept {
    const auto first = text.find('-');
    if (first == std::string_view::npos) return std::nullopt;
    const auto second = text.find('-', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    auto ms = parse_unsigned<std::uint64_t>(text.substr(0, first));
    auto counter = parse_unsigned<std::uint32_t>(text.substr(first + 1, second - first - 1));
    auto node = text.substr(second + 1);
    // Beyond the end of the date range no peer can push our clock to its limit.
    if (!ms || !counter || node.empty() || *ms > kHlcMaxMs) return std::nullopt;
    try {
        return Hlc{*ms, *counter, std::string(node)};
    } catch (...) {
        return std::nullopt;
    }
}

Hlc hlc_from_ms(std::uint64_t ms, std::string_view node) { return Hlc{ms, 0, std::string(node)}; }

std::uint64_t system_clock_ms() noexcept {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

HlcClock::HlcClock(std::string node, WallClock wall, std::uint64_t last_ms, std::uint32_t last_counter)
    : node_(std::move(node)), wall_(std::move(wall)), last_ms_(last_ms), last_counter_(last_counter) {}

Hlc HlcClock::now() {
    const std::uint64_t pt = wall_ms();
    std::lock_guard lock(mutex_);
    if (pt > last_ms_) {
        last_ms_ = pt;
        last_counter_ = 0;
    } else if (last_counter_ == std::numeric_limits<std::uint32_t>::max()) {
        // Wrapping would issue a timestamp below the last one.
        ++last_ms_;
        last_counter_ = 0;
    } else {
        ++last_counter_;
    }
    return Hlc{last_ms_, last_counter_, node_};
}

Hlc HlcClock::current() const {
    std::lock_guard lock(mutex_);
    return Hlc{last_ms_, last_counter_, node_};
}

std::uint64_t HlcClock::wall_ms() const { return wall_ ? wall_() : system_clock_ms(); }

bool HlcClock::observe(std::uint64_t ms, std::uint32_t counter) {
    const std::uint64_t limit = wall_ms() + kHlcMaxAheadMs;
    std::lock_guard lock(mutex_);
    if (ms < last_ms_ || (ms == last_ms_ && counter <= last_counter_)) return true;
    // Only a pair that moves the clock can carry it into a far year. One the clock has passed
    // is no risk, also while the wall clock lags behind it (set back, or a board without a
    // battery-backed clock before its first time sync): refused, its row would be lost.
    if (ms > limit) return false;
    last_ms_ = ms;
    last_counter_ = counter;
    return true;
}

}  // namespace mavelin::sync
