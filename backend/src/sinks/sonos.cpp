/*
 * Drives a Sonos player over UPnP. A LOCATION URL and the description read from it become a device
 * record; a lookup by id later copies that record out of the registry and pairs it with a fresh
 * HTTP client. Each action builds its argument text and posts it as a SOAP call to the AVTransport
 * or RenderingControl path under the device's base URL. Errors travel back unchanged, and except
 * for the status read the answer's body is dropped.
 */
#include "sinks/sonos.hpp"

#include <fmt/format.h>

#include "sinks/location_url.hpp"
#include "sinks/upnp_client.hpp"
#include "sinks/upnp_text.hpp"

namespace mavelin::sinks {

// Already XML-escaped, because it travels as text inside a SOAP argument; escaping it again would
// garble it. The title is the same for every track.
const std::string_view kSonosTrackMetadata =
    "&lt;DIDL-Lite xmlns:dc=&quot;http://purl.org/dc/elements/1.1/&quot; "
    "xmlns:upnp=&quot;urn:schemas-upnp-org:metadata-1-0/upnp/&quot; "
    "xmlns=&quot;urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/&quot;&gt;"
    "&lt;item id=&quot;-1&quot; parentID=&quot;-1&quot; restricted=&quot;true&quot;&gt;"
    "&lt;dc:title&gt;Mavelin&lt;/dc:title&gt;"
    "&lt;upnp:class&gt;object.item.audioItem.musicTrack&lt;/upnp:class&gt;"
    "&lt;/item&gt;&lt;/DIDL-Lite&gt;";

SonosClient sonos_device_client(const SonosDevice& device) { return SonosClient{device, device_http_client()}; }

Result<SonosClient> lookup_sonos_device(const SonosRegistry& registry, std::string_view id) {
    // Two layers can fail: the registry access itself, with its own error text, and a successful
    // copy that holds no device for this id.
    auto found = registry.copy(id);
    if (!found) return fail(found.error());
    if (!found.value()) return fail(fmt::format("Sonos device '{}' nicht im Cache — Discovery laufen lassen", id));
    return sonos_device_client(*found.value());
}

Result<SonosDevice> sonos_device_from_description(std::string_view location, std::string_view description) {
    // 1400 stands in when the URL writes no port or the scheme's default one.
    auto where = read_location(location, 1400, "location without host");
    if (!where) return fail(where.error());
    SonosDevice d;
    d.ip = where.value().host;
    d.base_url = fmt::format("http://{}:{}", d.ip, where.value().port);
    auto udn = extract_xml_tag(description, "UDN");
    // The bare id is what a group join puts after "x-rincon:", so "uuid:RINCON_1" is cut to
    // "RINCON_1". Without a UDN of that form the id is built from the host, and then changes when
    // the player's address does.
    d.id = udn && udn->starts_with("uuid:") ? udn->substr(5) : "sonos-" + d.ip;
    if (auto room = extract_filled_xml_tag(description, "roomName")) {
        d.room = *room;
    } else if (auto friendly = extract_filled_xml_tag(description, "friendlyName")) {
        d.room = *friendly;
    } else {
        d.room = fmt::format("Sonos ({})", d.ip);
    }
    d.name = d.room;
    d.model = extract_filled_xml_tag(description, "modelName").value_or("Sonos");
    return d;
}

Result<std::string> sonos_av_transport_call(const SonosClient& c, std::string_view action, std::string_view args) {
    return soap_post(c.http, c.device.base_url + std::string(kSonosAvTransportPath), kAvTransportService, action, args);
}

Result<std::string> sonos_rendering_control_call(const SonosClient& c, std::string_view action, std::string_view args) {
    return soap_post(c.http, c.device.base_url + std::string(kSonosRenderingControlPath), kRenderingControlService,
                     action, args);
}

namespace {
Result<void> discard(const Result<std::string>& r) {
    if (!r) return fail(r.error());
    return {};
}
}  // namespace

Result<void> sonos_set_volume_action(const SonosClient& c, double volume) {
    return discard(sonos_rendering_control_call(c, "SetVolume", set_volume_arguments(volume)));
}

Result<void> sonos_load_and_play(const SonosClient& c, std::string_view url) {
    // The URL is escaped here, the metadata is not. Play follows only a successful load; otherwise
    // it could start whatever the player held before.
    auto set = sonos_av_transport_call(c, "SetAVTransportURI", set_uri_arguments(xml_escape(url), kSonosTrackMetadata));
    if (!set) return fail(set.error());
    return discard(sonos_av_transport_call(c, "Play", kPlayArguments));
}

Result<void> sonos_seek_action(const SonosClient& c, double seconds) {
    return discard(sonos_av_transport_call(c, "Seek", seek_arguments(seconds)));
}

Result<void> sonos_stop_action(const SonosClient& c) { return discard(sonos_av_transport_call(c, "Stop", kInstanceArguments)); }
Result<void> sonos_pause_action(const SonosClient& c) { return discard(sonos_av_transport_call(c, "Pause", kInstanceArguments)); }
Result<void> sonos_play_action(const SonosClient& c) { return discard(sonos_av_transport_call(c, "Play", kPlayArguments)); }

Result<SinkStatus> sonos_status_action(const SonosClient& c) {
    auto position = sonos_av_transport_call(c, "GetPositionInfo", kInstanceArguments);
    if (!position) return fail(position.error());
    auto transport = sonos_av_transport_call(c, "GetTransportInfo", kInstanceArguments);
    if (!transport) return fail(transport.error());
    // Position and transport state are required, but a failed volume read only leaves the volume
    // empty. The three requests run one after another, so the values can be moments apart.
    auto volume = sonos_rendering_control_call(c, "GetVolume", kGetVolumeArguments);
    return read_upnp_status(position.value(), transport.value(),
                            volume ? std::optional<std::string_view>(volume.value()) : std::nullopt, UpnpFamily::Sonos);
}

Result<void> sonos_join_group_action(const SonosClient& c, std::string_view coordinator_id) {
    // Joining is a load of the coordinator's address in place of a track URL, with empty metadata
    // and no Play after it. The id comes from the caller, so it is escaped with the rest.
    const auto address = xml_escape(fmt::format("x-rincon:{}", coordinator_id));
    return discard(sonos_av_transport_call(c, "SetAVTransportURI", set_uri_arguments(address, "")));
}

Result<void> sonos_leave_group_action(const SonosClient& c) {
    return discard(sonos_av_transport_call(c, "BecomeCoordinatorOfStandaloneGroup", kInstanceArguments));
}

}  // namespace mavelin::sinks
