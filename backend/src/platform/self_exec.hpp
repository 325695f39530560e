#pragma once
// Starting the program again in place of the running process: the same executable, the
// same arguments and the same environment it was started with, the same process id.
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace mavelin::platform {

// Marks every descriptor above standard error close-on-exec (so the new image can bind the
// ports this one listened on), restores SIGPIPE's default action, flushes the standard
// streams and executes /proc/self/exe with the arguments of /proc/self/cmdline and the
// environment of /proc/self/environ, in which each of `set` ("NAME", "value") replaces or
// adds its variable. Other threads vanish with the old image. Returns only on failure,
// with the system's error text.
using EnvEntry = std::pair<std::string_view, std::string_view>;
std::string exec_self(std::span<const EnvEntry> set = {}) noexcept;

}  // namespace mavelin::platform
