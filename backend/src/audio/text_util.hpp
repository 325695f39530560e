#pragma once
// Small text helpers shared by the tag readers of this area (ASCII case: core/ascii.hpp;
// UTF-8 repair: core/utf8.hpp).
#include <cstdint>
#include <string>
#include <string_view>

namespace mavelin::audio {

// Unicode-agnostic trimming of ASCII white space at both ends.
std::string_view trim_view(std::string_view s) noexcept;
inline std::string trim(std::string_view s) { return std::string(trim_view(s)); }

}  // namespace mavelin::audio
