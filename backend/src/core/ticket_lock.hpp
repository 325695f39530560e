#pragma once
// A mutex that goes to its waiters in the order they came. A thread that unlocks and locks
// again at once (a loop over several items) queues behind those already waiting, where a
// plain mutex mostly lets it take the lock straight back and keeps them waiting for its
// whole loop. Not recursive; guards no data; meets BasicLockable, for std::lock_guard.
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace mavelin {

class TicketLock {
public:
    void lock() {
        std::unique_lock guard(mutex_);
        const auto mine = next_++;
        turn_.wait(guard, [&] { return serving_ == mine; });
    }
    void unlock() {
        {
            std::lock_guard guard(mutex_);
            ++serving_;
        }
        turn_.notify_all();
    }
    // Threads inside lock() whose turn has not come.
    std::uint64_t waiting() const {
        std::lock_guard guard(mutex_);
        return next_ == serving_ ? 0 : next_ - serving_ - 1;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable turn_;
    std::uint64_t next_ = 0;     // the ticket the next lock() takes
    std::uint64_t serving_ = 0;  // the ticket that holds the lock (or is next, when free)
};

}  // namespace mavelin
