#pragma once
// Plain log lines with a bracketed prefix naming the part ("[Audio] ..."); no levels.
// Informational lines go to stdout, warnings and errors to stderr. Each line is written
// with one call so lines from different threads do not interleave.
#include <string_view>

#include <fmt/format.h>

namespace mavelin::log {

void info_line(std::string_view line) noexcept;
void error_line(std::string_view line) noexcept;

template <class... A>
void info(fmt::format_string<A...> f, A&&... a) {
    info_line(fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void error(fmt::format_string<A...> f, A&&... a) {
    error_line(fmt::format(f, std::forward<A>(a)...));
}

}  // namespace mavelin::log
