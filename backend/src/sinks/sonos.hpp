#pragma once
// Sonos players: UPnP AV at fixed control paths below the player's base URL, loaded with a
// fixed DIDL-Lite item, PAUSED_RECORDING counted as stopped. Every operation blocks its
// thread for at most the client's time-out per request and holds no lock.
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "net/http_client.hpp"
#include "sinks/device_registry.hpp"
#include "sinks/sink_status.hpp"

namespace mavelin::sinks {

struct SonosDevice {
    std::string id;
    std::string name;
    std::string room;
    std::string model;
    std::string ip;
    std::string base_url;  // "http://host:port", no trailing slash
};
MAVELIN_RECORD(SonosDevice, id, name, room, model, ip, base_url)

class SonosRegistry : public DeviceRegistry<SonosDevice> {};

inline constexpr std::string_view kSonosAvTransportPath = "/MediaRenderer/AVTransport/Control";
inline constexpr std::string_view kSonosRenderingControlPath = "/MediaRenderer/RenderingControl/Control";
// The metadata of every stream, already escaped for its place in the SOAP body.
extern const std::string_view kSonosTrackMetadata;

// A copy of one player with its own HTTP client, for one command.
struct SonosClient {
    SonosDevice device;
    net::HttpClient http;
};

SonosClient sonos_device_client(const SonosDevice& device);
// "lock", or "Sonos device '{id}' nicht im Cache — Discovery laufen lassen".
Result<SonosClient> lookup_sonos_device(const SonosRegistry& registry, std::string_view id);

// The player a description names, from its LOCATION: fails with the URL reader's text or
// "location without host". Pure; `description` may be any page (an error page included).
Result<SonosDevice> sonos_device_from_description(std::string_view location, std::string_view description);

Result<std::string> sonos_av_transport_call(const SonosClient& c, std::string_view action, std::string_view args);
Result<std::string> sonos_rendering_control_call(const SonosClient& c, std::string_view action, std::string_view args);

Result<void> sonos_set_volume_action(const SonosClient& c, double volume);
Result<void> sonos_load_and_play(const SonosClient& c, std::string_view url);
Result<void> sonos_seek_action(const SonosClient& c, double seconds);
Result<void> sonos_stop_action(const SonosClient& c);
Result<void> sonos_pause_action(const SonosClient& c);
Result<void> sonos_play_action(const SonosClient& c);
Result<SinkStatus> sonos_status_action(const SonosClient& c);
// Grouping: SetAVTransportURI to "x-rincon:<coordinator>", and standing alone again.
Result<void> sonos_join_group_action(const SonosClient& c, std::string_view coordinator_id);
Result<void> sonos_leave_group_action(const SonosClient& c);

}  // namespace mavelin::sinks
