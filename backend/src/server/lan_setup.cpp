/*
 * Connects the LAN server to the managed state and the event channel. install_lan_server builds
 * the hooks, fills the peer API slots, creates the server and starts it if needed. Each start of
 * the HTTP server or the TLS front then calls back into these hooks, which read the stores from
 * the state and hand them to the new listeners. What a request changes comes back as events
 * through the emit functions, which swallow exceptions, so a failed event does not undo or fail
 * the change.
 */
#include "server/lan_setup.hpp"

#include <cstdlib>

#include "core/text.hpp"
#include "audio/controller.hpp"
#include "library/library_database.hpp"
#include "peers/device_identity.hpp"
#include "peers/peer_api.hpp"
#include "peers/pairing_window.hpp"
#include "peers/peer_api_context.hpp"
#include "peers/peer_records.hpp"
#include "peers/remote_command.hpp"
#include "peers/remote_state.hpp"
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

void emit_peers_changed(App& app, const std::string& what) noexcept {
    try {
        app.emit("peers:changed", json(what));
    } catch (...) {
    }
}

void emit_remote_command(App& app, const peers::RemoteCommand& command) noexcept {
    try {
        // A rating of 4 for "a.flac" becomes the one-entry list [{"path":"a.flac","rating":4}]
        // under "remote:stats-changed"; the return keeps it from going out as a command too.
        if (auto* rate = std::get_if<peers::remote::Rate>(&command))
            return emit_stats_changed(app, {{rate->path, rate->stars}});
        app.emit("remote:command", peers::remote_command_json(command));
    } catch (...) {
    }
}

void install_peer_api_hooks(App& app, const TlsEndpoints& tls) {
    auto& state = app.state();
    peers::PeerApiContext ctx;
    ctx.tls_fingerprint = tls.fingerprint;
    ctx.https_port = tls.https_port;
    ctx.stats_handle = state.get<stats::StatsDatabase>();
    ctx.settings_handle = state.get<settings::SettingsDatabase>();
    ctx.state_hub = state.get<peers::RemoteStateHub>();
    ctx.library_handle = state.get<library::LibraryDatabase>();
    ctx.on_peers_changed = [&app](const std::string& what) { emit_peers_changed(app, what); };
    ctx.on_remote_command = [&app](const peers::RemoteCommand& c) { emit_remote_command(app, c); };
    peers::install_peer_api_context(std::move(ctx));
}

void install_stream_hooks(App& app, HttpStreamServer& server) {
    auto& state = app.state();
    auto settings = state.get<settings::SettingsDatabase>();
    auto library = state.get<library::LibraryDatabase>();
    auto stats = state.get<stats::StatsDatabase>();
    // A missing store leaves the handler uninstalled: Subsonic needs settings and library, the
    // Remote API settings and statistics. The library goes into the Remote API context unchecked,
    // so it may be null there.
    if (settings && library) set_subsonic_context(server, SubsonicContext{library, settings});
    if (settings && stats) {
        RemoteApiContext ctx;
        ctx.stats = stats;
        ctx.library = library;
        ctx.settings = settings;
        ctx.player = state.get<audio::AudioController>();
        ctx.published = state.get<peers::RemoteStateHub>();
        ctx.on_stats_changed = [&app](const std::vector<RatingChange>& ratings) { emit_stats_changed(app, ratings); };
        set_remote_api_context(server, std::move(ctx));
    }
}

// The server is held weakly so that this stored hook does not prolong its life; once it is gone, a
// reset only closes the pairing window.
settings::SettingsResetHooks::Hook lan_reset_hook(std::weak_ptr<LanServer> lan) {
    return {.secret_owners = [](const settings::SettingsDatabase& db) { return peers::paired_device_ids(db); },
            .after_reset =
                [lan = std::move(lan)] {
                    peers::close_pairing_window();
                    if (auto server = lan.lock()) {
                        // The stop has to come first: reconcile never shuts a running instance and
                        // would keep the listeners with the old identity. After it, reconcile
                        // decides from an empty slot under the reset settings.
                        server->stop();
                        server->reconcile();
                    }
                }};
}

void install_lan_server(App& app, std::shared_ptr<settings::SettingsDatabase> settings) {
    auto& state = app.state();
    auto hub = std::make_shared<WsHub>();
    state.manage(hub);
    LanHooks hooks;
    hooks.on_http_started = [&app](HttpStreamServer& server) { install_stream_hooks(app, server); };
    hooks.device_id = [settings]() -> std::optional<std::string> {
        // The sync context's id wins; before that context exists, the id is loaded from the
        // settings, or created there.
        if (auto ctx = sync::sync_context()) return ctx->device_id;
        try {
            return sync::load_or_create_device_id(*settings);
        } catch (const std::exception&) {
            return std::nullopt;  // not announced under an id that may not be its own
        }
    };
    hooks.device_name = [settings] { return peers::device_name(*settings); };
    // The peer API answers through the TLS front; its context comes with each start.
    peer_api_slot().set(peers::peer_api_entry);
    peer_api_head_slot().set(
        [](const http::Request& head, const boost::asio::ip::address&, bool, http::HeadDecision decide) {
            peers::check_peer_api_head(head, std::move(decide));
        });
    hooks.on_tls_started = [&app](const TlsEndpoints& tls) { install_peer_api_hooks(app, tls); };
    // The hooks are moved in here, so each must be set above; one assigned later would not reach
    // the server.
    auto lan = std::make_shared<LanServer>(settings, hub, std::move(hooks));
    state.manage(std::make_shared<settings::SettingsResetHooks>());
    state.get<settings::SettingsResetHooks>()->add(lan_reset_hook(lan));
    lan->start_at_setup();
    // The server enters the managed state only after the start has returned, so a hook that runs
    // during the start cannot look it up there.
    state.manage(lan);
}

}  // namespace mavelin::server
