#pragma once
// Waiting for something a test needs to have happened. The deadline is long because the
// machine may be busy (a sanitizer build, a full ctest run beside other work): a correct
// program gets there long before it, so its length costs only the time to report a fault.
#include <chrono>
#include <thread>

namespace mavelin::test {

inline constexpr std::chrono::milliseconds kPatience{30000};

// Asks `pred` until it holds or `deadline` has passed; returns its last answer, so a
// condition that comes true just at the deadline still counts.
template <class Pred>
bool eventually(Pred&& pred, std::chrono::milliseconds deadline = kPatience,
                std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= until) return pred();
        std::this_thread::sleep_for(step);
    }
    return true;
}

}  // namespace mavelin::test
