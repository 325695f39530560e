#include "ipc/runtime.hpp"

#include <chrono>
#include <exception>
#include <thread>

#include "core/panic_hook.hpp"

namespace mavelin {

ElasticPool::ElasticPool(std::string thread_name, std::size_t min_threads, std::size_t max_threads,
                         StartThread start_thread)
    : name_(std::move(thread_name)), min_(min_threads), max_(max_threads), start_thread_(std::move(start_thread)) {
    if (!start_thread_) start_thread_ = [](std::function<void()> run) { std::thread(std::move(run)).detach(); };
}

ElasticPool::~ElasticPool() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    cv_.notify_all();
    done_cv_.wait(lock, [this] { return threads_ == 0; });
}

void ElasticPool::post(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(task));
    if (idle_ < queue_.size() && threads_ < max_) {
        ++threads_;
        try {
            start_thread_([this] { worker(); });
        } catch (const std::exception& e) {
            // Out of threads (a process limit): a thread that is still there takes the task
            // in its turn; with none, it would wait in the queue for ever, so it goes back
            // to the caller.
            --threads_;
            if (threads_ > 0) {
                cv_.notify_one();
                return;
            }
            queue_.pop_back();
            done_cv_.notify_all();
            throw Error(std::string(kNoPoolThread) + e.what());
        }
    } else {
        cv_.notify_one();
    }
}

std::size_t ElasticPool::threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
}

void ElasticPool::worker() {
    set_thread_name(name_);
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        bool got = cv_.wait_for(lock, std::chrono::seconds(10), [this] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (stopping_ && queue_.empty()) break;
        if (!got) {
            if (threads_ > min_) break;
            continue;
        }
        auto task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        try {
            task();
        } catch (const std::exception& e) {
            report_panic(e.what());
        } catch (...) {
            report_panic(kNonStringPanicPayload);
        }
        lock.lock();
    }
    --threads_;
    done_cv_.notify_all();
}

struct SerialTasks::State {
    std::mutex mutex;
    std::deque<std::function<void()>> queue;
    bool draining = false;
    Spawn spawn;
};

SerialTasks::SerialTasks(Spawn spawn) : state_(std::make_shared<State>()) {
    state_->spawn = spawn ? std::move(spawn)
                          : Spawn([](std::function<void()> run) { Runtime::instance().spawn_blocking(std::move(run)); });
}

void SerialTasks::post(std::function<void()> task) {
    std::size_t mine = 0;
    {
        std::lock_guard lock(state_->mutex);
        state_->queue.push_back(std::move(task));
        if (state_->draining) return;
        state_->draining = true;
        // Tasks left by an earlier failed start may stand before this one.
        mine = state_->queue.size() - 1;
    }
    // One drain at a time holds the queue; it ends when it finds the queue empty.
    auto drain = [state = state_] {
        for (;;) {
            std::function<void()> next;
            {
                std::lock_guard lock(state->mutex);
                if (state->queue.empty()) {
                    state->draining = false;
                    return;
                }
                next = std::move(state->queue.front());
                state->queue.pop_front();
            }
            try {
                next();
            } catch (const std::exception& e) {
                report_panic(e.what());
            } catch (...) {
                report_panic(kNonStringPanicPayload);
            }
        }
    };
    try {
        state_->spawn(std::move(drain));
    } catch (...) {
        // No drain runs: left marked, the queue would hold every later task for ever. This
        // task goes back to its caller; the others wait for the next post's drain. With no
        // drain running, posts since only appended, so this task still stands at `mine`.
        std::lock_guard lock(state_->mutex);
        state_->queue.erase(state_->queue.begin() + static_cast<std::ptrdiff_t>(mine));
        state_->draining = false;
        throw;
    }
}

Runtime& Runtime::instance() {
    // Never destroyed: tasks may still run while static destructors would run.
    static Runtime* rt = new Runtime();
    return *rt;
}

Runtime::Runtime()
    : workers_("async-worker", 0, 256),
      blocking_("blocking-worker", 0, 512) {}

}  // namespace mavelin
