/*
 * Runs posted tasks one at a time on the thread that calls run, until an exit is requested. The
 * mutex guards both the queue and the exit code.
 */
#include "shell/headless_loop.hpp"

#include <fmt/format.h>

#include "core/panic_hook.hpp"
#include "shell/shell_operation.hpp"

namespace mavelin::shell {

void HeadlessLoop::post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    cv_.notify_one();
}

void HeadlessLoop::request_exit(int code) {
    std::lock_guard lock(mutex_);
    // The first request wins: 0 followed by 3 still returns 0.
    if (!exit_code_) exit_code_ = code;
    cv_.notify_one();
}

void HeadlessLoop::run_operation(const Operation& op, ipc::Responder responder) {
    responder.reject(fmt::format("{} has no meaning in the browser front end (no native windows)", op.name));
}

int HeadlessLoop::run(App&, const std::function<void()>& ready) {
    ready();
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [&] { return exit_code_ || !tasks_.empty(); });
            // Checked before the queue, so tasks still waiting at exit are dropped unrun.
            if (exit_code_) return *exit_code_;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // Runs with the mutex released, so a task may itself call post or request_exit without
        // deadlock. An exception is reported and the loop goes on.
        try {
            task();
        } catch (const std::exception& e) {
            report_panic(fmt::format("main loop task: {}", e.what()));
        } catch (...) {
            report_panic(fmt::format("main loop task: {}", kNonStringPanicPayload));
        }
    }
}

}  // namespace mavelin::shell
