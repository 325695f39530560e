#pragma once
#include <chrono>
#include <thread>
#include <utility>

namespace mavelin::test {

// Polls `done` until it holds or `limit` passes, and answers its last value. The limit is
// there for a program that is wrong; a right one on a busy machine (a sanitizer build beside
// other tests) may take many times longer than on a quiet one, so it is generous.
template <class Done>
bool wait_until(Done&& done, std::chrono::milliseconds limit = std::chrono::seconds(30),
                std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return done();
        std::this_thread::sleep_for(every);
    }
    return true;
}

}  // namespace mavelin::test
