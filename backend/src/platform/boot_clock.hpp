#pragma once
// The time since the machine booted, counting the time it spent suspended. The monotonic
// clock stands still while the machine sleeps, so a count-down that the user reads as a
// time of day would still have the whole sleep to go when the machine wakes.
#include <chrono>

namespace mavelin::platform {

// Never goes back; unaffected by changes of the wall clock. Never throws.
std::chrono::nanoseconds since_boot() noexcept;

}  // namespace mavelin::platform
