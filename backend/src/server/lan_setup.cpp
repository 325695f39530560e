#include "server/lan_setup.hpp"

#include <cstdlib>

#include "core/text.hpp"
#include "peers/device_identity.hpp"
#include "peers/peer_api_context.hpp"
#include "server/lan_server.hpp"
#include "server/ws_hub.hpp"
#include "settings/settings_database.hpp"
#include "sync/sync_context.hpp"
#include "sync/sync_hooks.hpp"

namespace mavelin::server {

void install_lan_server(StateStore& state, std::shared_ptr<settings::SettingsDatabase> settings) {
    auto hub = std::make_shared<WsHub>();
    state.manage(hub);
    LanHooks hooks;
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
