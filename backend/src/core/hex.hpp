#pragma once
// Bytes as lower-case hexadecimal digits, two per byte, and the %XX escapes of addresses.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace mavelin {

std::string to_hex(std::span<const std::uint8_t> bytes);

// The value of one hexadecimal digit (either case), or -1.
constexpr int hex_digit_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// %XX escapes decoded to bytes; a malformed escape stays as it is and "+" stays "+".
// The result may not be valid UTF-8.
std::string percent_decode(std::string_view s);

// A value of a URL's query as forms write it (application/x-www-form-urlencoded, which
// browsers and most HTTP libraries follow): "+" is a blank and %XX a byte, so a "+" of the
// sender's own arrives as %2B; a malformed escape stays as written. The result may not be
// valid UTF-8.
std::string form_decode(std::string_view s);

// Calls `visit(name, value)` for each "name=value" piece of a URL query ("a=1&b=2", without
// the "?"), in order, with the value as forms write it decoded (see form_decode) and the
// name as written, until `visit` returns false. Pieces without "=" are passed over.
template <class Visit>
void for_each_query_value(std::string_view query, Visit&& visit) {
    while (!query.empty()) {
        const auto amp = query.find('&');
        const auto piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const auto eq = piece.find('=');
        if (eq == std::string_view::npos) continue;
        if (!visit(piece.substr(0, eq), form_decode(piece.substr(eq + 1)))) return;
    }
}

// Every byte but the ASCII letters, digits and "-._~" as "%" and two upper-case digits
// ("12 34/5" gives "12%2034%2F5"): a text put into an address as one path segment or
// query value, whatever it holds.
std::string percent_encode(std::string_view s);

}  // namespace mavelin
