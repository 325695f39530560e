#pragma once
// An application handle for tests: records emitted events and answers calls synchronously
// into a future.
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "ipc/app_handle.hpp"
#include "ipc/command_call.hpp"
#include "ipc/command_dispatch.hpp"
#include "support/wait_until.hpp"

namespace mavelin::test {

class TestApp : public App {
public:
    struct Event {
        std::string name;
        json payload;
    };
    void emit(std::string_view event, const json& payload) noexcept override {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(event), payload});
        cv_.notify_all();
    }
    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Waits up to `ms` for an event of that name; returns its payload.
    std::optional<json> wait_event(std::string_view name, int ms = int(kPatience.count()));

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Event> events_;
};

struct Answer {
    bool ok = false;
    std::string text;  // JSON text of the result, or the JSON string of the error
    json value() const { return json::parse(text); }
    std::string error() const { return ok ? std::string() : json::parse(text).get<std::string>(); }
};

// Dispatches `name` with `args` and waits for the answer (the not-found rejection included).
Answer invoke(App& app, std::string name, std::optional<json> args = json::object(), int timeout_ms = 30000);

}  // namespace mavelin::test
