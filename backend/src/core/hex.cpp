/*
 * Converts bytes to hexadecimal digits and applies or undoes percent escapes, byte by byte and
 * without regard to character encoding.
 */
#include "core/hex.hpp"

namespace mavelin {

std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // An escape needs two characters after the "%", so a "%4" ending the text is copied as it
        // stands. "%2F" gives 2 * 16 + 15 = 47, a slash.
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hex_digit_value(s[i + 1]), lo = hex_digit_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

std::string form_decode(std::string_view s) {
    std::string spaced(s);
    // Done before the escapes are decoded, so a "+" that comes out of %2B survives: "a+b%2Bc"
    // gives "a b+c".
    for (char& c : spaced)
        if (c == '+') c = ' ';
    return percent_decode(spaced);
}

std::string percent_encode(std::string_view s) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size() * 3);
    // Unsigned, so that bytes from 0x80 up shift to a digit index of 8 to 15, not a negative one.
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kDigits[c >> 4]);
            out.push_back(kDigits[c & 15]);
        }
    }
    return out;
}

}  // namespace mavelin
