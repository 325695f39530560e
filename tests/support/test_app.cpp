/*
 * Blocks a test thread until a named event has been emitted or a dispatched call answered, each
 * within a time limit.
 */
#include "support/test_app.hpp"

#include <chrono>

namespace mavelin::test {

std::optional<json> TestApp::wait_event(std::string_view name, int ms) {
    std::unique_lock lock(mutex_);
    std::optional<json> found;
    // The predicate runs before the first sleep, so an event emitted earlier counts; the oldest
    // match wins.
    cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
        for (const auto& e : events_)
            if (e.name == name) {
                found = e.payload;
                return true;
            }
        return false;
    });
    return found;
}

Answer invoke(App& app, std::string name, std::optional<json> args, int timeout_ms) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    ipc::Call call;
    call.name = std::move(name);
    call.args = std::move(args);
    call.app = &app;
    // Sharing the promise keeps it valid for an answer that arrives after the timeout below has
    // returned.
    call.responder = ipc::Responder([promise](bool ok, std::string text) { promise->set_value({ok, std::move(text)}); });
    ipc::dispatch_or_reject(std::move(call));
    if (future.wait_for(std::chrono::milliseconds(timeout_ms)) != std::future_status::ready)
        return {false, "\"test: no answer\""};
    return future.get();
}

}  // namespace mavelin::test
