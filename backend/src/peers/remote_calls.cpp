/*
 * Polls a paired device for its player state and posts remote commands to it over HTTP. The two
 * functions that take a host and port build one request each and decode or drop its answer. The
 * two task functions start from a device id instead: call_paired_device hands their callback the
 * target's address, fingerprint and token, and the callback runs the matching request function.
 */
#include "peers/remote_calls.hpp"

#include <fmt/format.h>

#include "peers/peer_calls.hpp"
#include "peers/peer_client.hpp"

namespace mavelin::peers {

Result<RemoteState> peer_get_remote_state(std::string_view host, std::uint16_t port, std::string_view pin,
                                          std::string_view token, std::uint64_t since, std::chrono::seconds wait) {
    // A device with nothing new may hold its answer for the whole wait, so the timeout must
    // outlast it: a wait of 25 s allows the request 35 s. No cap is applied here; the task
    // function does that.
    return peer_decoded<RemoteState>(
        peer_request(host, port, std::string(pin),
                     {.path = fmt::format("/api/v2/remote/state?since={}&wait={}", since, wait.count()),
                      .token = std::string(token),
                      .timeout = wait + std::chrono::seconds(10)}),
        [](const std::string& b) { return read_remote_state(parse_strict(b)); });
}

Result<void> peer_post_remote_command(std::string_view host, std::uint16_t port, std::string_view pin,
                                      std::string_view token, const RemoteCommand& command) {
    auto r = peer_request(host, port, std::string(pin),
                          {.method = "POST",
                           .path = "/api/v2/remote/command",
                           .token = std::string(token),
                           .json_body = serialize_remote_command(command),
                           .timeout = std::chrono::seconds(8)});
    // The answer's body is dropped; only the failure is passed on.
    if (!r) return fail(r.error());
    return {};
}

Result<RemoteState> peer_remote_state_task(const settings::SettingsDatabase& db, std::string_view device_id,
                                           std::uint64_t since, std::uint64_t wait) {
    // Capped while still unsigned, so a huge count cannot turn negative as seconds; 60 becomes 25.
    const auto limit = std::chrono::seconds(std::min<std::uint64_t>(wait, 25));
    std::optional<RemoteState> state;
    auto r = call_paired_device(db, device_id, [&](const PeerTarget& t) -> Result<std::string> {
        auto s = peer_get_remote_state(t.host, t.https_port, t.fingerprint, t.token, since, limit);
        if (!s) return fail(s.error());
        // The callback's result type is a string, so the decoded state leaves through the captured
        // optional and the string stays empty.
        state = std::move(s).value();
        return std::string();
    });
    if (!r) return fail(r.error());
    // Needs a callback run that succeeded, since only that fills the optional.
    return std::move(*state);
}

Result<void> peer_remote_command_task(const settings::SettingsDatabase& db, std::string_view device_id,
                                      const RemoteCommand& command) {
    auto r = call_paired_device(db, device_id, [&](const PeerTarget& t) -> Result<std::string> {
        auto s = peer_post_remote_command(t.host, t.https_port, t.fingerprint, t.token, command);
        if (!s) return fail(s.error());
        return std::string();
    });
    if (!r) return fail(r.error());
    return {};
}

}  // namespace mavelin::peers
