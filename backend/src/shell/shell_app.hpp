#pragma once
// The program's application handle: managed state plus the one way out for events, to
// every window and to every page connected over the loopback browser bridge.
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include "ipc/app_handle.hpp"
#include "shell/window_system.hpp"

namespace mavelin::shell {

class ShellApp final : public App {
public:
    using EventSink = std::function<void(std::string_view event, const json& payload)>;

    explicit ShellApp(WindowSystem& windows) : windows_(windows) {}

    // Every emission goes to the windows and to each sink added here (the browser
    // bridge's WebSocket clients). A sink that throws is skipped for that event.
    void add_sink(EventSink sink);

    using App::emit;
    void emit(std::string_view event, const json& payload) noexcept override;

    WindowSystem& windows() noexcept { return windows_; }

private:
    WindowSystem& windows_;
    std::mutex mutex_;
    std::vector<EventSink> sinks_;
};

}  // namespace mavelin::shell
