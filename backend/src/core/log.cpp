/*
 * Copies the line and its newline into one buffer for a single fwrite, then flushes, so it shows
 * at once.
 */
#include "core/log.hpp"

#include <cstdio>
#include <string>

namespace mavelin::log {

namespace {
void write_line(std::FILE* f, std::string_view line) noexcept {
    std::string buf;
    try {
        buf.reserve(line.size() + 1);
        buf.append(line);
        buf.push_back('\n');
    } catch (...) {
        // Without memory for the copy the line is dropped.
        return;
    }
    std::fwrite(buf.data(), 1, buf.size(), f);
    std::fflush(f);
}
}  // namespace

void info_line(std::string_view line) noexcept { write_line(stdout, line); }
void error_line(std::string_view line) noexcept { write_line(stderr, line); }

}  // namespace mavelin::log
