#pragma once
// One call from a window: the command name, its arguments, the calling application and
// the one-shot answer channel.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/app_handle.hpp"
#include "core/json.hpp"

namespace mavelin::ipc {

// Answers the caller's promise at most once. `ok` with a JSON text, or a rejection whose
// value is the error text as a JSON string. Copies share one answer.
class Responder {
public:
    using Deliver = std::function<void(bool ok, std::string json_text)>;

    Responder() = default;
    explicit Responder(Deliver d) : state_(std::make_shared<State>(std::move(d))) {}

    void resolve(std::string json_text) const { deliver(true, std::move(json_text)); }
    void resolve_json(const json& value) const { deliver(true, dump(value)); }
    void reject(std::string_view error_text) const { deliver(false, dump(json(std::string(error_text)))); }
    bool answered() const noexcept { return !state_ || state_->answered.load(); }

private:
    struct State {
        explicit State(Deliver d) : deliver(std::move(d)) {}
        Deliver deliver;
        std::atomic<bool> answered{false};
    };
    void deliver(bool ok, std::string text) const {
        if (!state_ || state_->answered.exchange(true)) return;
        state_->deliver(ok, std::move(text));
    }
    std::shared_ptr<State> state_;
};

struct Call {
    std::string name;
    // The arguments object; nullopt when the call carried a raw bytes payload.
    std::optional<json> args;
    // The calling window's application. Never null for a call from a window.
    App* app = nullptr;
    Responder responder;
    // Access-control entries resolved by the shell; carried, never read here.
    std::optional<json> acl;
};

}  // namespace mavelin::ipc
