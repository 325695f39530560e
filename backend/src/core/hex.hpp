#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace mavelin {

// Lower-case hexadecimal, two digits per byte, no separators.
std::string to_hex(std::span<const std::uint8_t> bytes);

// The value of one hex digit (either case), or -1.
int hex_digit_value(char c) noexcept;

// %XX escapes decoded to bytes; a malformed escape stays as it is and "+" stays "+".
// The result may not be valid UTF-8.
std::string percent_decode(std::string_view s);

}  // namespace mavelin
