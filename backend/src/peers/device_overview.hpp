#pragma once
// The devices panel's data and the server switch: this device, whether others may and can
// connect, and every paired device as its PeerView.
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "peers/peer_records.hpp"
#include "server/remote_api_config.hpp"

namespace mavelin::settings {
class SettingsDatabase;
}
namespace mavelin::server {
class LanServer;
}

namespace mavelin::peers {

struct DevicesOverview {
    std::string device_id;
    std::string name;
    std::string platform;
    bool server_enabled = false;
    bool server_available = false;
    std::optional<std::string> fingerprint_short;
    std::vector<PeerView> peers;
};
MAVELIN_RECORD_WRITER(DevicesOverview, device_id, name, platform, server_enabled, server_available,
                      fingerprint_short, peers)

// `lan` null: the LAN server is not registered (server_available true). Fails with the
// store's text when the list of paired devices cannot be read: shown empty, the panel
// would tell the user every pairing was gone.
Result<DevicesOverview> devices_overview_body(const settings::SettingsDatabase& db, server::LanServer* lan);
// Stores the switch (a first switch-on issues the token, which the result carries once),
// closes the pairing window when off, then reconciles the LAN server when there is one. The
// Remote API's switch and the devices panel's are one setting and go through here.
Result<server::RemoteApiConfigResult> devices_set_server_enabled_body(const settings::SettingsDatabase& db,
                                                                     server::LanServer* lan, bool enabled);
Result<void> device_set_name_body(const settings::SettingsDatabase& db, server::LanServer* lan,
                                  const std::string& name);

}  // namespace mavelin::peers
