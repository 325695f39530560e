#include "sinks/chromecast.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "sinks/cast_channel.hpp"
#include "sinks/cast_payload.hpp"

namespace mavelin::sinks {

namespace {

using namespace std::chrono_literals;

constexpr const char* kConnect = R"({"type":"CONNECT"})";
constexpr const char* kReceiverStatusRequest = R"({"type":"GET_STATUS","requestId":1})";
constexpr const char* kMediaStatusRequest = R"({"type":"GET_STATUS","requestId":2})";
constexpr const char* kPlaceholder = "{mediaSessionId}";

constexpr std::uint64_t kMediaCommandWaitMs = 4'000;
constexpr std::uint64_t kStatusReceiverWaitMs = 3'000;
constexpr std::uint64_t kStatusMediaWaitMs = 2'000;
constexpr auto kLaunchBudget = 10'000ms;
constexpr auto kLoadBudget = 15s;
constexpr auto kAfterCommand = 1'500ms;
constexpr auto kAfterPing = 800ms;

CastDeadline in(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

// Reads one frame within `d` and drops whatever comes: the answer is not examined.
void drain_one(CastConnection& c, std::chrono::milliseconds d) { (void)read_cast_frame(c, in(d)); }

Result<void> send_all(CastConnection& c, std::initializer_list<std::array<std::string_view, 3>> messages) {
    for (const auto& m : messages)
        if (auto r = cast_send(c, m[0], m[1], m[2]); !r) return r;
    return {};
}

Result<void> cast_media_command(const CastDevice& device, std::string command) {
    auto conn = cast_connect(device.ip, device.port);
    if (!conn) return fail(conn.error());
    auto& c = conn.value();
    if (auto r = send_all(c, {{kCastPlatform, kCastConnectionNs, kConnect}, {kCastPlatform, kCastReceiverNs, kReceiverStatusRequest}}); !r)
        return r;
    auto receiver = await_cast_reply(c, "RECEIVER_STATUS", kMediaCommandWaitMs);
    if (!receiver) return fail(receiver.error());
    // An idle TV receiver lists its backdrop, which never answers on the media channel:
    // asked for its media status, the command only ran into the wait's end.
    auto transport = running_transport(receiver.value());
    if (!transport) return fail("keine aktive Media-Session");
    if (auto r = send_all(c, {{*transport, kCastConnectionNs, kConnect}, {*transport, kCastMediaNs, kMediaStatusRequest}}); !r)
        return r;
    auto media = await_cast_reply(c, "MEDIA_STATUS", kMediaCommandWaitMs);
    if (!media) return fail(media.error());
    auto session = cast_json_number(media.value(), "mediaSessionId");
    if (!session) return fail("kein mediaSessionId in MEDIA_STATUS");
    const auto id = cast_number_text(*session);
    for (auto at = command.find(kPlaceholder); at != std::string::npos; at = command.find(kPlaceholder, at + id.size()))
        command.replace(at, std::char_traits<char>::length(kPlaceholder), id);
    if (auto r = cast_send(c, *transport, kCastMediaNs, command); !r) return r;
    drain_one(c, kAfterCommand);
    return {};
}

// The outcome of LOAD: success on PLAYING or BUFFERING, the receiver's refusal worded.
Result<void> await_load_result(CastConnection& c, const CastDevice& device, std::string_view content_type) {
    const auto deadline = std::chrono::steady_clock::now() + kLoadBudget;
    for (;;) {
        auto frame = read_cast_frame(c, deadline);
        if (!frame) return fail(frame.error());
        if (!frame.value())
            return fail(fmt::format("{} hat nicht mit der Wiedergabe begonnen (Zeitüberschreitung)", device.name));
        const auto& text = *frame.value();
        for (const char* refusal : {"LOAD_FAILED", "LOAD_CANCELLED", "INVALID_REQUEST"})
            if (text.find(refusal) != std::string::npos)
                return fail(fmt::format("{} konnte die Datei nicht laden (Format {} wird evtl. nicht unterstützt)",
                                        device.name, content_type));
        // The player's channel closed (stopped on the TV, or taken over by another sender):
        // nothing will play on it, however long we wait.
        if (cast_message_field(text, "type") == "CLOSE")
            return fail(fmt::format("{} hat die Wiedergabe beendet, bevor sie begann", device.name));
        if (text.find("MEDIA_STATUS") == std::string::npos) continue;
        auto state = parse_player_state(text);
        if (state == "PLAYING" || state == "BUFFERING") return {};
        if (state == "IDLE" && text.find(R"("idleReason":"ERROR")") != std::string::npos)
            return fail(fmt::format(
                "{} konnte die Datei nicht abspielen — erreicht er diesen PC? (Firewall/anderes Netz)", device.name));
    }
}

}  // namespace

std::string cast_content_type(std::string_view url) {
    const auto lower = ascii_lower(url);
    auto has = [&](std::string_view s) { return lower.find(s) != std::string::npos; };
    if (has("/transcode")) return "audio/wav";
    if (has(".flac")) return "audio/flac";
    if (has(".wav")) return "audio/wav";
    if (has(".ogg") || has(".oga")) return "audio/ogg";
    if (has(".m4a") || has(".mp4") || has(".aac")) return "audio/mp4";
    return "audio/mpeg";
}

Result<void> cast_load(const CastDevice& device, std::string_view url) {
    const auto content_type = cast_content_type(url);
    auto conn = cast_connect(device.ip, device.port);
    if (!conn) return fail(conn.error());
    auto& c = conn.value();
    const auto launch = fmt::format(R"({{"type":"LAUNCH","requestId":1,"appId":"{}"}})", kDefaultMediaReceiver);
    if (auto r = send_all(c, {{kCastPlatform, kCastConnectionNs, kConnect}, {kCastPlatform, kCastReceiverNs, launch}}); !r)
        return r;

    const auto launch_deadline = std::chrono::steady_clock::now() + kLaunchBudget;
    std::optional<CastApplication> app;
    while (!app) {
        if (std::chrono::steady_clock::now() >= launch_deadline) return fail("Chromecast hat den Media-Player nicht gestartet");
        auto frame = read_cast_frame(c, launch_deadline);
        if (!frame) return fail(frame.error());
        if (!frame.value()) return fail("Chromecast hat den Media-Player nicht gestartet");
        // A receiver that will not start the player (another sender's application it may
        // not replace, a locked-down TV) says so at once and gives its reason.
        if (cast_message_field(*frame.value(), "type") == "LAUNCH_ERROR") {
            const auto reason = cast_message_field(*frame.value(), "reason");
            if (!reason || reason->empty()) return fail("Chromecast hat den Media-Player nicht gestartet");
            return fail(fmt::format("{} hat den Media-Player nicht gestartet ({})", device.name, *reason));
        }
        if (frame.value()->find("RECEIVER_STATUS") != std::string::npos)
            app = parse_receiver_status(*frame.value(), kDefaultMediaReceiver);
    }

    const auto load = fmt::format(
        R"({{"type":"LOAD","requestId":2,"sessionId":"{}","media":{{"contentId":"{}","streamType":"BUFFERED","contentType":"{}"}},"autoplay":true}})",
        cast_json_escape(app->session_id), cast_json_escape(url), cast_json_escape(content_type));
    if (auto r = send_all(c, {{app->transport_id, kCastConnectionNs, kConnect}, {app->transport_id, kCastMediaNs, load}}); !r)
        return r;
    return await_load_result(c, device, content_type);
}

Result<void> cast_pause(const CastDevice& device) {
    return cast_media_command(device, R"({"type":"PAUSE","requestId":3,"mediaSessionId":{mediaSessionId}})");
}

Result<void> cast_resume(const CastDevice& device) {
    return cast_media_command(device, R"({"type":"PLAY","requestId":3,"mediaSessionId":{mediaSessionId}})");
}

Result<void> cast_stop(const CastDevice& device) {
    return cast_media_command(device, R"({"type":"STOP","requestId":3,"mediaSessionId":{mediaSessionId}})");
}

Result<void> cast_seek(const CastDevice& device, double position_seconds) {
    return cast_media_command(device, R"({"type":"SEEK","requestId":3,"mediaSessionId":{mediaSessionId},"currentTime":)" +
                                          cast_number_text(position_seconds) + "}");
}

Result<void> cast_set_volume(const CastDevice& device, double volume) {
    const double level = std::isnan(volume) ? 0.0 : std::clamp(volume, 0.0, 1.0);
    const auto text = R"({"type":"SET_VOLUME","requestId":1,"volume":{"level":)" + cast_number_text(level) + "}}";
    auto conn = cast_connect(device.ip, device.port);
    if (!conn) return fail(conn.error());
    auto& c = conn.value();
    if (auto r = send_all(c, {{kCastPlatform, kCastConnectionNs, kConnect}, {kCastPlatform, kCastReceiverNs, text}}); !r)
        return r;
    drain_one(c, kAfterCommand);
    return {};
}

Result<SinkStatus> cast_status(const CastDevice& device) {
    auto conn = cast_connect(device.ip, device.port);
    if (!conn) return fail(conn.error());
    auto& c = conn.value();
    if (auto r = send_all(c, {{kCastPlatform, kCastConnectionNs, kConnect}, {kCastPlatform, kCastReceiverNs, kReceiverStatusRequest}}); !r)
        return fail(r.error());
    auto receiver = await_cast_reply(c, "RECEIVER_STATUS", kStatusReceiverWaitMs);
    if (!receiver) return fail(receiver.error());
    SinkStatus status;
    status.volume = cast_json_number(receiver.value(), "level");
    auto transport = running_transport(receiver.value());
    if (!transport) return status;
    (void)send_all(c, {{*transport, kCastConnectionNs, kConnect}, {*transport, kCastMediaNs, kMediaStatusRequest}});
    auto media = await_cast_reply(c, "MEDIA_STATUS", kStatusMediaWaitMs);
    if (!media) return status;
    const auto& m = media.value();
    status.position_seconds = cast_json_number(m, "currentTime");
    status.duration_seconds = cast_json_number(m, "duration");
    status.current_track_url = cast_json_string(m, "contentId");
    const auto state = cast_json_string(m, "playerState");
    if (state == "PLAYING") {
        status.state = SinkPlaybackState::Playing;
    } else if (state == "PAUSED") {
        status.state = SinkPlaybackState::Paused;
    } else if (state == "BUFFERING") {
        status.state = SinkPlaybackState::Buffering;
    }
    return status;
}

Result<void> cast_keepalive(const CastDevice& device) {
    auto conn = cast_connect(device.ip, device.port);
    if (!conn) return fail(conn.error());
    auto& c = conn.value();
    if (auto r = send_all(c, {{kCastPlatform, kCastConnectionNs, kConnect}, {kCastPlatform, kCastHeartbeatNs, R"({"type":"PING"})"}}); !r)
        return r;
    drain_one(c, kAfterPing);
    return {};
}

}  // namespace mavelin::sinks
