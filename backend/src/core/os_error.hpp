#pragma once
// How a failure of the operating system reads wherever the system passes one on: the
// system's message, then its number ("No such file or directory (os error 2)").
#include <cstring>
#include <string>

namespace mavelin {

inline std::string os_error_text(int errnum) {
    return std::string(std::strerror(errnum)) + " (os error " + std::to_string(errnum) + ")";
}

}  // namespace mavelin
