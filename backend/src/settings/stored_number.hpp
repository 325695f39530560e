#pragma once
// A number kept as text in the settings store. Hand edits and older versions leave texts
// such as "+4", "1e400" or "inf" there, and the page and the engine both read such a value:
// they read it by this one rule (the page's typed settings mirror it), or the slider showed
// one length while the engine faded another.
#include <optional>
#include <string_view>

namespace mavelin::settings {

// The text as a decimal number (digits, an optional fraction and exponent, one leading sign
// of either kind, white space around it), held to lo..hi; a number too large for a double
// is the end of the range it leans towards, one too small is 0. Anything else ("inf", "nan",
// "0x10", "4s", "") is no number: nullopt, and the reader keeps its default.
std::optional<double> stored_number(std::string_view text, double lo, double hi) noexcept;

}  // namespace mavelin::settings
