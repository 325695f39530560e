#pragma once
// A window system that records what the shell asks of it.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "shell/window_system.hpp"

namespace mavelin::test {

class FakeWindows final : public shell::WindowSystem {
public:
    std::vector<std::string> log;  // "event name", "show main", "exit 0", ...
    bool main_exists = true;
    shell::TrayContent tray;
    std::mutex mutex;  // emissions may come from background threads

    void emit_to_windows(std::string_view event, const json& payload) noexcept override {
        std::lock_guard lock(mutex);
        log.push_back(std::string(event) + " " + payload.dump());
    }
    bool has_window(std::string_view label) override { return main_exists && label == "main"; }
    void show(std::string_view l) override { log.push_back("show " + std::string(l)); }
    void unminimize(std::string_view l) override { log.push_back("unminimize " + std::string(l)); }
    void focus(std::string_view l) override { log.push_back("focus " + std::string(l)); }
    // With hold_posts, posted tasks wait in `held` until run_held, as a window system's do
    // until its loop runs.
    bool hold_posts = false;
    std::vector<std::function<void()>> held;
    void post(std::function<void()> t) override {
        if (hold_posts)
            held.push_back(std::move(t));
        else
            t();
    }
    void run_held() {
        auto tasks = std::move(held);
        for (auto& t : tasks) t();
    }
    void request_exit(int code) override { log.push_back("exit " + std::to_string(code)); }
    bool tray_available = true;
    bool has_tray() const noexcept override { return tray_available; }
    void build_tray(shell::TrayContent built) override { tray = std::move(built); }
    int run(App&, const std::function<void()>& ready) override {
        ready();
        return 0;
    }
};


}  // namespace mavelin::test
