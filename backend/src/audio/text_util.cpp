/*
 * Trims by narrowing the view from both ends: nothing is copied, and the result points into the
 * caller's text.
 */
#include "audio/text_util.hpp"

namespace mavelin::audio {

std::string_view trim_view(std::string_view s) noexcept {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace mavelin::audio
