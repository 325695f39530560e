#pragma once
// The little of Unicode the index needs, on UTF-8 held in std::string: strict
// validation, lossy conversion of file-system names, White_Space trimming and
// splitting, and the letter-or-numeral test for table names. Functions taking text
// expect valid UTF-8 unless they say otherwise.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ipcindex {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing
// above U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;

// `bytes` as UTF-8 text, each maximal ill-formed subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The Unicode White_Space property.
bool is_white_space(char32_t c) noexcept;
// The Alphabetic property or a numeric general category (Nd, Nl, No).
bool is_alphanumeric(char32_t c) noexcept;

// Decodes the code point starting at `pos` of valid UTF-8 and stores its length.
char32_t decode_at(std::string_view text, std::size_t pos, std::size_t& length) noexcept;

std::string_view trim_start(std::string_view text) noexcept;
std::string_view trim_end(std::string_view text) noexcept;
std::string_view trim(std::string_view text) noexcept;

// The pieces between runs of white space; no empty pieces.
std::vector<std::string_view> split_white_space(std::string_view text);

namespace detail {
struct CodeRange {
    char32_t first;
    char32_t last;
};
extern const CodeRange kAlphanumericRanges[];
extern const std::size_t kAlphanumericRangeCount;
}  // namespace detail

}  // namespace ipcindex
