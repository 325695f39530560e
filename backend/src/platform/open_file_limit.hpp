#pragma once
// The process's limit of open descriptors. A desktop session usually starts programs with
// a soft limit of 1024 under a far higher hard one; a program that serves the LAN raises
// its own, and sizes what it lets the network hold from the result.
#include <cstddef>

namespace mavelin::platform {

// Raises the soft limit to the hard one. Returns the soft limit in force afterwards (the
// old one when raising failed). Never throws; call it before the threads start, so none
// has sized anything from the lower value.
std::size_t raise_open_file_limit() noexcept;

// The soft limit now in force; 1024 when it cannot be read, "unlimited" as the largest size.
std::size_t open_file_limit() noexcept;

}  // namespace mavelin::platform
