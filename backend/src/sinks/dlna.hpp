#pragma once
// DLNA media renderers: UPnP AV at the control URLs their descriptions name, loaded with
// DIDL-Lite metadata of the track, RenderingControl optional, PAUSED_RECORDING counted as
// paused. Every operation blocks its thread for at most the client's time-out per request
// and holds no lock.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "net/http_client.hpp"
#include "sinks/device_registry.hpp"
#include "sinks/playback_stall.hpp"
#include "sinks/sink_status.hpp"
#include "sinks/upnp_text.hpp"

namespace mavelin::sinks {

struct DlnaDevice {
    std::string id;
    std::string name;
    std::string model;
    std::string manufacturer;
    std::string ip;
    std::uint16_t port = 80;
    std::string av_transport_url;
    std::optional<std::string> rendering_control_url;
    // The renderer's own Volume steps, read from its RenderingControl description at
    // discovery; only the volume commands use them, so they are not part of the answer.
    unsigned volume_steps = kUpnpVolumeSteps;
};
MAVELIN_RECORD(DlnaDevice, id, name, model, manufacturer, ip, port, av_transport_url, rendering_control_url)

class DlnaRegistry : public DeviceRegistry<DlnaDevice> {
public:
    // What each renderer's status reported last, to tell a stalled one from a playing one.
    PlaybackStallWatch stalls;
};

inline constexpr const char* kNoRenderingControlText = "Gerät bietet kein RenderingControl (Lautstärke)";
inline constexpr const char* kNoAvTransportText = "Kein AVTransport-Service im Device-Descriptor";

struct DlnaClient {
    DlnaDevice device;
    net::HttpClient http;
};

DlnaClient dlna_device_client(const DlnaDevice& device);
// "lock", or "DLNA device '{id}' nicht im Cache".
Result<DlnaClient> lookup_dlna_device(const DlnaRegistry& registry, std::string_view id);

// The renderer a description names, from its LOCATION: fails with the URL reader's text,
// "no host" or "Kein AVTransport-Service im Device-Descriptor". Pure.
Result<DlnaDevice> dlna_device_from_description(std::string_view location, std::string_view description);
// The Volume steps of the renderer's RenderingControl, from the service description its
// device description names, fetched with `client`; the device keeps 100 when there is
// none, it cannot be fetched or it names no range. Blocks for the fetch.
void read_volume_steps(DlnaDevice& device, std::string_view location, std::string_view description,
                       const net::HttpClient& client);

// The URL a description's relative URLs start from: its URLBase when that is an http:// or
// https:// URL on the device's own host, else the LOCATION it was fetched from (with the
// port written out). A renderer may name its control port only in URLBase, and one whose
// description sits in a folder names its control URLs below that folder.
std::string description_base(const DlnaDevice& device, std::string_view location, std::string_view description);

Result<std::string> dlna_av_transport_call(const DlnaClient& c, std::string_view action, std::string_view args);
// Fails at once, sending nothing, when the renderer has no RenderingControl.
Result<std::string> dlna_rendering_control_call(const DlnaClient& c, std::string_view action, std::string_view args);

Result<void> dlna_set_volume_action(const DlnaClient& c, double volume);
// SetAVTransportURI with the track's metadata, then Play. A renderer that refuses the new
// URI while it plays (701 "Transition not available", 705 "Transport is locked") is
// stopped and asked once more. Some renderers start the new URI at once and refuse the
// Play with 701: that counts as success when the renderer then reports PLAYING.
Result<void> dlna_load_and_play(const DlnaClient& c, std::string_view url, const TrackMetadata& track = {});
Result<void> dlna_seek_action(const DlnaClient& c, double seconds);
Result<void> dlna_stop_action(const DlnaClient& c);
Result<void> dlna_pause_action(const DlnaClient& c);
// Play at speed 1, with the same reading of a 701 as dlna_load_and_play.
Result<void> dlna_play_action(const DlnaClient& c);
Result<SinkStatus> dlna_status_action(const DlnaClient& c);

}  // namespace mavelin::sinks
