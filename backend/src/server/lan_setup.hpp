#pragma once
// Set-up's part for the LAN server: the push channel's hub and the LanServer become managed
// state, and the server starts at once only when a feature needs it.
#include <memory>
#include <optional>
#include <string>

#include <vector>

#include "ipc/app_handle.hpp"
#include "peers/remote_command.hpp"
#include "server/remote_api.hpp"
#include "settings/settings_reset.hpp"

namespace mavelin::settings {
class SettingsDatabase;
}

namespace mavelin::server {


class HttpStreamServer;
class LanServer;
struct TlsEndpoints;

// "remote:stats-changed" with {"ratings":[{"path","rating"}…]}, for an empty list too.
void emit_stats_changed(App& app, const std::vector<RatingChange>& ratings) noexcept;

// "peers:changed" with the text; a failed emit is dropped.
void emit_peers_changed(App& app, const std::string& what) noexcept;

// A paired device's remote command: a "rate" only refreshes the windows' ratings (the
// rating is stored already); any other goes to the front end as "remote:command".
void emit_remote_command(App& app, const peers::RemoteCommand& command) noexcept;

// Set-up's hook for every start of the TLS front: a fresh peer API context with that
// start's fingerprint and HTTPS port and the stores of the managed state.
void install_peer_api_hooks(App& app, const TlsEndpoints& tls);

// Set-up's hook for every start of the HTTP server: the Subsonic context (library and
// settings) and the Remote API context (statistics, library, settings, player and the
// stats-changed event) go into the new server's slots. Reads the managed state each time.
void install_stream_hooks(App& app, HttpStreamServer& server);

// The settings reset's part on this side: the paired devices' secrets leave with the rest, a
// pairing code shown before the reset no longer pairs, and the running listeners, which still
// hold the deleted TLS identity and answer for the deleted tokens' features, stop and start
// again only where the reset settings need them.
settings::SettingsResetHooks::Hook lan_reset_hook(std::weak_ptr<LanServer> lan);

// Registers the WsHub and the LanServer (keys "hub"/"lan" by type), adds lan_reset_hook to the
// managed SettingsResetHooks (managing one if there is none yet) and runs the start at set-up.
// Blocks while a needed server starts. The app outlives the LanServer.
void install_lan_server(App& app, std::shared_ptr<settings::SettingsDatabase> settings);

}  // namespace mavelin::server
