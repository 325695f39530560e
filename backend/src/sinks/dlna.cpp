/*
 * Turns a UPnP device description into a renderer record and drives that renderer with SOAP calls.
 * The record holds the control URLs; a lookup copies it out of the registry into a client, and
 * each action posts to one of its two services. Loading, transport and position go to AVTransport,
 * which a renderer must have, and volume goes to RenderingControl, which it may lack. Load and
 * play also read the UPnP error code out of a failed call's text, to tell a refusal they can
 * handle from a real failure.
 */
#include "sinks/dlna.hpp"

#include <fmt/format.h>

#include <boost/url/parse.hpp>

#include "core/ascii.hpp"

#include "sinks/chromecast.hpp"
#include "sinks/location_url.hpp"
#include "sinks/upnp_client.hpp"
#include "sinks/upnp_text.hpp"

namespace mavelin::sinks {

DlnaClient dlna_device_client(const DlnaDevice& device) { return DlnaClient{device, device_http_client()}; }

// The client gets its own copy of the record, so a discovery that replaces the registry meanwhile
// does not change a command already running.
Result<DlnaClient> lookup_dlna_device(const DlnaRegistry& registry, std::string_view id) {
    auto found = registry.copy(id);
    if (!found) return fail(found.error());
    // `found` wraps an optional in a Result: the test above catches a poisoned registry, this one
    // an id without a record.
    if (!found.value()) return fail(fmt::format("DLNA device '{}' nicht im Cache", id));
    return dlna_device_client(*found.value());
}

Result<DlnaDevice> dlna_device_from_description(std::string_view location, std::string_view description) {
    auto where = read_location(location, 80, "no host");
    if (!where) return fail(where.error());
    DlnaDevice d;
    d.ip = where.value().host;
    d.port = where.value().port;
    // Needs d.ip and d.port, so both are set before this call; the service URLs below are resolved
    // against the result.
    const auto base = description_base(d, location, description);
    auto udn = extract_xml_tag(description, "UDN");
    // "uuid:abc" gives the id "abc"; a missing UDN, or one without that prefix, gives "dlna-"
    // followed by the host.
    d.id = udn && udn->starts_with("uuid:") ? udn->substr(5) : "dlna-" + d.ip;
    d.name = extract_filled_xml_tag(description, "friendlyName").value_or(fmt::format("DLNA ({})", d.ip));
    d.model = extract_filled_xml_tag(description, "modelName").value_or("DLNA");
    d.manufacturer = extract_filled_xml_tag(description, "manufacturer").value_or("unknown");
    auto av = parse_upnp_services(description, "AVTransport", base);
    if (!av) return fail(kNoAvTransportText);
    d.av_transport_url = *av;
    // May stay empty without failing the device; volume calls then fail by themselves.
    d.rendering_control_url = parse_upnp_services(description, "RenderingControl", base);
    return d;
}

std::string description_base(const DlnaDevice& d, std::string_view location, std::string_view description) {
    if (auto url_base = extract_filled_xml_tag(description, "URLBase")) {
        auto parsed = boost::urls::parse_uri(*url_base);
        if (parsed && parsed->has_authority()) {
            const auto scheme = ascii_lower(parsed->scheme());
            // Only the host must match, ignoring case; the port may differ from the LOCATION's.
            if ((scheme == "http" || scheme == "https") && ascii_lower(parsed->encoded_host()) == ascii_lower(d.ip))
                return *url_base;
        }
    }
    std::string path = "/";
    if (auto parsed = boost::urls::parse_uri(location); parsed && parsed->has_authority())
        path = std::string(parsed->encoded_path());
    return fmt::format("http://{}:{}{}", d.ip, d.port, path);
}

void read_volume_steps(DlnaDevice& d, std::string_view location, std::string_view description,
                       const net::HttpClient& client) {
    // Every early return here leaves volume_steps as it was, so a renderer without a readable
    // range stays usable.
    if (!d.rendering_control_url) return;
    const auto base = description_base(d, location, description);
    const auto scpd_url = parse_upnp_services(description, "RenderingControl", base, "SCPDURL");
    if (!scpd_url) return;
    auto scpd = fetch_description(client, *scpd_url);
    if (!scpd) return;
    if (auto steps = volume_maximum(scpd.value())) d.volume_steps = *steps;
}

Result<std::string> dlna_av_transport_call(const DlnaClient& c, std::string_view action, std::string_view args) {
    return soap_post(c.http, c.device.av_transport_url, kAvTransportService, action, args);
}

Result<std::string> dlna_rendering_control_call(const DlnaClient& c, std::string_view action, std::string_view args) {
    if (!c.device.rendering_control_url) return fail(kNoRenderingControlText);
    return soap_post(c.http, *c.device.rendering_control_url, kRenderingControlService, action, args);
}

namespace {
// Drops the response body of an action whose answer carries nothing the caller needs, and keeps
// the error text.
Result<void> discard(const Result<std::string>& r) {
    if (!r) return fail(r.error());
    return {};
}
}  // namespace

Result<void> dlna_set_volume_action(const DlnaClient& c, double volume) {
    return discard(dlna_rendering_control_call(c, "SetVolume", set_volume_arguments(volume, c.device.volume_steps)));
}

namespace {
// UPnP AV's "Transition not available": the renderer is already where Play would take it,
// or, for a new URI, will not leave what it plays on its own.
constexpr std::string_view kTransitionNotAvailable = "701";
// "Transport is locked": the same refusal from renderers that lock a playing transport.
constexpr std::string_view kTransportLocked = "705";

Result<void> play_at_speed_one(const DlnaClient& c) {
    auto play = dlna_av_transport_call(c, "Play", kPlayArguments);
    if (play) return {};
    // Any other refusal is final; only a 701 is worth asking the renderer about its state.
    if (upnp_error_code(play.error()) != kTransitionNotAvailable) return fail(play.error());
    auto transport = dlna_av_transport_call(c, "GetTransportInfo", kInstanceArguments);
    if (transport && extract_xml_tag(transport.value(), "CurrentTransportState") == "PLAYING") return {};
    // A failed state query, or a state other than PLAYING, ends here with the error of Play, not
    // that of the query.
    return fail(play.error());
}
}  // namespace

Result<void> dlna_load_and_play(const DlnaClient& c, std::string_view url, const TrackMetadata& track) {
    // The res names the stream's content type, guessed from the URL as for a Cast receiver.
    const auto metadata = didl_lite_metadata(track, url, cast_content_type(url));
    // Built once, so the second attempt below sends exactly what the first did.
    const auto arguments = set_uri_arguments(xml_escape(url), metadata);
    auto set = dlna_av_transport_call(c, "SetAVTransportURI", arguments);
    // Some renderers take a new URI only once stopped, and refuse it while they play: the
    // next track never reached them and the one before played on. Stopped, they take it.
    if (!set) {
        const auto code = upnp_error_code(set.error());
        if (code == kTransitionNotAvailable || code == kTransportLocked) {
            (void)dlna_av_transport_call(c, "Stop", kInstanceArguments);
            // The outcome of Stop is ignored because this second answer decides; its error
            // replaces the first one.
            set = dlna_av_transport_call(c, "SetAVTransportURI", arguments);
        }
    }
    if (!set) return fail(set.error());
    return play_at_speed_one(c);
}

Result<void> dlna_seek_action(const DlnaClient& c, double seconds) {
    return discard(dlna_av_transport_call(c, "Seek", seek_arguments(seconds)));
}

Result<void> dlna_stop_action(const DlnaClient& c) { return discard(dlna_av_transport_call(c, "Stop", kInstanceArguments)); }
Result<void> dlna_pause_action(const DlnaClient& c) { return discard(dlna_av_transport_call(c, "Pause", kInstanceArguments)); }
Result<void> dlna_play_action(const DlnaClient& c) { return play_at_speed_one(c); }

// Sends up to three requests in turn. Position and transport must both succeed, while a failed
// volume query only leaves the level out, so a renderer without RenderingControl still reports its
// status.
Result<SinkStatus> dlna_status_action(const DlnaClient& c) {
    auto position = dlna_av_transport_call(c, "GetPositionInfo", kInstanceArguments);
    if (!position) return fail(position.error());
    auto transport = dlna_av_transport_call(c, "GetTransportInfo", kInstanceArguments);
    if (!transport) return fail(transport.error());
    auto volume = dlna_rendering_control_call(c, "GetVolume", kGetVolumeArguments);
    // The view points into `volume`, which must stay alive until this call returns.
    return read_upnp_status(position.value(), transport.value(),
                            volume ? std::optional<std::string_view>(volume.value()) : std::nullopt, UpnpFamily::Dlna,
                            c.device.volume_steps);
}

}  // namespace mavelin::sinks
