#pragma once
// The asynchronous runtime: a worker pool for asynchronous commands and a separate
// blocking pool for slow work (network, discovery, long database jobs), so a slow body
// never starves quick ones. Both pools grow on demand up to their cap and let idle
// threads go after a while; a task that throws is reported as a crash and the thread lives on.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "core/error.hpp"
#include "core/panic_hook.hpp"

namespace mavelin {

// The text of a task no thread could be started for (the system's reason follows).
inline constexpr const char* kNoPoolThread = "Für die Aufgabe ließ sich kein Thread starten: ";

class ElasticPool {
public:
    // Starts a detached thread running its argument; throws when the system gives none.
    using StartThread = std::function<void(std::function<void()>)>;
    ElasticPool(std::string thread_name, std::size_t min_threads, std::size_t max_threads,
                StartThread start_thread = {});
    ElasticPool(const ElasticPool&) = delete;
    ElasticPool& operator=(const ElasticPool&) = delete;
    ~ElasticPool();

    // Queues `task`; starts a thread when none is idle and the cap allows. When no thread can
    // be started and none is left to take the task, the task is dropped and an Error with
    // kNoPoolThread thrown; the caller answers for it.
    void post(std::function<void()> task);

    std::size_t threads() const;

private:
    void worker();

    std::string name_;
    std::size_t min_, max_;
    StartThread start_thread_;
    mutable std::mutex mutex_;
    std::condition_variable cv_, done_cv_;
    std::deque<std::function<void()>> queue_;
    std::size_t threads_ = 0, idle_ = 0;
    bool stopping_ = false;
};

class Runtime {
public:
    // The process-wide runtime, created on first use.
    static Runtime& instance();

    void spawn(std::function<void()> task) { workers_.post(std::move(task)); }
    void spawn_blocking(std::function<void()> task) { blocking_.post(std::move(task)); }

private:
    Runtime();
    ElasticPool workers_;
    ElasticPool blocking_;
};

// Tasks that must not overtake one another (writes of one setting that quick calls post
// one after another): they run on the blocking pool one at a time, in the order posted.
// Any thread may post; a task that throws is reported as a crash and the next one runs.
// Copies share one queue.
class SerialTasks {
public:
    // Starts a drain of the queue; throws when it cannot (the blocking pool by default).
    using Spawn = std::function<void(std::function<void()>)>;
    explicit SerialTasks(Spawn spawn = {});
    // Queues `task`. When no drain can be started for it, the task is dropped and the
    // spawner's Error thrown to the caller; later posts start a drain again.
    void post(std::function<void()> task);

private:
    struct State;
    std::shared_ptr<State> state_;
};

// The text before the description of a pool task that ended abnormally.
inline constexpr const char* kBlockingPoolFailure = "blocking pool: ";

// Runs `f` (returning Result<T>) as one task of the blocking pool and waits for its
// answer, for a command whose network or disk work must not hold a worker. Anything that
// escapes `f` ends only that task: it is reported as a crash and answered as
// "blocking pool: " + its text.
template <class F>
auto run_blocking(F f) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    auto done = std::make_shared<std::promise<R>>();
    auto answer = done->get_future();
    Runtime::instance().spawn_blocking([done, f = std::move(f)]() mutable {
        try {
            done->set_value(f());
        } catch (const std::exception& e) {
            report_panic(std::string("blocking task: ") + e.what());
            done->set_value(fail(std::string(kBlockingPoolFailure) + e.what()));
        } catch (...) {
            report_panic(std::string("blocking task: ") + std::string(kNonStringPanicPayload));
            done->set_value(fail(std::string(kBlockingPoolFailure) + "the task failed"));
        }
    });
    return answer.get();
}

}  // namespace mavelin
