// The settings page's commands of the Subsonic-compatible server.
#include <memory>

#include "ipc/command_registry.hpp"
#include "server/lan_address.hpp"
#include "server/lan_server.hpp"
#include "server/subsonic_config.hpp"
#include "settings/settings_database.hpp"

namespace mavelin::server {

/// The configuration in effect, with an empty `password`: `password_set` tells whether
/// one is stored (the password itself never leaves the credential store).
[[mavelin::command]]
auto subsonic_server_get_config(std::shared_ptr<settings::SettingsDatabase> settingsDb) -> SubsonicServerConfig {
    auto config = effective_subsonic_server_config(*settingsDb);
    config.password.clear();
    return config;
}
MAVELIN_REGISTER_COMMAND(subsonic_server_get_config, "settingsDb");

/// Saves the configuration: a non-empty `password` goes to the credential store, an empty
/// one keeps the password in effect. Then starts the LAN server when a feature needs it.
/// Fails with "Subsonic-Server: Passwort darf nicht leer sein. …" (an account switched on
/// without any password), the credential store's or the settings store's text.
[[mavelin::command]]
auto subsonic_server_set_config(SubsonicServerConfig config, std::shared_ptr<settings::SettingsDatabase> settingsDb,
                                std::shared_ptr<LanServer> lan) -> Result<void> {
    if (auto r = save_subsonic_server_config(*settingsDb, config); !r) return r;
    lan->reconcile();
    return {};
}
MAVELIN_REGISTER_COMMAND(subsonic_server_set_config, "config", "settingsDb", "lan");

/// The switch, the address clients use ("http://<LAN address>:<port>/rest", the running
/// server's port or the preferred one), a hint and the last access since the start.
[[mavelin::command]]
auto subsonic_server_info(std::shared_ptr<LanServer> lan, std::shared_ptr<settings::SettingsDatabase> settingsDb)
    -> SubsonicServerInfo {
    const auto config = effective_subsonic_server_config(*settingsDb);
    auto running = lan->running();
    const std::uint16_t port = running ? running->http_port : http_port_from_env();
    return subsonic_server_info_for(config, port);
}
MAVELIN_REGISTER_COMMAND(subsonic_server_info, "lan", "settingsDb");

}  // namespace mavelin::server
