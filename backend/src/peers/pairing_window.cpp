/*
 * Holds the code that lets another device pair, and builds the link and QR code that carry it.
 * `open` fills the single slot with a code and a deadline; `verify` empties it on a right code, on
 * expiry or after too many wrong codes overall. Callers are counted separately inside the slot, so
 * a new window starts everyone at zero. The free functions work on one process-wide window, which
 * the showing side opens and the pairing endpoint checks.
 */
#include "peers/pairing_window.hpp"

#include <fmt/format.h>

#include "core/hex.hpp"
#include "core/random_token.hpp"
#include "core/text.hpp"
#include "lib/openssl/constant_time.hpp"
#include "lib/qrencode/qrencode.hpp"

namespace mavelin::peers {

PairingWindow::PairingWindow(Clock clock, CodeSource codes) : clock_(std::move(clock)), codes_(std::move(codes)) {
    // An empty `std::function` throws when called, so both sources are filled in here and need no
    // check later.
    if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
    if (!codes_) codes_ = [] { return random_below(1'000'000); };
}

std::string PairingWindow::open() {
    // Padded to six digits: 42 becomes "000042". The remainder keeps the width even if a source
    // returns a larger number.
    auto code = fmt::format("{:06}", codes_() % 1'000'000);
    std::lock_guard lock(mutex_);
    window_ = Open{code, clock_() + std::chrono::seconds(kPairingSeconds), {}};
    return code;
}

// Does not lock, because the mutex is not recursive. The deadline itself counts as expired: a
// window opened at 0 s is open at 119 s and expired at 120 s. Expired is reported once; the slot
// is then empty and the next call says NoWindow.
std::optional<PairCodeCheck::Kind> PairingWindow::refusal_locked() {
    if (!window_) return PairCodeCheck::Kind::NoWindow;
    if (clock_() >= window_->expires_at) {
        window_.reset();
        return PairCodeCheck::Kind::Expired;
    }
    return std::nullopt;
}

PairCodeCheck PairingWindow::verify(std::string_view code, const std::string& caller) {
    using K = PairCodeCheck::Kind;
    std::lock_guard lock(mutex_);
    if (auto why = refusal_locked()) return {*why, 0};
    // Refers into `window_`, so it must not be used after a `reset` below.
    auto& failed = window_->failed_attempts;
    const auto known = failed.find(caller);
    // Comes before the comparison: a caller without tries is refused even with the right code, and
    // its further attempts do not add to the common count.
    if (known != failed.end() && known->second >= kPairingTries) return {K::NoWindow, 0};
    if (openssl::equal_constant_time(trim_unicode(code), window_->code)) {
        window_.reset();
        return {K::Accepted, 0};
    }
    // The common count is raised first. If four callers send five wrong codes each, the twentieth
    // closes the window for everyone.
    if (++window_->wrong_codes >= kPairingWrongCodes) {
        // Guesses from more places than pairing ever needs: the code is no longer safe.
        window_.reset();
        return {K::WrongCode, 0};
    }
    // A first wrong code leaves 5 - 1 = 4 tries, the fifth leaves 0. The comparison keeps the
    // unsigned subtraction from wrapping.
    const auto a = ++failed[caller];
    return {K::WrongCode, a >= kPairingTries ? 0 : kPairingTries - a};
}

void PairingWindow::close() noexcept {
    std::lock_guard lock(mutex_);
    window_.reset();
}

bool PairingWindow::is_open() const {
    std::lock_guard lock(mutex_);
    // Leaves an expired window in its slot, so a later `verify` can still answer Expired instead
    // of NoWindow.
    return window_ && clock_() < window_->expires_at;
}

std::optional<PairCodeCheck::Kind> PairingWindow::refusal() {
    std::lock_guard lock(mutex_);
    return refusal_locked();
}

void PairingWindow::set_clock(Clock clock) {
    std::lock_guard lock(mutex_);
    clock_ = clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); });
}

PairingWindow& pairing_window() {
    static PairingWindow w;
    return w;
}
std::string open_pairing_window() { return pairing_window().open(); }
PairCodeCheck verify_pairing_code(std::string_view code, const std::string& caller) {
    return pairing_window().verify(code, caller);
}
void close_pairing_window() noexcept { pairing_window().close(); }
bool pairing_window_open() { return pairing_window().is_open(); }
std::optional<PairCodeCheck::Kind> pairing_window_refusal() { return pairing_window().refusal(); }

std::string short_fingerprint(std::string_view fingerprint) {
    // `substr` stops at the end of the text, so a shorter one just gives fewer groups:
    // "0123456789" becomes "0123 4567 89".
    const auto head = fingerprint.substr(0, 16);
    std::string out;
    for (std::size_t i = 0; i < head.size(); i += 4) {
        if (i) out += ' ';
        out += head.substr(i, 4);
    }
    return out;
}

std::string build_pair_link(std::string_view host, std::uint16_t port, std::string_view fingerprint,
                            std::string_view code, std::string_view name) {
    return fmt::format("mavelin://pair?v=1&h={}&p={}&fp={}&c={}&n={}", percent_encode(host), port, fingerprint, code,
                       percent_encode(name));
}

std::optional<std::string> pair_qr_svg(std::string_view link) {
    auto sym = qrencode::encode(link, qrencode::Level::M);
    if (!sym) return std::nullopt;
    const int n = sym->width;
    // Pixels per module, rounded up so that the image reaches 220 px; the 8 is the quiet zone of 4
    // on both sides. For n = 33, (220 + 41 - 1) / 41 = 6, which gives 41 * 6 = 246 px.
    const int s = std::max(1, (220 + n + 8 - 1) / (n + 8));
    const int size = (n + 8) * s;
    std::string path;
    // Each dark module becomes one closed square in a single path, shifted by the quiet zone. At 6
    // px per module, the one at (0, 0) is "M24 24h6v6h-6z".
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
            if (sym->at(x, y)) path += fmt::format("M{} {}h{}v{}h-{}z", (x + 4) * s, (y + 4) * s, s, s, s);
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{0}\" viewBox=\"0 0 {0} {0}\" "
        "shape-rendering=\"crispEdges\"><rect width=\"{0}\" height=\"{0}\" fill=\"#ffffff\"/>"
        "<path fill=\"#000000\" d=\"{1}\"/></svg>",
        size, path);
}

}  // namespace mavelin::peers
