#pragma once
// The numbers the commands accept: an optional "+" and one or more decimal digits whose
// value fits the type. Nothing else (blanks, a sign "-", an empty text) is a number.
#include <cstdint>
#include <optional>
#include <string_view>

namespace mavelin::cli {

std::optional<std::uint64_t> parse_u64(std::string_view text) noexcept;
std::optional<std::uint32_t> parse_u32(std::string_view text) noexcept;

}  // namespace mavelin::cli
