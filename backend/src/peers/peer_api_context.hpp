#pragma once
// What the peer API works with: this device's certificate fingerprint and HTTPS port, and
// the stores, the published player state and the two callbacks set-up hands in. Installed
// each time the LAN server's TLS front comes up (a later context replaces the earlier one;
// requests already running keep theirs), never cleared. Readers take a shared reference
// under the read lock and release the lock at once.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "peers/remote_command.hpp"

namespace mavelin::settings {
class SettingsDatabase;
}
namespace mavelin::stats {
class StatsDatabase;
}
namespace mavelin::library {
class LibraryDatabase;
}

namespace mavelin::peers {

class RemoteStateHub;

struct PeerApiContext {
    std::string tls_fingerprint;  // 64 lower-case hex digits, SHA-256 of the certificate's DER
    std::uint16_t https_port = 0;
    std::shared_ptr<stats::StatsDatabase> stats_handle;
    std::shared_ptr<settings::SettingsDatabase> settings_handle;
    std::shared_ptr<RemoteStateHub> state_hub;
    std::function<void(const std::string&)> on_peers_changed;  // "paired", "synced"
    std::shared_ptr<library::LibraryDatabase> library_handle;
    std::function<void(const RemoteCommand&)> on_remote_command;
};

void install_peer_api_context(PeerApiContext context);
// Null until the TLS front first came up.
std::shared_ptr<const PeerApiContext> peer_api_context() noexcept;

}  // namespace mavelin::peers
