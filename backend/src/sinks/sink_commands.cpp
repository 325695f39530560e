// The commands of the UPnP network targets. Each device command looks its device up in
// its own kind's registry (a copy with a fresh client; the lock is gone before any
// traffic), runs one operation and answers its error text unchanged. A discovery runs
// its SSDP search on the blocking pool, reads the descriptions on its own task and only
// then replaces the registry.
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipc/command_registry.hpp"
#include "sinks/command_frame.hpp"
#include "sinks/dlna.hpp"
#include "sinks/sonos.hpp"
#include "sinks/ssdp.hpp"
#include "sinks/upnp_client.hpp"
#include "sinks/upnp_discovery.hpp"

namespace mavelin::sinks {

namespace {

template <class Device, class Registry, class Read>
Result<std::vector<Device>> discover(Registry& registry, std::optional<std::uint64_t> timeout,
                                     Result<std::set<std::string>> (*search)(std::uint64_t), Read read) {
    const auto secs = timeout.value_or(kDefaultListenSecs);
    auto locations = search_on_pool("ssdp search", [search, secs] { return search(secs); });
    if (!locations) return fail(locations.error());
    const auto client = device_http_client();
    std::vector<Device> found = read(locations.value(), client);
    if (auto r = registry.replace(found); !r) return fail(r.error());
    return found;
}

}  // namespace

/// Searches the LAN for Sonos players for `timeoutSecs` seconds (3 when absent or null; 0
/// sends the request and listens not at all), reads each player's description and replaces
/// the Sonos registry with what it found. Answers the list of players. Fails with "bind
/// udp: ...", "udp send: ...", "spawn_blocking: ..." or "lock"; a player whose description
/// cannot be read is only logged.
[[mavelin::command]]
auto discover_sonos(std::optional<std::uint64_t> timeoutSecs, SonosRegistry& registry)
    -> Result<std::vector<SonosDevice>> {
    return discover<SonosDevice>(registry, timeoutSecs, &ssdp_search_sonos, &sonos_devices_at);
}
MAVELIN_REGISTER_COMMAND(discover_sonos, "timeoutSecs", "registry");

/// Loads `url` on the player and starts it (SetAVTransportURI, then Play). Fails with
/// "Sonos device '<id>' nicht im Cache — Discovery laufen lassen", "lock" or the failing
/// request's text ("<action> <url>: ..." or "<action> -> HTTP <status>: <answer>").
[[mavelin::command]]
auto sonos_play(std::string deviceId, std::string url, SonosRegistry& registry) -> Result<void> {
    return then<void>(lookup_sonos_device(registry, deviceId), [&](const SonosClient& c) { return sonos_load_and_play(c, url); });
}
MAVELIN_REGISTER_COMMAND(sonos_play, "deviceId", "url", "registry");

/// Pauses the player. Fails as sonos_play does.
[[mavelin::command]]
auto sonos_pause(std::string deviceId, SonosRegistry& registry) -> Result<void> {
    return then<void>(lookup_sonos_device(registry, deviceId), sonos_pause_action);
}
MAVELIN_REGISTER_COMMAND(sonos_pause, "deviceId", "registry");

/// Resumes the player (Play at speed 1). Fails as sonos_play does.
[[mavelin::command]]
auto sonos_resume(std::string deviceId, SonosRegistry& registry) -> Result<void> {
    return then<void>(lookup_sonos_device(registry, deviceId), sonos_play_action);
}
MAVELIN_REGISTER_COMMAND(sonos_resume, "deviceId", "registry");

/// Stops the player. Fails as sonos_play does.
[[mavelin::command]]
auto sonos_stop(std::string deviceId, SonosRegistry& registry) -> Result<void> {
    return then<void>(lookup_sonos_device(registry, deviceId), sonos_stop_action);
}
MAVELIN_REGISTER_COMMAND(sonos_stop, "deviceId", "registry");

/// Seeks to `positionSeconds` (whole seconds; negative as 0). Fails as sonos_play does.
[[mavelin::command]]
auto sonos_seek(std::string deviceId, double positionSeconds, SonosRegistry& registry) -> Result<void> {
    return then<void>(lookup_sonos_device(registry, deviceId),
                      [&](const SonosClient& c) { return sonos_seek_action(c, positionSeconds); });
}
MAVELIN_REGISTER_COMMAND(sonos_seek, "deviceId", "positionSeconds", "registry");

/// Sets the volume, `volume` a fraction 0..1 (clamped, sent as 0..100). Fails as
/// sonos_play does.
[[mavelin::command]]
auto sonos_set_volume(std::string deviceId, double volume, SonosRegistry& registry) -> Result<void> {
    return then<void>(lookup_sonos_device(registry, deviceId),
                      [&](const SonosClient& c) { return sonos_set_volume_action(c, volume); });
}
MAVELIN_REGISTER_COMMAND(sonos_set_volume, "deviceId", "volume", "registry");

/// The player's state, position, length, track URL and volume, read fresh; a volume that
/// cannot be read is null. Fails as sonos_play does.
[[mavelin::command]]
auto sonos_status(std::string deviceId, SonosRegistry& registry) -> Result<SinkStatus> {
    return then<SinkStatus>(lookup_sonos_device(registry, deviceId), sonos_status_action);
}
MAVELIN_REGISTER_COMMAND(sonos_status, "deviceId", "registry");

/// Joins the player to the group of `coordinatorId` (sent as "x-rincon:<id>", unchecked:
/// the player judges it). Fails as sonos_play does.
[[mavelin::command]]
auto sonos_join_group(std::string deviceId, std::string coordinatorId, SonosRegistry& registry) -> Result<void> {
    return then<void>(lookup_sonos_device(registry, deviceId),
                      [&](const SonosClient& c) { return sonos_join_group_action(c, coordinatorId); });
}
MAVELIN_REGISTER_COMMAND(sonos_join_group, "deviceId", "coordinatorId", "registry");

/// Makes the player leave its group and play on its own. Fails as sonos_play does.
[[mavelin::command]]
auto sonos_leave_group(std::string deviceId, SonosRegistry& registry) -> Result<void> {
    return then<void>(lookup_sonos_device(registry, deviceId), sonos_leave_group_action);
}
MAVELIN_REGISTER_COMMAND(sonos_leave_group, "deviceId", "registry");

/// Searches the LAN for DLNA media renderers (any device with AVTransport that is not a
/// Sonos player) for `timeoutSecs` seconds (3 when absent or null), reads each
/// description and replaces the DLNA registry with what it found. Answers the list.
/// Fails as discover_sonos does; a renderer without AVTransport is only logged.
[[mavelin::command]]
auto discover_dlna(std::optional<std::uint64_t> timeoutSecs, DlnaRegistry& registry)
    -> Result<std::vector<DlnaDevice>> {
    return discover<DlnaDevice>(registry, timeoutSecs, &ssdp_search_dlna, &dlna_devices_at);
}
MAVELIN_REGISTER_COMMAND(discover_dlna, "timeoutSecs", "registry");

/// Loads `url` on the renderer with the track's DIDL-Lite metadata (`title`, `artist`,
/// `album` and `coverUrl`, a LAN address of the cover, each optional) and starts it; a
/// renderer that refuses the new URL while it plays (701 or 705) is stopped and given it
/// once more, and one that already plays the new URL and refuses the Play with 701 counts
/// as started. Fails with "DLNA device '<id>' nicht im Cache", "lock" or the failing
/// request's text.
[[mavelin::command]]
auto dlna_play(std::string deviceId, std::string url, std::optional<std::string> title,
               std::optional<std::string> artist, std::optional<std::string> album,
               std::optional<std::string> coverUrl, DlnaRegistry& registry) -> Result<void> {
    const TrackMetadata track{std::move(title), std::move(artist), std::move(album), std::move(coverUrl)};
    return then<void>(lookup_dlna_device(registry, deviceId),
                      [&](const DlnaClient& c) { return dlna_load_and_play(c, url, track); });
}
MAVELIN_REGISTER_COMMAND(dlna_play, "deviceId", "url", "title", "artist", "album", "coverUrl", "registry");

/// Pauses the renderer. Fails as dlna_play does.
[[mavelin::command]]
auto dlna_pause(std::string deviceId, DlnaRegistry& registry) -> Result<void> {
    return then<void>(lookup_dlna_device(registry, deviceId), dlna_pause_action);
}
MAVELIN_REGISTER_COMMAND(dlna_pause, "deviceId", "registry");

/// Resumes the renderer (Play at speed 1); a 701 refusal while it reports PLAYING counts
/// as resumed. Fails as dlna_play does.
[[mavelin::command]]
auto dlna_resume(std::string deviceId, DlnaRegistry& registry) -> Result<void> {
    return then<void>(lookup_dlna_device(registry, deviceId), dlna_play_action);
}
MAVELIN_REGISTER_COMMAND(dlna_resume, "deviceId", "registry");

/// Stops the renderer. Fails as dlna_play does.
[[mavelin::command]]
auto dlna_stop(std::string deviceId, DlnaRegistry& registry) -> Result<void> {
    return then<void>(lookup_dlna_device(registry, deviceId), dlna_stop_action);
}
MAVELIN_REGISTER_COMMAND(dlna_stop, "deviceId", "registry");

/// Seeks to `positionSeconds` (whole seconds; negative as 0). Fails as dlna_play does.
[[mavelin::command]]
auto dlna_seek(std::string deviceId, double positionSeconds, DlnaRegistry& registry) -> Result<void> {
    return then<void>(lookup_dlna_device(registry, deviceId),
                      [&](const DlnaClient& c) { return dlna_seek_action(c, positionSeconds); });
}
MAVELIN_REGISTER_COMMAND(dlna_seek, "deviceId", "positionSeconds", "registry");

/// Sets the volume, `volume` a fraction 0..1. Fails with "Gerät bietet kein
/// RenderingControl (Lautstärke)" before sending anything when the renderer has no volume
/// control, otherwise as dlna_play does.
[[mavelin::command]]
auto dlna_set_volume(std::string deviceId, double volume, DlnaRegistry& registry) -> Result<void> {
    return then<void>(lookup_dlna_device(registry, deviceId),
                      [&](const DlnaClient& c) { return dlna_set_volume_action(c, volume); });
}
MAVELIN_REGISTER_COMMAND(dlna_set_volume, "deviceId", "volume", "registry");

/// The renderer's state, position, length, track URL and volume (null without volume
/// control); "stalled" in place of "playing" once a position that was moving, or one on a
/// track of known length, has stood still for 10 s.
/// Fails as dlna_play does.
[[mavelin::command]]
auto dlna_status(std::string deviceId, DlnaRegistry& registry) -> Result<SinkStatus> {
    auto status = then<SinkStatus>(lookup_dlna_device(registry, deviceId), dlna_status_action);
    if (!status) return status;
    return registry.stalls.observe(deviceId, std::move(status.value()));
}
MAVELIN_REGISTER_COMMAND(dlna_status, "deviceId", "registry");

}  // namespace mavelin::sinks
