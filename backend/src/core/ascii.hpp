#pragma once
// ASCII letter case, for texts whose rules are ASCII's (keys, extensions, header names,
// SQLite's NOCASE): only A-Z and a-z change or compare equal, every other byte stays as it
// is. Unicode lower-casing is to_lower_unicode in core/text.hpp.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mavelin {

constexpr char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Whether every byte of `s` is below 0x80: a text that no Unicode rule changes.
constexpr bool is_ascii(std::string_view s) noexcept {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
// Lower-cases `s` into `out`, reusing its storage (for loops that fold many keys).
void ascii_lower_into(std::string& out, std::string_view s);

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept;
bool ends_with_ignoring_ascii_case(std::string_view s, std::string_view suffix) noexcept;
// SQLite's NOCASE order: bytes compared with ASCII letters folded, a prefix first.
int compare_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept;

// The extension of the path's last component (after its last '/'), in ASCII lower case,
// without the dot; "" when there is none: no dot, only a leading one ("." files, ".."), an
// empty last component, or an extension that is not valid UTF-8.
std::string file_extension_lower(std::string_view path);

// A decimal number of ASCII digits, one leading '+' allowed (as HTTP and query texts write
// them); nullopt for an empty text, any other byte, or a value past 2^64 - 1.
std::optional<std::uint64_t> ascii_decimal(std::string_view s) noexcept;

}  // namespace mavelin
