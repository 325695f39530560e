// The LAN server's commands: stream URLs for network players and the Remote API switch.
#include <memory>
#include <string>

#include "core/random_token.hpp"
#include "core/time.hpp"
#include "ipc/command_registry.hpp"
#include "peers/device_overview.hpp"
#include "server/lan_address.hpp"
#include "server/lan_server.hpp"
#include "server/remote_api_config.hpp"
#include "server/sink_compatibility.hpp"
#include "settings/settings_database.hpp"

namespace mavelin::server {

/// A URL under which a network player fetches the local file at `path`, with byte ranges:
/// "<base>/stream?token=<uuid>&ext=.<ext>". Starts the LAN server when it is not running.
/// Fails with "file not found: <path>", "Nur Mediendateien können gestreamt werden.",
/// "Audio kann nicht dekodiert werden: " and why where FFmpeg's libraries cannot be opened,
/// or the server's start error.
[[mavelin::command]]
auto register_stream_url(PathArgument path, std::shared_ptr<LanServer> lan) -> Result<std::string> {
    return stream_url_for(*lan, path);
}
MAVELIN_REGISTER_COMMAND(register_stream_url, "path", "lan");

/// As register_stream_url, for players that cannot decode the file: the URL serves it
/// decoded to 16-bit PCM WAV ("<base>/transcode?token=<uuid>").
[[mavelin::command]]
auto register_transcoded_url(PathArgument path, std::shared_ptr<LanServer> lan) -> Result<std::string> {
    return transcoded_url_for(*lan, path);
}
MAVELIN_REGISTER_COMMAND(register_transcoded_url, "path", "lan");

/// Switches the Remote API on or off. Switching on without a token issues one (32
/// characters), which this answer carries once; otherwise `token` is null. Then starts the
/// LAN server when a feature needs it and renews the announcement. Fails with the
/// credential store's or the settings store's text; nothing changes then.
[[mavelin::command]]
auto remote_api_set_enabled(bool enabled, std::shared_ptr<settings::SettingsDatabase> settingsDb,
                            std::shared_ptr<LanServer> lan) -> Result<RemoteApiConfigResult> {
    return peers::devices_set_server_enabled_body(*settingsDb, lan.get(), enabled);
}
MAVELIN_REGISTER_COMMAND(remote_api_set_enabled, "enabled", "settingsDb", "lan");

/// Issues a new Remote API token (answered once, in this result) whether or not the API is
/// on; the old token stops working with the next request and open push clients are closed
/// within about a second.
[[mavelin::command]]
auto remote_api_regenerate_token(std::shared_ptr<settings::SettingsDatabase> settingsDb)
    -> Result<RemoteApiConfigResult> {
    auto saved = update_remote_api_config(*settingsDb, [](RemoteApiConfig& config) {
        config.token = random_token(kRemoteApiTokenLength);
        config.created_at = now_rfc3339();
    });
    if (!saved) return fail(saved.error());
    const auto& config = saved.value();
    return RemoteApiConfigResult{config.enabled, config.token, config.created_at};
}
MAVELIN_REGISTER_COMMAND(remote_api_regenerate_token, "settingsDb");

/// The Remote API's settings view: the switch, whether a token exists (never the token),
/// and the HTTPS, API and WSS URLs with the certificate's fingerprint in colon form while
/// the TLS front runs (empty and null otherwise).
[[mavelin::command]]
auto remote_api_get_config(std::shared_ptr<settings::SettingsDatabase> settingsDb, std::shared_ptr<LanServer> lan)
    -> RemoteApiView {
    auto running = lan->running();
    const auto config = load_remote_api_config(*settingsDb);
    const TlsEndpoints* tls = running && running->tls ? &*running->tls : nullptr;
    return build_remote_api_view(config, tls, primary_lan_ip().value_or("127.0.0.1"));
}
MAVELIN_REGISTER_COMMAND(remote_api_get_config, "settingsDb", "lan");

/// Whether a network player of `kind` plays the file at `path` natively, with the kind's
/// list of extensions and a reason for the user. Never fails: an unknown kind is answered
/// with `supported` false and "unbekannter Sink-Typ: <kind>".
[[mavelin::command]]
auto check_sink_compatibility(std::string kind, PathArgument path) -> SinkFormatSupport {
    return sink_format_support(kind, path);
}
MAVELIN_REGISTER_COMMAND(check_sink_compatibility, "kind", "path");

}  // namespace mavelin::server
