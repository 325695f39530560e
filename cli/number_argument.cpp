/*
 * Turns argument text into unsigned numbers without exceptions; parse_u32 narrows what parse_u64
 * accepts, so both follow the same syntax.
 */
#include "number_argument.hpp"

#include <charconv>
#include <limits>

namespace mavelin::cli {

std::optional<std::uint64_t> parse_u64(std::string_view text) noexcept {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Only overflow can still fail here: 18446744073709551616 is one too many.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

std::optional<std::uint32_t> parse_u32(std::string_view text) noexcept {
    auto v = parse_u64(text);
    // 4294967296 is refused, not wrapped to 0.
    if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

}  // namespace mavelin::cli
