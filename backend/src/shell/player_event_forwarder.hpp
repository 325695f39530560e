#pragma once
// The one thread that turns the player's events into window events: every 50 ms it
// drains the engine's event channel and sends each event, oldest first, to all windows,
// and the player and radio events also to the LAN push channel's clients. It ends at the
// tick after the ExitFlag is raised; events still waiting are dropped.
#include <chrono>
#include <memory>
#include <optional>

#include "ipc/app_handle.hpp"
#include "audio/controller.hpp"
#include "shell/exit_flag.hpp"

namespace mavelin::server {
class WsHub;
}

namespace mavelin::shell {

// One tick's work: drains and emits (and broadcasts to `hub` when given), and shows the
// player's volume in the OS media controls when they are there. Returns the number of
// events sent.
std::size_t forward_pending_player_events(App& app, audio::AudioController& controller,
                                          server::WsHub* hub = nullptr);

// Tells the windows "remote:ws-lagging" (payload: the hub's total of dropped messages)
// when that total changed, at most once a second.
class WsLagReporter {
public:
    void tick(App& app, const server::WsHub& hub, std::chrono::steady_clock::time_point now);

private:
    std::uint64_t last_ = 0;
    std::optional<std::chrono::steady_clock::time_point> emitted_;
};

// The thread body; returns once the flag is set.
void forward_player_events(App& app, const std::shared_ptr<ExitFlag>& exit_flag,
                           std::shared_ptr<audio::AudioController> controller,
                           std::shared_ptr<server::WsHub> hub = nullptr);

}  // namespace mavelin::shell
