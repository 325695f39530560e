#include "shell/player_event_forwarder.hpp"

#include <array>
#include <thread>

#include "server/ws_hub.hpp"
#include "shell/app_lifecycle.hpp"
#include "shell/media_controls.hpp"

namespace mavelin::shell {

bool is_pushed_event(std::string_view name) noexcept {
    static constexpr std::array<std::string_view, 8> kPushed{
        "player:position",   "player:track-ended", "player:gapless-track-changed", "player:device-init-failed",
        "player:play-failed", "player:paused",      "radio:icy-metadata",           "radio:status"};
    for (auto n : kPushed)
        if (n == name) return true;
    return false;
}

std::size_t forward_pending_player_events(App& app, audio::AudioController& controller, server::WsHub* hub) {
    auto events = controller.drain_player_events();
    for (const auto& e : events) {
        json payload;
        try {
            payload = audio::player_event_payload(e);
        } catch (...) {
            payload = nullptr;
        }
        const auto name = audio::player_event_name(e);
        app.emit(name, payload);
        if (hub && is_pushed_event(name)) server::ws_broadcast(*hub, name, payload);
    }
    // The OS controls show the volume set from anywhere in the program, not only their own.
    if (auto controls = app.state().get<MediaControlsHandle>()) {
        try {
            (void)media_controls_update_volume(*controls, controller.get_player_state().volume);
        } catch (...) {
        }
    }
    return events.size();
}

void WsLagReporter::tick(App& app, const server::WsHub& hub, std::chrono::steady_clock::time_point now) {
    const auto dropped = hub.dropped();
    if (dropped == last_) return;
    if (emitted_ && now - *emitted_ < std::chrono::seconds(1)) return;
    app.emit("remote:ws-lagging", json(dropped));
    last_ = dropped;
    emitted_ = now;
}

void forward_player_events(App& app, std::shared_ptr<ExitFlag> exit_flag,
                           std::shared_ptr<audio::AudioController> controller, std::shared_ptr<server::WsHub> hub) {
    WsLagReporter lag;
    // How often the open session's position is kept for the case of a crash.
    constexpr auto kNoteEvery = std::chrono::seconds(5);
    auto noted = std::chrono::steady_clock::now();
    while (!exit_flag->is_set()) {
        forward_pending_player_events(app, *controller, hub.get());
        const auto now = std::chrono::steady_clock::now();
        if (hub) lag.tick(app, *hub, now);
        if (now - noted >= kNoteEvery) {
            noted = now;
            note_play_position(app);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace mavelin::shell
