#pragma once
#include <chrono>
#include <thread>
#include <utility>

namespace mavelin::test {

// Long because the machine may be busy: a correct program gets there long before it, so its
// length costs only the time to report a fault.
inline constexpr std::chrono::milliseconds kPatience{30000};
// For what waits on a program, a server or a decoder started for the test.
inline constexpr std::chrono::milliseconds kProgramPatience{60000};

// Polls `done` until it holds or `limit` passes, and answers its last value, so a condition
// that comes true just at the deadline still counts.
template <class Done>
bool wait_until(Done&& done, std::chrono::milliseconds limit = kPatience,
                std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return done();
        std::this_thread::sleep_for(every);
    }
    return true;
}

}  // namespace mavelin::test
