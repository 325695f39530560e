// The AirPlay commands. Each device command pairs a copy of the device with a client and a
// session id of its own and runs one operation; a Legacy (RAOP-only) receiver is refused
// before any traffic. A discovery browses both service types on the blocking pool and only
// then replaces the registry.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ipc/command_registry.hpp"
#include "sinks/airplay.hpp"
#include "sinks/command_frame.hpp"
#include "sinks/mdns_discovery.hpp"

namespace mavelin::sinks {

/// Browses the LAN for AirPlay and RAOP receivers for `timeoutSecs` seconds (3 when absent
/// or null, 0 counts as 1) and replaces the AirPlay registry with what it found, one device
/// per id ("Modern" when it announced AirPlay, "Legacy" when only RAOP). Fails with the mDNS
/// layer's text, "spawn_blocking: ..." or "lock"; the registry is then unchanged.
[[mavelin::command]]
auto discover_airplay(std::optional<std::uint64_t> timeoutSecs, AirPlayRegistry& registry)
    -> Result<std::vector<AirPlayDevice>> {
    const auto secs = std::max<std::uint64_t>(1, timeoutSecs.value_or(kDefaultListenSecs));
    auto found = search_on_pool("mdns browse", [secs] { return mdns_browse_airplay(secs); });
    if (!found) return fail(found.error());
    if (auto r = registry.replace(found.value()); !r) return fail(r.error());
    return found;
}
MAVELIN_REGISTER_COMMAND(discover_airplay, "timeoutSecs", "registry");

/// Tells the receiver to fetch and play `url`. Fails with "AirPlay '<id>' nicht im Cache",
/// "lock", the Legacy refusal ("Dieses Gerät ist nur über RAOP erreichbar — ..."), a
/// refusal of a URL with a control character, "/play: <transport error>" or "AirPlay /play
/// -> HTTP <status>"; a receiver that asks for a password or a code (401, 470) adds " —
/// <name> verlangt einen Code oder ein Passwort; ..." to every command's status text.
[[mavelin::command]]
auto airplay_play(std::string deviceId, std::string url, AirPlayRegistry& registry) -> Result<void> {
    return then<void>(lookup_airplay_device(registry, deviceId),
                      [&](const AirPlayClient& c) { return airplay_play_action(c, url); });
}
MAVELIN_REGISTER_COMMAND(airplay_play, "deviceId", "url", "registry");

/// Pauses (rate 0). Fails with the lookup texts, the Legacy refusal,
/// "/rate?value=0.000000: ..." or "AirPlay /rate -> HTTP <status>".
[[mavelin::command]]
auto airplay_pause(std::string deviceId, AirPlayRegistry& registry) -> Result<void> {
    return then<void>(lookup_airplay_device(registry, deviceId), airplay_pause_action);
}
MAVELIN_REGISTER_COMMAND(airplay_pause, "deviceId", "registry");

/// Resumes (rate 1). Fails as airplay_pause does, with "/rate?value=1.000000".
[[mavelin::command]]
auto airplay_resume(std::string deviceId, AirPlayRegistry& registry) -> Result<void> {
    return then<void>(lookup_airplay_device(registry, deviceId), airplay_resume_action);
}
MAVELIN_REGISTER_COMMAND(airplay_resume, "deviceId", "registry");

/// Stops: /stop, pause and a seek to 0; only the seek's outcome counts, unless /stop got
/// no answer at all: then it fails at once with the client's transport error. Fails as
/// airplay_seek does.
[[mavelin::command]]
auto airplay_stop(std::string deviceId, AirPlayRegistry& registry) -> Result<void> {
    return then<void>(lookup_airplay_device(registry, deviceId), airplay_stop_action);
}
MAVELIN_REGISTER_COMMAND(airplay_stop, "deviceId", "registry");

/// Seeks to `positionSeconds` (not above 0 as 0). Fails with the lookup texts, the Legacy
/// refusal, the client's transport error or "AirPlay /scrub -> HTTP <status>".
[[mavelin::command]]
auto airplay_seek(std::string deviceId, double positionSeconds, AirPlayRegistry& registry) -> Result<void> {
    return then<void>(lookup_airplay_device(registry, deviceId),
                      [&](const AirPlayClient& c) { return airplay_seek_action(c, positionSeconds); });
}
MAVELIN_REGISTER_COMMAND(airplay_seek, "deviceId", "positionSeconds", "registry");

/// Sets the volume, `volume` a fraction 0..1 (clamped, sent in dB). Fails with the lookup
/// texts, the Legacy refusal, "/volume: ..." or "AirPlay /volume -> HTTP <status>".
[[mavelin::command]]
auto airplay_set_volume(std::string deviceId, double volume, AirPlayRegistry& registry) -> Result<void> {
    return then<void>(lookup_airplay_device(registry, deviceId),
                      [&](const AirPlayClient& c) { return airplay_set_volume_action(c, volume); });
}
MAVELIN_REGISTER_COMMAND(airplay_set_volume, "deviceId", "volume", "registry");

/// Playing whenever the receiver answers its playback-info request; every other field is
/// null. Fails with the lookup texts, the Legacy refusal, the client's transport error or
/// "AirPlay /playback-info -> HTTP <status>".
[[mavelin::command]]
auto airplay_status(std::string deviceId, AirPlayRegistry& registry) -> Result<SinkStatus> {
    return then<SinkStatus>(lookup_airplay_device(registry, deviceId), airplay_status_action);
}
MAVELIN_REGISTER_COMMAND(airplay_status, "deviceId", "registry");

}  // namespace mavelin::sinks
