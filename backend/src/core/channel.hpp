#pragma once
// An unbounded many-to-one message queue between threads. Sending never blocks; the
// receiver waits with a time-out or drains what is there. Either side may close it: sends
// then fail and the receiver sees the queue as ended once it is empty.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace mavelin {

template <class T>
class Channel {
public:
    // False when the channel is closed (the value is dropped).
    bool send(T value) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return false;
            queue_.push_back(std::move(value));
        }
        cv_.notify_one();
        return true;
    }

    // The oldest value, waiting up to `timeout`; nullopt on time-out or once closed and empty.
    template <class Rep, class Period>
    std::optional<T> receive_for(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, timeout, [&] { return !queue_.empty() || closed_; });
        if (queue_.empty()) return std::nullopt;
        T v = std::move(queue_.front());
        queue_.pop_front();
        return v;
    }

    // Everything waiting, oldest first, without blocking.
    std::vector<T> drain() {
        std::lock_guard lock(mutex_);
        std::vector<T> out;
        out.reserve(queue_.size());
        for (auto& v : queue_) out.push_back(std::move(v));
        queue_.clear();
        return out;
    }

    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        cv_.notify_all();
    }
    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<T> queue_;
    bool closed_ = false;
};

}  // namespace mavelin
