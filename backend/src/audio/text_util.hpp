#pragma once
// Small text helpers shared by the tag readers of this area.
#include <cstdint>
#include <string>
#include <string_view>

namespace mavelin::audio {

// Invalid UTF-8 sequences replaced by U+FFFD.
std::string repair_utf8(std::string_view s);
// Unicode-agnostic trimming of ASCII white space at both ends.
std::string_view trim_view(std::string_view s) noexcept;
inline std::string trim(std::string_view s) { return std::string(trim_view(s)); }
// ASCII lower case.
std::string ascii_lower(std::string_view s);

}  // namespace mavelin::audio
