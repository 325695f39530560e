#pragma once
// The process's own memory figures from /proc/self/status, in KiB (-1 when missing), and
// the reset of its peak resident size, for benchmarks that report what a run keeps.
#include <fstream>
#include <string>

namespace mavelin::bench {

inline long status_kib(const char* field) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
    return -1;
}

// From here on "VmHWM:" is the peak resident size since this call.
inline void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace mavelin::bench
