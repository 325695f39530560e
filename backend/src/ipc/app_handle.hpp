#pragma once
// The application handle that commands and services see: the managed state and the one
// way events leave for the windows. The shell provides the real one; tests their own.
#include <string_view>

#include "core/json.hpp"
#include "ipc/managed_state.hpp"

namespace mavelin {

class App {
public:
    virtual ~App() = default;

    // Sends `event` with `payload` to every window. Any thread may call it; it never throws.
    virtual void emit(std::string_view event, const json& payload) noexcept = 0;
    void emit(std::string_view event) noexcept { emit(event, json(nullptr)); }

    StateStore& state() noexcept { return state_; }

private:
    StateStore state_;
};

}  // namespace mavelin
