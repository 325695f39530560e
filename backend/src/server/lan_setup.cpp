#include "server/lan_setup.hpp"

#include <cstdlib>

#include "core/text.hpp"
#include "audio/controller.hpp"
#include "library/library_database.hpp"
#include "peers/device_identity.hpp"
#include "peers/peer_api_context.hpp"
#include "server/lan_server.hpp"
#include "server/subsonic_api.hpp"
#include "stats/stats_database.hpp"
#include "server/ws_hub.hpp"
#include "settings/settings_database.hpp"
#include "sync/sync_context.hpp"
#include "sync/sync_hooks.hpp"

namespace mavelin::server {

void emit_stats_changed(App& app, const std::vector<RatingChange>& ratings) noexcept {
    try {
        json list = json::array();
        for (const auto& [path, rating] : ratings) list.push_back({{"path", path}, {"rating", rating}});
        app.emit("remote:stats-changed", json{{"ratings", std::move(list)}});
    } catch (...) {
        // A failed emit reaches no caller: the write it reports has succeeded.
    }
}

void install_stream_hooks(App& app, HttpStreamServer& server) {
    auto& state = app.state();
    auto settings = state.get<settings::SettingsDatabase>();
    auto library = state.get<library::LibraryDatabase>();
    auto stats = state.get<stats::StatsDatabase>();
    if (settings && library) set_subsonic_context(server, SubsonicContext{library, settings});
    if (settings && stats) {
        RemoteApiContext ctx;
        ctx.stats = stats;
        ctx.library = library;
        ctx.settings = settings;
        ctx.player = state.get<audio::AudioController>();
        ctx.on_stats_changed = [&app](const std::vector<RatingChange>& ratings) { emit_stats_changed(app, ratings); };
        set_remote_api_context(server, std::move(ctx));
    }
}

void install_lan_server(App& app, std::shared_ptr<settings::SettingsDatabase> settings) {
    auto& state = app.state();
    auto hub = std::make_shared<WsHub>();
    state.manage(hub);
    LanHooks hooks;
    hooks.on_http_started = [&app](HttpStreamServer& server) { install_stream_hooks(app, server); };
    hooks.device_id = [settings]() -> std::optional<std::string> {
        if (auto ctx = sync::sync_context()) return ctx->device_id;
        return sync::load_or_create_device_id(*settings);
    };
    hooks.device_name = [settings] { return peers::device_name(*settings); };
    // The peer API's answers and pairing read this device's pin and port from here.
    hooks.on_tls_started = [](const TlsEndpoints& tls) {
        peers::install_peer_api_context({tls.fingerprint, tls.https_port});
    };
    auto lan = std::make_shared<LanServer>(settings, hub, std::move(hooks));
    lan->start_at_setup();
    state.manage(lan);
}

}  // namespace mavelin::server
