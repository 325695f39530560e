#include "shell/player_event_forwarder.hpp"

#include <string_view>
#include <thread>
#include <variant>

#include "peers/remote_state.hpp"
#include "server/ws_hub.hpp"
#include "shell/media_controls.hpp"

namespace mavelin::shell {

namespace {

// Where a player event goes: every window, and the push channel's clients.
struct EventOut {
    App& app;
    server::WsHub* hub;
    const json& payload;
    void emit(std::string_view name) const {
        app.emit(name, payload);
        if (hub) server::ws_broadcast(*hub, name, payload);
    }
};

// Each kind is sent under its name written out in a call of its own, where the generated
// API index finds it: a name chosen at run time left the player's events out of the index.
void send_player_event(const audio::PlayerEvent& e, const EventOut& out) {
    namespace ev = audio::event;
    struct Send {
        const EventOut& out;
        void operator()(const ev::Position&) const { out.emit("player:position"); }
        void operator()(const ev::TrackEnded&) const { out.emit("player:track-ended"); }
        void operator()(const ev::GaplessTrackChanged&) const { out.emit("player:gapless-track-changed"); }
        void operator()(const ev::DeviceInitFailed&) const { out.emit("player:device-init-failed"); }
        void operator()(const ev::PlayFailed&) const { out.emit("player:play-failed"); }
        void operator()(const ev::Paused&) const { out.emit("player:paused"); }
        void operator()(const ev::IcyMetadata&) const { out.emit("radio:icy-metadata"); }
        void operator()(const ev::RadioStatus&) const { out.emit("radio:status"); }
    };
    std::visit(Send{out}, e);
}

}  // namespace

std::size_t forward_pending_player_events(App& app, audio::AudioController& controller, server::WsHub* hub) {
    auto events = controller.drain_player_events();
    for (const auto& e : events) {
        json payload;
        try {
            payload = audio::player_event_payload(e);
        } catch (...) {
            payload = nullptr;
        }
        send_player_event(e, EventOut{app, hub, payload});
    }
    // The OS controls show the volume set from anywhere in the program, not only their own.
    if (auto controls = app.state().get<MediaControlsHandle>()) {
        try {
            (void)media_controls_update_volume(
                *controls, peers::heard_volume(controller.get_player_state().volume,
                                               app.state().get<peers::RemoteStateHub>().get()));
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

void forward_player_events(App& app, const std::shared_ptr<ExitFlag>& exit_flag,
                           std::shared_ptr<audio::AudioController> controller, std::shared_ptr<server::WsHub> hub) {
    WsLagReporter lag;
    while (!exit_flag->is_set()) {
        forward_pending_player_events(app, *controller, hub.get());
        if (hub) lag.tick(app, *hub, std::chrono::steady_clock::now());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace mavelin::shell
