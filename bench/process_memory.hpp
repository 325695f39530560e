#pragma once
// The process's own memory figures from /proc/self/status, in KiB (-1 when missing), and
// the reset of its peak resident size, for benchmarks that report what a run keeps; and a
// child's resident size, also once it has settled.
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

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

// The resident size of process `pid` in KiB; -1 when it cannot be read.
inline long resident_kib(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// The child's resident size once it has stayed within 1% for three seconds (`most` at
// most). Its output is drained meanwhile: a full pipe would hold it up.
template <class Child>
long settled_resident_kib(Child& p, std::chrono::seconds most) {
    long last = resident_kib(p.pid());
    int steady = 0;
    for (auto i = most.count() * 10; i > 0 && steady < 30; --i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        p.out();
        p.err();
        const long now = resident_kib(p.pid());
        steady = std::abs(now - last) * 100 <= last ? steady + 1 : 0;
        last = now;
    }
    return last;
}

}  // namespace mavelin::bench
