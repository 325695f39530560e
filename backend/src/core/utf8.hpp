#pragma once
// UTF-8 checks for texts that come from the file system or from files: a path or a file's
// content is bytes, and the system shows or compares them as Unicode text.
#include <string>
#include <string_view>

namespace mavelin {

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view s) noexcept;

// `s` with every ill-formed sequence replaced by U+FFFD (one per maximal bad subpart).
std::string utf8_lossy(std::string_view s);

// `s` without leading and trailing Unicode white space (the White_Space property: ASCII
// blanks and controls \t\n\v\f\r, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000). `s` must be valid UTF-8.
std::string_view trim_white_space(std::string_view s) noexcept;

}  // namespace mavelin
