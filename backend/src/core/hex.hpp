#pragma once
// Bytes as lower-case hexadecimal digits, two per byte.
#include <cstdint>
#include <span>
#include <string>

namespace mavelin {

std::string to_hex(std::span<const std::uint8_t> bytes);

// The value of one hexadecimal digit (either case), or -1.
constexpr int hex_digit_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace mavelin
