#pragma once
// Waiting for a condition that another process or thread brings about, with a deadline
// that a loaded machine (sanitizers, other tests at once) does not reach for a correct
// program: a missing step fails the test instead of holding it up, and a slow one passes.
#include <chrono>
#include <thread>

namespace mavelin::test {

// Generous enough for work that starts a program, a server or a decoder on a busy machine.
inline constexpr std::chrono::milliseconds kEventDeadline{60'000};

// Asks `done` every `every` until it answers true or `within` has passed; its last answer.
template <class Done>
bool poll_until(Done&& done, std::chrono::milliseconds within = kEventDeadline,
                std::chrono::milliseconds every = std::chrono::milliseconds(50)) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return done();
        std::this_thread::sleep_for(every);
    }
    return true;
}

}  // namespace mavelin::test
