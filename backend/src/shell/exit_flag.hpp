#pragma once
// The process-wide stop flag of the background loops (the player-event forwarder, the
// visualizer): raised once on the exit request, read at every tick. A stale read only
// delays a loop by one tick, so plain relaxed accesses are enough.
#include <atomic>

namespace mavelin::shell {

class ExitFlag {
public:
    void set() noexcept { value_.store(true, std::memory_order_relaxed); }
    bool is_set() const noexcept { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> value_{false};
};

}  // namespace mavelin::shell
