#pragma once
// Comparison whose time does not depend on where two secrets differ (tokens, keys).
#include <string_view>

namespace mavelin::openssl {

// True when both texts are equal. The length is not hidden; the content is.
bool equal_constant_time(std::string_view a, std::string_view b) noexcept;

}  // namespace mavelin::openssl
