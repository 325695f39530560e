#include "sinks/airplay.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "sinks/upnp_client.hpp"

namespace mavelin::sinks {

namespace {

constexpr const char* kLegacyRefusal =
    "Dieses Gerät ist nur über RAOP erreichbar — die klassische RTSP/AES-Pipeline ist noch nicht implementiert. "
    "Neuere AirPlay-Geräte (HomePod, Apple TV, die meisten modernen Speaker) funktionieren direkt.";

std::string base_url(const AirPlayDevice& d) { return fmt::format("http://{}:{}", d.ip, d.port); }

// The HTTP client adds headers of its own; an empty value keeps each of them off the wire.
void without_client_defaults(net::Request& r, bool keep_content_headers) {
    r.headers.push_back({"Accept", ""});
    r.headers.push_back({"Accept-Encoding", ""});
    if (!keep_content_headers) {
        r.headers.push_back({"Content-Type", ""});
        r.headers.push_back({"User-Agent", ""});
    }
}

// A request with only the session header (seek, status, the first step of stop): the
// status, or the client's text alone.
Result<long> bare_request(const AirPlayClient& client, const char* method, std::string_view path) {
    net::Request r;
    r.method = method;
    r.url = base_url(client.device) + std::string(path);
    r.headers.push_back({"X-Apple-Session-ID", client.session_id});
    without_client_defaults(r, false);
    r.head_only = true;
    try {
        return client.http.send(r).status;
    } catch (const net::HttpError& e) {
        return fail(e.what());
    }
}

Result<void> checked(const AirPlayClient& client, const Result<long>& status, std::string_view path_without_query) {
    if (!status) return fail(status.error());
    if (status.value() >= 200 && status.value() < 300) return {};
    auto text = fmt::format("AirPlay {} -> HTTP {}", path_without_query, status_with_reason(status.value()));
    // A receiver set to ask for a password (401) or for the code it shows on screen (470)
    // refuses every request we send: we can do neither, the receiver's settings can.
    if (status.value() == 401 || status.value() == 470)
        text += fmt::format(" — {} verlangt einen Code oder ein Passwort; in seinen AirPlay-Einstellungen den Zugriff ohne Code erlauben",
                            client.device.name);
    return fail(text);
}

bool modern(const AirPlayClient& c) { return c.device.flavor == AirPlayFlavor::Modern; }

}  // namespace

Result<long> airplay_request(const AirPlayClient& client, std::string_view path, std::string_view body) {
    net::Request r;
    r.method = "POST";
    r.url = base_url(client.device) + std::string(path);
    r.headers.push_back({"Content-Type", "text/parameters"});
    r.headers.push_back({"X-Apple-Session-ID", client.session_id});
    r.headers.push_back({"User-Agent", kAirPlayUserAgent});
    without_client_defaults(r, true);
    r.body = std::string(body);
    // The answer's body is never read; receivers that send none often name no length
    // either and keep the connection open, which would otherwise be waited out.
    r.head_only = true;
    try {
        return client.http.send(r).status;
    } catch (const net::HttpError& e) {
        return fail(fmt::format("{}: {}", path, e.what()));
    }
}

Result<void> airplay_play_action(const AirPlayClient& client, std::string_view url) {
    if (!modern(client)) return fail(kLegacyRefusal);
    if (std::any_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
        return fail("AirPlay /play: die URL enthält einen Zeilenumbruch oder ein anderes Steuerzeichen");
    return checked(client, airplay_request(client, "/play", fmt::format("Content-Location: {}\nStart-Position: 0\n", url)), "/play");
}

Result<void> airplay_pause_action(const AirPlayClient& client) {
    if (!modern(client)) return fail(kLegacyRefusal);
    return checked(client, airplay_request(client, "/rate?value=0.000000", ""), "/rate");
}

Result<void> airplay_resume_action(const AirPlayClient& client) {
    if (!modern(client)) return fail(kLegacyRefusal);
    return checked(client, airplay_request(client, "/rate?value=1.000000", ""), "/rate");
}

Result<void> airplay_set_volume_action(const AirPlayClient& client, double volume) {
    if (!modern(client)) return fail(kLegacyRefusal);
    const double v = std::isnan(volume) ? 0.0 : std::clamp(volume, 0.0, 1.0);
    const double db = v <= 0.001 ? -144.0 : 30.0 * v - 30.0;
    return checked(client, airplay_request(client, "/volume", fmt::format("volume: {:.6f}\n", db)), "/volume");
}

Result<void> airplay_seek_action(const AirPlayClient& client, double position_seconds) {
    if (!modern(client)) return fail(kLegacyRefusal);
    const double p = position_seconds > 0 ? position_seconds : 0.0;
    return checked(client, bare_request(client, "POST", fmt::format("/scrub?position={:.3f}", p)), "/scrub");
}

Result<void> airplay_stop_action(const AirPlayClient& client) {
    if (!modern(client)) return fail(kLegacyRefusal);
    // A refusal of /stop still leaves the pause and the seek to try; no answer at all means
    // the receiver is gone (switched off mid-stream), and two more waits would only keep
    // the user from the next target.
    if (auto stopped = bare_request(client, "POST", "/stop"); !stopped) return fail(stopped.error());
    (void)airplay_pause_action(client);
    return airplay_seek_action(client, 0.0);
}

Result<SinkStatus> airplay_status_action(const AirPlayClient& client) {
    if (!modern(client)) return fail(kLegacyRefusal);
    if (auto r = checked(client, bare_request(client, "GET", "/playback-info"), "/playback-info"); !r) return fail(r.error());
    SinkStatus s;
    s.state = SinkPlaybackState::Playing;
    return s;
}

}  // namespace mavelin::sinks
