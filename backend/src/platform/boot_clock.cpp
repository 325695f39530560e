/*
 * Reads the clock that runs on through suspend, and the monotonic clock where that reading fails.
 */
#include "platform/boot_clock.hpp"

#include <time.h>

namespace mavelin::platform {

std::chrono::nanoseconds since_boot() noexcept {
    timespec ts{};
    if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace mavelin::platform
