#pragma once
// The event loop of the browser mode: no windows and no tray, only the main thread's
// task queue. The front end runs in a browser behind the loopback bridge.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "shell/window_system.hpp"

namespace mavelin::shell {

class HeadlessLoop final : public WindowSystem {
public:
    void emit_to_windows(std::string_view, const json&) noexcept override {}
    bool has_window(std::string_view) override { return false; }
    void show(std::string_view) override {}
    void unminimize(std::string_view) override {}
    void focus(std::string_view) override {}
    void post(std::function<void()> task) override;
    void request_exit(int code) override;
    bool has_tray() const noexcept override { return false; }
    void build_tray(TrayContent) override {}
    // There are no native windows, dialogs or key grabs here: every shell operation is
    // answered with a text saying so.
    void run_operation(const Operation& op, ipc::Responder responder) override;
    int run(App& app, const std::function<void()>& ready) override;

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    std::optional<int> exit_code_;
};

}  // namespace mavelin::shell
