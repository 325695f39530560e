#pragma once
// A restart of the program asked for by a command. The shell registers one per run and
// honours it after its ordinary exit steps; the command only marks it and ends the loop.
#include <atomic>
#include <functional>
#include <utility>

namespace mavelin::ipc {

class RestartRequest {
public:
    // `end_loop` asks the shell's event loop to end (any thread, first request wins).
    explicit RestartRequest(std::function<void()> end_loop) : end_loop_(std::move(end_loop)) {}

    // Marks the restart, then ends the loop. Any thread.
    void request() {
        requested_.store(true);
        end_loop_();
    }
    bool requested() const noexcept { return requested_.load(); }

private:
    std::function<void()> end_loop_;
    std::atomic<bool> requested_{false};
};

}  // namespace mavelin::ipc
