#pragma once
// The pairing window: at most one per process, a six-digit code valid for 120 s on the
// monotonic clock with five tries for each caller (counted by `attempt_source`, so guesses
// from one address never end the window for the others) and twenty in all, and the pair
// link with its QR code. Every operation holds the window's mutex for its whole run, so of
// two right codes sent at once exactly one is accepted; callable from any thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace mavelin::peers {

inline constexpr std::uint64_t kPairingSeconds = 120;
inline constexpr std::uint32_t kPairingTries = 5;
// Wrong codes one window takes from all its callers together, the tries of four: one
// caller alone still cannot end the window for the others, and a network of guessers gets
// 20 guesses at a million codes, where counting callers alone gave each of thousands of
// addresses five (over a thousand from one home network's).
inline constexpr std::uint32_t kPairingWrongCodes = 4 * kPairingTries;

struct PairCodeCheck {
    enum class Kind { Accepted, NoWindow, Expired, WrongCode };
    Kind kind = Kind::NoWindow;
    std::uint32_t remaining = 0;  // WrongCode only: the caller's tries left
};

class PairingWindow {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using CodeSource = std::function<std::uint32_t()>;  // 0 to 999999
    // Defaults: the steady clock and the system's CSPRNG.
    explicit PairingWindow(Clock clock = {}, CodeSource codes = {});

    // Opens a new window, replacing an open one; the code.
    std::string open();
    // `caller` names where the attempt came from: its wrong codes are counted apart, and
    // once it has used up its tries the window is closed to it alone (NoWindow).
    PairCodeCheck verify(std::string_view code, const std::string& caller);
    void close() noexcept;
    // Open and not yet expired; never empties the slot.
    bool is_open() const;
    // Why a code sent now cannot be accepted, as `verify` would answer it: NoWindow, or
    // Expired (emptying the slot as `verify` does); nothing while the window is open.
    std::optional<PairCodeCheck::Kind> refusal();
    // Tests move the clock of the process-wide window; an empty one is the steady clock.
    void set_clock(Clock clock);

private:
    struct Open {
        std::string code;
        std::chrono::steady_clock::time_point expires_at;
        std::map<std::string, std::uint32_t> failed_attempts;  // by caller
        std::uint32_t wrong_codes = 0;                          // of all callers
    };
    // `refusal` under the mutex, held by the caller.
    std::optional<PairCodeCheck::Kind> refusal_locked();
    Clock clock_;
    CodeSource codes_;
    mutable std::mutex mutex_;
    std::optional<Open> window_;
};

// The process-wide window and its four operations.
PairingWindow& pairing_window();
std::string open_pairing_window();
PairCodeCheck verify_pairing_code(std::string_view code, const std::string& caller);
void close_pairing_window() noexcept;
bool pairing_window_open();
std::optional<PairCodeCheck::Kind> pairing_window_refusal();

// "0123 4567 89ab cdef": the first 16 characters in groups of four.
std::string short_fingerprint(std::string_view fingerprint);
// "mavelin://pair?v=1&h=…&p=…&fp=…&c=…&n=…", host and name percent-encoded.
std::string build_pair_link(std::string_view host, std::uint16_t port, std::string_view fingerprint,
                            std::string_view code, std::string_view name);
// The link as a QR code (level M, quiet zone 4, at least 220 px) in SVG; nothing when it
// does not fit a symbol.
std::optional<std::string> pair_qr_svg(std::string_view link);

}  // namespace mavelin::peers
