#pragma once
// UTF-8 checks for texts that come from the file system or from files: a path or a file's
// content is bytes, and the system shows or compares them as Unicode text.
#include <optional>
#include <string>
#include <string_view>

namespace mavelin {

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view s) noexcept;

// `s` with every ill-formed sequence replaced by U+FFFD (one per maximal bad subpart).
std::string utf8_lossy(std::string_view s);

// Appends code point `cp` (at most U+10FFFF, no surrogate) to `out` in UTF-8.
void append_utf8(std::string& out, char32_t cp);

// Each byte of ISO-8859-1 text as its code point in UTF-8 (the bytes 0x80–0x9F too).
std::string latin1_to_utf8(std::string_view bytes);
// Each byte of windows-1252, the superset of ISO-8859-1 that Windows programs write, as
// its code point in UTF-8: the bytes 0x80–0x9F are its punctuation (curly quotes, dashes,
// €), not control characters; the five it leaves unassigned stay the code points of their
// number.
std::string windows1252_to_utf8(std::string_view bytes);
// Text of unknown encoding as older protocols and files send it: kept when it is
// well-formed UTF-8, else read as windows-1252, so the result is always well-formed.
std::string utf8_or_windows1252(std::string_view bytes);
// The windows-1252 byte of a code point, or nothing for one the code page lacks.
std::optional<unsigned char> windows1252_byte(char32_t cp) noexcept;

// The number of characters (code points) of well-formed UTF-8; a continuation byte is not
// counted, so ill-formed input gives the number of lead bytes.
std::size_t utf8_length(std::string_view s) noexcept;
// The first `n` characters of `s`, cut at a character boundary.
std::string_view utf8_prefix(std::string_view s, std::size_t n) noexcept;
// The longest start of `s` of at most `bytes` bytes that ends at a character boundary, for
// names that must fit a byte limit (a folder entry) without a character cut in two.
std::string_view utf8_prefix_bytes(std::string_view s, std::size_t bytes) noexcept;

// `s` without a leading UTF-8 byte-order mark (Windows editors write one; it is no text).
std::string_view without_utf8_bom(std::string_view s) noexcept;

// Text behind a UTF-16 byte-order mark (FF FE little-endian, FE FF big-endian), as Windows
// editors save "Unicode", in UTF-8 without the mark; a half of a surrogate pair on its own
// and an odd last byte become U+FFFD. Nothing when `bytes` starts with neither mark.
std::optional<std::string> utf16_marked_to_utf8(std::string_view bytes);

// A text file's bytes as UTF-8, however a Windows or older program saved it: behind a
// UTF-16 mark decoded, a UTF-8 mark dropped; text that is not UTF-8 read in a Chinese,
// Japanese or Korean code page when ICU's detector is sure of one, and otherwise each line
// (ending at LF or CR) kept when it is UTF-8, else read as windows-1252, so that lines
// another tool added in its code page spoil none of the others. The line breaks stay.
std::string text_file_to_utf8(std::string_view bytes);

// `s` as text XML 1.0 can carry: ill-formed UTF-8 as utf8_lossy reads it, and each control
// character other than tab, LF and CR, and U+FFFE and U+FFFF, as U+FFFD. XML has no
// reference for these, and a strict reader refuses a whole document over one in a tag.
std::string xml_text(std::string_view s);

// `s` as one piece of one line of a terminal or a log: tags and file names come from
// outside, and a line break would split the line while an escape sequence would reach the
// terminal as a command. Each control character (C0, DEL, C1) and each ill-formed byte
// shows as U+FFFD.
std::string printable(std::string_view s);

// Trimming white space: trim_unicode in core/text.hpp.

}  // namespace mavelin
