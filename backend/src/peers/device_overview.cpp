/*
 * Gathers the state shown for this device and its paired peers, and applies changes to the server
 * switch and the device name. Both changes are stored first and the LAN server is reconciled
 * afterwards, so a failed store returns early and leaves the server alone.
 */
#include "peers/device_overview.hpp"

#include "core/random_token.hpp"
#include "core/time.hpp"
#include "peers/device_identity.hpp"
#include "peers/pairing_messages.hpp"
#include "peers/pairing_window.hpp"
#include "peers/peer_api_context.hpp"
#include "server/lan_server.hpp"
#include "server/remote_api_config.hpp"
#include "sync/sync_context.hpp"
#include "sync/sync_hooks.hpp"

namespace mavelin::peers {

Result<DevicesOverview> devices_overview_body(const settings::SettingsDatabase& db, server::LanServer* lan) {
    auto peers = read_peers(db);
    if (!peers) return fail(peers.error());
    auto ctx = peer_api_context();
    DevicesOverview o;
    // Without a sync context the id stays empty and the rest is still filled in.
    if (auto sc = sync::sync_context_when_set()) o.device_id = sc->device_id;
    o.name = device_name(db);
    o.platform = std::string(kPlatform);
    o.server_enabled = server::load_remote_api_config(db).enabled;
    auto running = lan ? lan->running() : nullptr;
    // Only a running server without TLS counts as unavailable; a server that is absent or stopped
    // reports true.
    o.server_available = running ? running->tls.has_value() : true;
    if (ctx) o.fingerprint_short = short_fingerprint(ctx->tls_fingerprint);
    for (const auto& r : peers.value()) o.peers.push_back(peer_view(r));
    return o;
}

Result<server::RemoteApiConfigResult> devices_set_server_enabled_body(const settings::SettingsDatabase& db,
                                                                     server::LanServer* lan, bool enabled) {
    // Filled only when this call creates the token. Switching off and on again keeps the stored
    // token, so the result then carries none.
    std::optional<std::string> issued;
    auto saved = server::update_remote_api_config(db, [&](server::RemoteApiConfig& config) {
        config.enabled = enabled;
        if (enabled && config.token.empty()) {
            config.token = random_token(server::kRemoteApiTokenLength);
            config.created_at = now_rfc3339();
            issued = config.token;
        }
    });
    if (!saved) return fail(saved.error());
    // Reached only once the switch is stored, so a failed save leaves an open pairing window as it
    // was.
    if (!enabled) close_pairing_window();
    if (lan) lan->reconcile();
    return server::RemoteApiConfigResult{saved.value().enabled, issued, saved.value().created_at};
}

Result<void> device_set_name_body(const settings::SettingsDatabase& db, server::LanServer* lan,
                                  const std::string& name) {
    if (auto r = set_device_name(db, name); !r) return r;
    // Runs only after the name was accepted and stored.
    if (lan) lan->reconcile();
    return {};
}

}  // namespace mavelin::peers
