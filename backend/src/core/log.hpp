#pragma once
// Plain log lines with a bracketed prefix naming the part ("[Audio] ..."); no levels.
// Informational lines go to stdout, warnings and errors to stderr. Each line is written
// with one call so lines from different threads do not interleave. The formatted forms
// carry file names, tags and stream titles as they came, so what they write passes
// through `printable`: one call stays one line, and nothing reaches the terminal as a
// command.
#include <string_view>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace mavelin::log {

void info_line(std::string_view line) noexcept;
void error_line(std::string_view line) noexcept;

template <class... A>
void info(fmt::format_string<A...> f, A&&... a) {
    info_line(mavelin::printable(fmt::format(f, std::forward<A>(a)...)));
}
template <class... A>
void error(fmt::format_string<A...> f, A&&... a) {
    error_line(mavelin::printable(fmt::format(f, std::forward<A>(a)...)));
}

}  // namespace mavelin::log
