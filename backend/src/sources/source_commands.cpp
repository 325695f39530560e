// The remote-library commands: test, search and stream from a source of any kind, remove a
// server's stored connection, and the configure and sign-in commands that store one only
// after the server answered. Every call builds its own source and keeps nothing.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "ipc/command_registry.hpp"
#include "library/library_database.hpp"
#include "server/lan_server.hpp"
#include "settings/settings_database.hpp"
#include "sources/jellyfin_source.hpp"
#include "sources/lms_source.hpp"
#include "sources/plex_signin.hpp"
#include "sources/source_factory.hpp"
#include "sources/source_reference.hpp"
#include "sources/subsonic_source.hpp"

namespace mavelin::sources {

/// Tests the connection of a source ("local", "lms", "plex", "jellyfin", "emby",
/// "subsonic"): a SourceTestResult with ok true and "Verbindung OK" (for "local" the
/// library's track count); a failed test is the error text. "unbekannter source kind: …"
/// for any other text; "<Label> noch nicht konfiguriert" without a stored connection.
[[mavelin::command]]
auto source_test(std::string kind, std::shared_ptr<library::LibraryDatabase> libDb, server::LanServer& lan,
                 settings::SettingsDatabase& settingsDb) -> Result<SourceTestResult> {
    return worded("", [&] { return build_source(kind, libDb, lan, settingsDb)->test_connection(); });
}
MAVELIN_REGISTER_COMMAND(source_test, "kind", "libDb", "lan", "settingsDb");

/// Searches a source's tracks; at most `limit` of them (the local library 100 at most),
/// each a SourceTrack of 15 keys. Fails with the factory's or the server's text.
[[mavelin::command]]
auto source_search(std::string kind, std::string query, std::uint64_t limit,
                   std::shared_ptr<library::LibraryDatabase> libDb, server::LanServer& lan,
                   settings::SettingsDatabase& settingsDb) -> Result<std::vector<SourceTrack>> {
    return worded("", [&] { return build_source(kind, libDb, lan, settingsDb)->search(query, limit); });
}
MAVELIN_REGISTER_COMMAND(source_search, "kind", "query", "limit", "libDb", "lan", "settingsDb");

/// The address under which the player opens a found track: "source://<kind>/<encoded
/// id>", which carries no credentials and is kept as the track's path; the player turns
/// it into the server's signed address only when it plays. Fails with the factory's text
/// (an unknown kind, a server kind without a stored connection), then with "invalid
/// source reference" for an empty `trackId`.
[[mavelin::command]]
auto source_stream_url(std::string kind, std::string trackId, std::shared_ptr<library::LibraryDatabase> libDb,
                       server::LanServer& lan, settings::SettingsDatabase& settingsDb) -> Result<std::string> {
    return worded("", [&] {
        (void)build_source(kind, libDb, lan, settingsDb);
        // A hit whose server gave no id names no track: its reference would go into the
        // playlist as added and fail only when it plays.
        if (trackId.empty()) throw Error("invalid source reference");
        return source_reference(kind, trackId);
    });
}
MAVELIN_REGISTER_COMMAND(source_stream_url, "kind", "trackId", "libDb", "lan", "settingsDb");

/// Removes the stored connection of a kind (any text): the credential store's entry and
/// the settings copy, which is set to the empty text. Answers null; fails with the settings
/// store's error, or with the credential store's when it refused to remove an entry that
/// it still holds (a store that cannot be asked at all is passed over).
[[mavelin::command]]
auto source_disconnect(std::string kind, settings::SettingsDatabase& settingsDb) -> Result<void> {
    return worded("", [&] { disconnect_source(settingsDb, kind); });
}
MAVELIN_REGISTER_COMMAND(source_disconnect, "kind", "settingsDb");

/// Checks a Logitech Media Server with a status request and stores the connection when it
/// answered (trailing "/" removed, "http://" before an address typed without a scheme, an
/// empty user name or password stored as none).
/// Fails with "LMS RPC: …", "LMS HTTP …", "LMS response has no result" or the store's text.
[[mavelin::command]]
auto configure_lms(std::string baseUrl, std::optional<std::string> username, std::optional<std::string> password,
                   settings::SettingsDatabase& settingsDb) -> Result<SourceTestResult> {
    return worded("", [&] { return configure_lms_source(settingsDb, baseUrl, username, password); });
}
MAVELIN_REGISTER_COMMAND(configure_lms, "baseUrl", "username", "password", "settingsDb");

/// Asks the Plex account service for a PIN: {id, code}; the user confirms the code on the
/// service's device-link page. Fails with "<service> ist nicht erreichbar" (or its
/// certificate untrusted), "pins request: …", "PIN request failed: …", "missing id" or
/// "missing code".
[[mavelin::command]]
auto configure_plex_request_pin() -> Result<PlexPin> {
    return worded("", [] { return plex_request_pin(); });
}
MAVELIN_REGISTER_COMMAND(configure_plex_request_pin);

/// The account token once the PIN is confirmed, else null. Fails with "<service> ist nicht
/// erreichbar", "poll pin: …" or "poll pin HTTP …".
[[mavelin::command]]
auto configure_plex_poll_pin(std::int64_t pinId) -> Result<std::optional<std::string>> {
    return worded("", [&] { return plex_poll_pin(pinId); });
}
MAVELIN_REGISTER_COMMAND(configure_plex_poll_pin, "pinId");

/// Finds the user's own server and its music section with the token, stores the Plex
/// connection and answers "Plex verbunden". "Kein eigener Plex-Server gefunden" when the
/// user owns none; nothing is stored on any failure.
[[mavelin::command]]
auto configure_plex_finalize(std::string authToken, settings::SettingsDatabase& settingsDb) -> Result<SourceTestResult> {
    return worded("", [&] { return plex_finalize(settingsDb, authToken); });
}
MAVELIN_REGISTER_COMMAND(configure_plex_finalize, "authToken", "settingsDb");

/// Signs in to a Jellyfin server and stores its token under "jellyfin"; answers "Login
/// erfolgreich". The password is not stored.
[[mavelin::command]]
auto configure_jellyfin(std::string baseUrl, std::string username, std::string password,
                        settings::SettingsDatabase& settingsDb) -> Result<SourceTestResult> {
    return worded("", [&] { return configure_jellyfin_kind(settingsDb, "jellyfin", baseUrl, username, password); });
}
MAVELIN_REGISTER_COMMAND(configure_jellyfin, "baseUrl", "username", "password", "settingsDb");

/// The same for an Emby server, stored under "emby".
[[mavelin::command]]
auto configure_emby(std::string baseUrl, std::string username, std::string password,
                    settings::SettingsDatabase& settingsDb) -> Result<SourceTestResult> {
    return worded("", [&] { return configure_jellyfin_kind(settingsDb, "emby", baseUrl, username, password); });
}
MAVELIN_REGISTER_COMMAND(configure_emby, "baseUrl", "username", "password", "settingsDb");

/// Checks a Subsonic account with a signed "ping" and stores it when the server accepted
/// it. Fails with "ping: …", "ping HTTP <status>" (an error status without a Subsonic
/// answer), the decoding failure, "missing subsonic-response envelope", "Subsonic
/// (<status>): <message>" or the store's text.
[[mavelin::command]]
auto configure_subsonic(std::string baseUrl, std::string username, std::string password,
                        settings::SettingsDatabase& settingsDb) -> Result<SourceTestResult> {
    return worded("", [&] { return configure_subsonic_source(settingsDb, baseUrl, username, password); });
}
MAVELIN_REGISTER_COMMAND(configure_subsonic, "baseUrl", "username", "password", "settingsDb");

}  // namespace mavelin::sources
