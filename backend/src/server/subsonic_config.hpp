#pragma once
// What the user configures for the Subsonic-compatible API: one account, the switch and
// the anonymous LAN mode, stored as "subsonic_server.config" with the password kept apart
// in the credential store entry "subsonic_server.password"; and the last access, a
// process-wide record in memory only. Nothing is cached: every request reads both stores.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace mavelin::settings {
class SettingsDatabase;
}

namespace mavelin::server {

struct SubsonicServerConfig {
    bool enabled = false;
    std::string username;
    std::string password;  // empty in the stored setting; the password in effect otherwise
    bool allow_anonymous = false;
    bool password_set = false;  // whether a password is in effect; ignored on input
};
// `enabled`, `username` and `password` are required when read; the other two default to false.
void to_json(json& j, const SubsonicServerConfig& c);
void from_json(const json& j, SubsonicServerConfig& c);

inline constexpr std::string_view kSubsonicConfigKey = "subsonic_server.config";
inline constexpr std::string_view kSubsonicPasswordKey = "subsonic_server.password";
inline constexpr std::string_view kSubsonicEmptyPasswordText =
    "Subsonic-Server: Passwort darf nicht leer sein. Für Zugriff ohne Anmeldung stattdessen den anonymen "
    "LAN-Modus aktivieren.";

// Compact, keys in declaration order.
std::string serialize_subsonic_server_config(const SubsonicServerConfig& config);
// The stored record, or the defaults for a missing, empty or unreadable setting.
SubsonicServerConfig load_subsonic_server_config(const settings::SettingsDatabase& db) noexcept;
// The stored record with the password in effect: an inline one (left by an older version)
// as is, else the credential store's; `password_set` says whether there is one.
SubsonicServerConfig effective_subsonic_server_config(const settings::SettingsDatabase& db) noexcept;
// As above; `unreadable` is set when the password would come from the credential store and
// the store could not be read (locked, gone, not answering): there may well be one.
SubsonicServerConfig effective_subsonic_server_config(const settings::SettingsDatabase& db, bool& unreadable) noexcept;
// Stores a non-empty new password in the credential store, then the record with an empty
// password. Fails with kSubsonicEmptyPasswordText (enabling an account without any
// password), the secret store's text (also where the stored password cannot be read to
// tell) or the settings store's text.
Result<void> save_subsonic_server_config(const settings::SettingsDatabase& db, const SubsonicServerConfig& incoming);

struct SubsonicLastAccess {
    std::string client;  // the query's "c", at most 60 characters
    std::string at;      // RFC 3339 UTC, "+00:00"
    bool ok = false;
};
MAVELIN_RECORD(SubsonicLastAccess, client, at, ok)

// Replaces the last-access record (the first "c" pair names the client); any thread.
void record_subsonic_access(const std::vector<std::pair<std::string, std::string>>& pairs, bool admitted);
std::optional<SubsonicLastAccess> last_subsonic_access();
// Empties the record (tests).
void clear_subsonic_access();

struct SubsonicServerInfo {
    bool enabled = false;
    std::string rest_url;
    std::string note;
    std::optional<SubsonicLastAccess> last_access;
};
MAVELIN_RECORD(SubsonicServerInfo, enabled, rest_url, note, last_access)

// The settings page's view for the server's plain HTTP port.
SubsonicServerInfo subsonic_server_info_for(const SubsonicServerConfig& effective, std::uint16_t http_port);

}  // namespace mavelin::server
