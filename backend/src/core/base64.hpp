#pragma once
// Standard Base64 (RFC 4648 alphabet with '+' and '/') with padding.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mavelin {

std::string base64_encode(std::span<const std::uint8_t> bytes);
// The bytes of standard Base64 with padding; nullopt for any other text (a length that
// is not a multiple of 4, a character outside the alphabet, misplaced padding). Bits
// below the last full byte are not checked.
std::optional<std::string> base64_decode(std::string_view text);

// The URL-safe alphabet ('-' and '_') without padding (RFC 4648 section 5), as ids in
// addresses use it. The decoder refuses padding, '+', '/' and a length of 4n+1.
std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace mavelin
