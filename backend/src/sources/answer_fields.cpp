/*
 * Reads members out of parsed JSON answers without trusting their shape, and tidies server base
 * addresses. Every JSON reader gets its value through member_of, directly or by way of another
 * reader, then checks the type before converting, so a wrong shape ends as null, an empty span or
 * nullopt. The pointers and spans returned point into the caller's JSON value, which must outlive
 * them and stay unchanged.
 */
#include "sources/answer_fields.hpp"

#include <charconv>
#include <limits>

namespace mavelin::sources {

const json* member_of(const json& v, std::string_view key) noexcept {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

// With no keys the result is `v` itself, whatever its type.
const json* member_path(const json& v, std::initializer_list<std::string_view> keys) noexcept {
    const json* at = &v;
    for (auto key : keys) {
        at = member_of(*at, key);
        if (!at) return nullptr;
    }
    return at;
}

const json* array_member(const json& v, std::string_view key) noexcept {
    const json* m = member_of(v, key);
    return m && m->is_array() ? m : nullptr;
}

std::span<const json> list_member(const json& v, std::string_view key) noexcept {
    const json* m = member_of(v, key);
    if (!m) return {};
    // The span of one covers the member itself, so callers loop over a lone object just as over an
    // array.
    if (m->is_object()) return m->empty() ? std::span<const json>() : std::span<const json>(m, 1);
    if (m->is_array()) return m->get_ref<const json::array_t&>();
    return {};
}

const json* first_element(const json& v, std::string_view key) noexcept {
    const json* a = array_member(v, key);
    return a && !a->empty() ? &(*a)[0] : nullptr;
}

std::optional<std::string> text_member(const json& v, std::string_view key) {
    const json* m = member_of(v, key);
    if (!m || !m->is_string()) return std::nullopt;
    return m->get<std::string>();
}

std::optional<std::string> id_member(const json& v, std::string_view key) {
    // An empty text is still a text and is returned as the id.
    if (auto text = text_member(v, key)) return text;
    if (auto n = int64_member(v, key)) return std::to_string(*n);
    return std::nullopt;
}

std::optional<std::int64_t> int64_member(const json& v, std::string_view key) noexcept {
    const json* m = member_of(v, key);
    if (!m || !m->is_number_integer()) return std::nullopt;
    // The parser stores non-negative integers as unsigned, so 9223372036854775808 arrives here and
    // would turn negative in the cast without the range check.
    if (m->is_number_unsigned()) {
        auto u = m->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    return m->get<std::int64_t>();
}

std::optional<std::int32_t> int32_member(const json& v, std::string_view key) noexcept {
    auto n = int64_member(v, key);
    if (!n) return std::nullopt;
    // Larger values wrap instead of being refused: 4294967297 gives 1.
    return low32(*n);
}

std::optional<std::int32_t> int32_or_digits_member(const json& v, std::string_view key) noexcept {
    if (auto n = int32_member(v, key)) return n;
    const json* m = member_of(v, key);
    if (!m || !m->is_string()) return std::nullopt;
    const auto& text = m->get_ref<const std::string&>();
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        // Only one sign is taken off, so "+-5" leaves "-5" and fails the digit check below.
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    // Parsed with the sign so that the most negative value counts too.
    std::string signed_text = (negative ? "-" : "") + std::string(digits);
    std::int64_t value = 0;
    // from_chars accepts no leading "+", which is why only "-" was put back. Digits beyond 64 bits
    // set `ec` and count as absent.
    auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
    if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
    return low32(value);
}

std::optional<double> number_member(const json& v, std::string_view key) noexcept {
    const json* m = member_of(v, key);
    if (!m || !m->is_number()) return std::nullopt;
    // Integers beyond 2^53 may be rounded here.
    return m->get<double>();
}

std::string strip_trailing_slashes(std::string_view base) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    return std::string(base);
}

std::string typed_server_address(std::string_view typed) {
    std::string base = strip_trailing_slashes(typed);
    if (!base.empty() && base.find("://") == std::string::npos) base.insert(0, "http://");
    return base;
}

}  // namespace mavelin::sources
