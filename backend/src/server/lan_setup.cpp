#include "server/lan_setup.hpp"

#include <cstdlib>

#include "core/text.hpp"
#include "server/lan_server.hpp"
#include "server/ws_hub.hpp"
#include "settings/settings_database.hpp"
#include "sync/sync_context.hpp"
#include "sync/sync_hooks.hpp"

namespace mavelin::server {

std::string device_name(const settings::SettingsDatabase& settings) {
    if (auto v = settings.get_or_none("sync.device_name"); v && !trim_unicode(*v).empty()) return *v;
    for (const char* var : {"COMPUTERNAME", "HOSTNAME"})
        if (const char* e = std::getenv(var); e && !trim_unicode(e).empty()) return e;
    return "Mavelin-PC";
}

void install_lan_server(StateStore& state, std::shared_ptr<settings::SettingsDatabase> settings) {
    auto hub = std::make_shared<WsHub>();
    state.manage(hub);
    LanHooks hooks;
    hooks.device_id = [settings]() -> std::optional<std::string> {
        if (auto ctx = sync::sync_context()) return ctx->device_id;
        return sync::load_or_create_device_id(*settings);
    };
    hooks.device_name = [settings] { return device_name(*settings); };
    auto lan = std::make_shared<LanServer>(settings, hub, std::move(hooks));
    lan->start_at_setup();
    state.manage(lan);
}

}  // namespace mavelin::server
