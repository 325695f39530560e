// The Chromecast commands. Each device command takes a copy of the device from the
// registry (no lock afterwards) and holds one Cast conversation on a connection of its
// own; a discovery browses mDNS on the blocking pool and only then replaces the registry.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ipc/command_registry.hpp"
#include "sinks/chromecast.hpp"
#include "sinks/command_frame.hpp"
#include "sinks/mdns_discovery.hpp"

namespace mavelin::sinks {

/// Browses the LAN for Chromecast receivers for `timeoutSecs` seconds (3 when absent or
/// null, 0 counts as 1) and replaces the Chromecast registry with what it found. Answers
/// the list. Fails with the mDNS layer's text (for example "Daemon not running"),
/// "spawn_blocking: ..." or "lock"; the registry is then unchanged.
[[mavelin::command]]
auto discover_chromecast(std::optional<std::uint64_t> timeoutSecs, ChromecastRegistry& registry)
    -> Result<std::vector<CastDevice>> {
    const auto secs = std::max<std::uint64_t>(1, timeoutSecs.value_or(kDefaultListenSecs));
    auto found = search_on_pool("mdns browse", [secs] { return mdns_browse_chromecast(secs); });
    if (!found) return fail(found.error());
    if (auto r = registry.replace(found.value()); !r) return fail(r.error());
    return found;
}
MAVELIN_REGISTER_COMMAND(discover_chromecast, "timeoutSecs", "registry");

/// Starts the default media receiver and plays `url` on it; answers once the receiver
/// plays or buffers. Fails with "Chromecast '<id>' nicht im Cache", "lock", the connection
/// texts ("tcp connect <ip>: ...", "tls handshake: ..."), "Chromecast hat den Media-Player
/// nicht gestartet", "<name> hat den Media-Player nicht gestartet (<the receiver's reason>)",
/// "<name> hat die Wiedergabe beendet, bevor sie begann", "<name> konnte die Datei nicht laden (Format <type> wird evtl. nicht
/// unterstützt)", "<name> konnte die Datei nicht abspielen — erreicht er diesen PC?
/// (Firewall/anderes Netz)", "<name> hat nicht mit der Wiedergabe begonnen
/// (Zeitüberschreitung)" or a read error.
[[mavelin::command]]
auto chromecast_play(std::string deviceId, std::string url, ChromecastRegistry& registry) -> Result<void> {
    return then<void>(lookup_cast_device(registry, deviceId), [&](const CastDevice& d) { return cast_load(d, url); });
}
MAVELIN_REGISTER_COMMAND(chromecast_play, "deviceId", "url", "registry");

/// Pauses what the running application plays. Fails with the lookup and connection texts,
/// "keine aktive Media-Session", "kein mediaSessionId in MEDIA_STATUS" or "timeout waiting
/// for RECEIVER_STATUS" / "... MEDIA_STATUS".
[[mavelin::command]]
auto chromecast_pause(std::string deviceId, ChromecastRegistry& registry) -> Result<void> {
    return then<void>(lookup_cast_device(registry, deviceId), cast_pause);
}
MAVELIN_REGISTER_COMMAND(chromecast_pause, "deviceId", "registry");

/// Resumes playback. Fails as chromecast_pause does.
[[mavelin::command]]
auto chromecast_resume(std::string deviceId, ChromecastRegistry& registry) -> Result<void> {
    return then<void>(lookup_cast_device(registry, deviceId), cast_resume);
}
MAVELIN_REGISTER_COMMAND(chromecast_resume, "deviceId", "registry");

/// Stops playback. Fails as chromecast_pause does.
[[mavelin::command]]
auto chromecast_stop(std::string deviceId, ChromecastRegistry& registry) -> Result<void> {
    return then<void>(lookup_cast_device(registry, deviceId), cast_stop);
}
MAVELIN_REGISTER_COMMAND(chromecast_stop, "deviceId", "registry");

/// Seeks to `positionSeconds`, sent unchanged. Fails as chromecast_pause does.
[[mavelin::command]]
auto chromecast_seek(std::string deviceId, double positionSeconds, ChromecastRegistry& registry) -> Result<void> {
    return then<void>(lookup_cast_device(registry, deviceId),
                      [&](const CastDevice& d) { return cast_seek(d, positionSeconds); });
}
MAVELIN_REGISTER_COMMAND(chromecast_seek, "deviceId", "positionSeconds", "registry");

/// Sets the receiver's level to `volume` (clamped to 0..1). Fails with the lookup,
/// connection and send texts only.
[[mavelin::command]]
auto chromecast_set_volume(std::string deviceId, double volume, ChromecastRegistry& registry) -> Result<void> {
    return then<void>(lookup_cast_device(registry, deviceId), [&](const CastDevice& d) { return cast_set_volume(d, volume); });
}
MAVELIN_REGISTER_COMMAND(chromecast_set_volume, "deviceId", "volume", "registry");

/// The receiver's state, position, length, URL and level; stopped with the level only when
/// no application runs or its media status does not come within 2 s. Fails with the lookup
/// and connection texts or "timeout waiting for RECEIVER_STATUS".
[[mavelin::command]]
auto chromecast_status(std::string deviceId, ChromecastRegistry& registry) -> Result<SinkStatus> {
    return then<SinkStatus>(lookup_cast_device(registry, deviceId), cast_status);
}
MAVELIN_REGISTER_COMMAND(chromecast_status, "deviceId", "registry");

/// Keeps the receiver's connection layer in use: CONNECT and PING, then up to 0.8 s for
/// one frame, whatever it is. Fails with the lookup, connection and send texts only.
[[mavelin::command]]
auto chromecast_keepalive(std::string deviceId, ChromecastRegistry& registry) -> Result<void> {
    return then<void>(lookup_cast_device(registry, deviceId), cast_keepalive);
}
MAVELIN_REGISTER_COMMAND(chromecast_keepalive, "deviceId", "registry");

}  // namespace mavelin::sinks
