// The paired devices' commands: pairing, the devices panel, the sync run, discovery, a
// paired device's player and library, and the player state offered to paired devices.
// Every body that calls another device blocks the runtime worker that runs it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipc/command_registry.hpp"
#include "peers/device_overview.hpp"
#include "peers/discovery.hpp"
#include "peers/pairing.hpp"
#include "peers/pairing_window.hpp"
#include "peers/peer_calls.hpp"
#include "peers/peer_client.hpp"
#include "peers/peer_library.hpp"
#include "peers/peer_records.hpp"
#include "peers/peer_sync.hpp"
#include "peers/peer_track_meta.hpp"
#include "peers/remote_calls.hpp"
#include "peers/remote_state.hpp"
#include "server/lan_server.hpp"
#include "settings/settings_database.hpp"
#include "stats/stats_database.hpp"

namespace mavelin::peers {

using settings::SettingsDatabase;

/// Opens the pairing window: a six-digit code valid for 120 s, with the pair link and its
/// QR code when this device has a LAN address. Fails with "Erst „Andere Geräte dürfen
/// sich verbinden“ einschalten." while the server switch is off, with the LAN server's
/// start error, or with "Verbindungen sind auf diesem Gerät nicht verfügbar (TLS)."
[[mavelin::command]]
auto pairing_open(SettingsDatabase& settings, server::LanServer& lan) -> Result<PairingOpenResult> {
    return pairing_open_body(settings, lan);
}
MAVELIN_REGISTER_COMMAND(pairing_open, "settings", "lan");

/// Closes the pairing window; its code stops working at once.
[[mavelin::command]]
auto pairing_close() -> Result<void> {
    close_pairing_window();
    return {};
}
MAVELIN_REGISTER_COMMAND(pairing_close);

/// Asks the device at host and port who it is, trusting any certificate, and answers the
/// fingerprint it presented beside its hello.
[[mavelin::command]]
auto peer_probe(std::string host, std::uint16_t port) -> Result<PeerProbeResult> {
    return peer_probe_body(host, port);
}
MAVELIN_REGISTER_COMMAND(peer_probe, "host", "port");

/// Pairs with the device at host and port, pinning `fingerprint`, with the code it shows;
/// answers the new device's view. Fails with "Sync nicht bereit" before the sync context
/// exists, or with the other device's refusal.
[[mavelin::command]]
auto peer_pair(std::string host, std::uint16_t port, std::string fingerprint, std::string code,
               SettingsDatabase& settings) -> Result<PeerView> {
    return peer_pair_body(settings, host, port, fingerprint, code);
}
MAVELIN_REGISTER_COMMAND(peer_pair, "host", "port", "fingerprint", "code", "settings");

/// Forgets a paired device: its record and its token. An unknown id answers null.
[[mavelin::command]]
auto peer_remove(std::string deviceId, SettingsDatabase& settings) -> Result<void> {
    return remove_peer(settings, deviceId);
}
MAVELIN_REGISTER_COMMAND(peer_remove, "deviceId", "settings");

/// Synchronises the statistics with one paired device now; the report also when the run
/// failed ("ok" false). Fails with "Sync nicht bereit" before the sync thread runs.
[[mavelin::command]]
auto peer_sync_now(std::string deviceId) -> Result<SyncReport> {
    auto* ctx = peer_sync_context();
    if (!ctx) return fail(std::string(kSyncNotReadyText));
    return run_peer_sync(*ctx, deviceId);
}
MAVELIN_REGISTER_COMMAND(peer_sync_now, "deviceId");

/// Other devices on the LAN, browsed for 3 s, sorted by name.
[[mavelin::command]]
auto peers_discover() -> Result<std::vector<DiscoveredPeer>> {
    return discover_peers(std::chrono::seconds(3));
}
MAVELIN_REGISTER_COMMAND(peers_discover);

/// A paired device's player state, waiting up to `wait` seconds (at most 25) for a
/// revision other than `since`.
[[mavelin::command]]
auto peer_remote_state(std::string deviceId, std::uint64_t since, std::uint64_t wait, SettingsDatabase& settings)
    -> Result<json> {
    auto state = peer_remote_state_task(settings, deviceId, since, wait);
    if (!state) return fail(state.error());
    return remote_state_json(state.value());
}
MAVELIN_REGISTER_COMMAND(peer_remote_state, "deviceId", "since", "wait", "settings");

/// Sends a remote command to a paired device's player, after checking it here.
[[mavelin::command]]
auto peer_remote_command(std::string deviceId, RemoteCommand command, SettingsDatabase& settings) -> Result<void> {
    if (auto invalid = validate_remote_command(command)) return fail(*invalid);
    return peer_remote_command_task(settings, deviceId, command);
}
MAVELIN_REGISTER_COMMAND(peer_remote_command, "deviceId", "command", "settings");

/// A paired device's artists.
[[mavelin::command]]
auto peer_library_artists(std::string deviceId, SettingsDatabase& settings) -> Result<std::vector<library::Artist>> {
    return peer_decoded<std::vector<library::Artist>>(call_peer_library(settings, deviceId, "artists"),
                                                      read_peer_artists);
}
MAVELIN_REGISTER_COMMAND(peer_library_artists, "deviceId", "settings");

/// A paired device's albums.
[[mavelin::command]]
auto peer_library_albums(std::string deviceId, SettingsDatabase& settings) -> Result<std::vector<library::Album>> {
    return peer_decoded<std::vector<library::Album>>(call_peer_library(settings, deviceId, "albums"),
                                                     read_peer_albums);
}
MAVELIN_REGISTER_COMMAND(peer_library_albums, "deviceId", "settings");

/// A paired device's tracks, filtered as given, each path as "peer://<device>/<path>".
[[mavelin::command]]
auto peer_library_tracks(std::string deviceId, std::optional<std::string> artist, std::optional<std::string> album,
                         std::optional<std::string> albumArtist, std::optional<std::string> query,
                         SettingsDatabase& settings) -> Result<std::vector<PeerTrack>> {
    auto body = call_peer_library(settings, deviceId, tracks_resource(query, artist, album, albumArtist));
    if (!body) return fail(body.error());
    std::vector<PeerTrack> tracks;
    try {
        tracks = read_peer_tracks(body.value());
    } catch (const std::exception&) {
        return fail("error decoding response body");
    }
    for (auto& t : tracks) t.path = peer_track_uri(deviceId, t.path);
    return tracks;
}
MAVELIN_REGISTER_COMMAND(peer_library_tracks, "deviceId", "artist", "album", "albumArtist", "query", "settings");

/// Records the identity of paired-device tracks ("peer://" paths; others are skipped) in
/// the statistics and fetches their tags in the background. The first failure ends it;
/// tracks registered before it stay registered.
[[mavelin::command]]
auto peer_tracks_register(std::vector<RemoteTrackRef> tracks, stats::StatsDatabase& statsDb) -> Result<void> {
    return register_peer_tracks(statsDb, tracks);
}
MAVELIN_REGISTER_COMMAND(peer_tracks_register, "tracks", "statsDb");

/// Publishes the front end's player state to paired devices' long polls.
[[mavelin::command]]
auto remote_publish(PlayerSnapshot snapshot, RemoteStateHub& hub) -> Result<void> {
    hub.publish(std::move(snapshot));
    return {};
}
MAVELIN_REGISTER_COMMAND(remote_publish, "snapshot", "hub");

/// This device, whether other devices may and can connect, and the paired devices.
[[mavelin::command]]
auto devices_overview(SettingsDatabase& settings, App& app) -> Result<DevicesOverview> {
    return devices_overview_body(settings, app.state().get<server::LanServer>().get());
}
MAVELIN_REGISTER_COMMAND(devices_overview, "settings", "app");

/// Switches connections from other devices on or off (the Remote API's switch); off
/// closes the pairing window.
[[mavelin::command]]
auto devices_set_server_enabled(bool enabled, SettingsDatabase& settings, App& app) -> Result<void> {
    if (auto r = devices_set_server_enabled_body(settings, app.state().get<server::LanServer>().get(), enabled); !r)
        return fail(r.error());
    return {};
}
MAVELIN_REGISTER_COMMAND(devices_set_server_enabled, "enabled", "settings", "app");

/// Renames this device (1 to 40 characters after trimming, else "Name muss 1–40 Zeichen
/// haben.") and announces it again under the new name.
[[mavelin::command]]
auto device_set_name(std::string name, SettingsDatabase& settings, App& app) -> Result<void> {
    return device_set_name_body(settings, app.state().get<server::LanServer>().get(), name);
}
MAVELIN_REGISTER_COMMAND(device_set_name, "name", "settings", "app");

}  // namespace mavelin::peers
