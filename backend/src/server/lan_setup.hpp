#pragma once
// Set-up's part for the LAN server: the push channel's hub and the LanServer become managed
// state, and the server starts at once only when a feature needs it.
#include <memory>
#include <optional>
#include <string>

#include "ipc/managed_state.hpp"

namespace mavelin::settings {
class SettingsDatabase;
}

namespace mavelin::server {


// Registers the WsHub and the LanServer (keys "hub"/"lan" by type) and runs the start at
// set-up. Blocks while a needed server starts.
void install_lan_server(StateStore& state, std::shared_ptr<settings::SettingsDatabase> settings);

}  // namespace mavelin::server
