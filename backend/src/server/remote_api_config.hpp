#pragma once
// The Remote API's stored configuration: the switch and the issue time in the setting
// "remote_api.config" (with the token always blanked), the bearer token itself only in
// the credential store entry "remote_api.token".
//
// One copy of the merged view is kept in memory, so a request can be checked without a
// statement or a credential-store call. It is filled by the first read both stores
// answered and trusted only while neither store has been written through this process
// since (their change stamps): any save, token change, removal of the entry, settings
// reset or restore drops it at once, and the next reader loads both afresh. A change made
// by another program (the keyring's own tool) shows only after such a write or a restart.
#include <functional>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/json.hpp"

namespace mavelin::settings {
class SettingsDatabase;
}

namespace mavelin::server {

inline constexpr std::size_t kRemoteApiTokenLength = 32;

struct RemoteApiConfig {
    bool enabled = false;
    std::string token;                      // empty: none issued
    std::optional<std::string> created_at;  // RFC 3339 UTC, "+00:00"
};
MAVELIN_RECORD(RemoteApiConfig, enabled, token, created_at)

// Never fails: an unreadable or missing setting gives the defaults, an unreadable or
// missing secret an empty token. A non-empty token inside an older setting is used as is.
// Answers from the kept copy when it is current; otherwise reads both stores (blocking
// while the credential store answers) and keeps the result unless a read failed.
RemoteApiConfig load_remote_api_config(const settings::SettingsDatabase& db);
// As load_remote_api_config, but nothing when either store could not be read: for a
// reader that acts on what the stores say (sending clients away), not on the defaults.
std::optional<RemoteApiConfig> read_remote_api_config(const settings::SettingsDatabase& db);

// The kept copy when it is current for `db`, without touching either store; none when a
// reader would have to load. Never blocks beyond a short lock of its own.
std::optional<RemoteApiConfig> cached_remote_api_config(const settings::SettingsDatabase& db);

// Writes the token (or removes the entry when empty), then the blanked JSON. Fails with
// the secret store's text (nothing else written) or the settings store's text. When the
// settings write fails after a new token was stored, the previous token is put back, so
// the stores never disagree about which token is in force.
Result<void> save_remote_api_config(const settings::SettingsDatabase& db, const RemoteApiConfig& config);

// Loads the configuration, lets `change` alter it and saves it, while every other update
// of this process waits: two writers that each load, change and save would otherwise lose
// one change (a switch put back, or a new token shown to the user that another save has
// overwritten with the old one). Returns what was saved, or the save's error text.
Result<RemoteApiConfig> update_remote_api_config(const settings::SettingsDatabase& db,
                                                 const std::function<void(RemoteApiConfig&)>& change);

// The stored JSON text: {"enabled":…,"token":"","created_at":…}.
std::string remote_api_config_json(const RemoteApiConfig& config);
// Decodes the stored text (object with `enabled` and `token` required, or the three
// values as an array); nullopt when unreadable.
std::optional<RemoteApiConfig> parse_remote_api_config(std::string_view text);

// Equal tokens by a comparison whose time does not depend on where they differ.
bool same_token(std::string_view a, std::string_view b) noexcept;

struct RemoteApiConfigResult {
    bool enabled = false;
    std::optional<std::string> token;  // only when this call issued it
    std::optional<std::string> created_at;
};
MAVELIN_RECORD(RemoteApiConfigResult, enabled, token, created_at)

struct TlsEndpoints;

struct RemoteApiView {
    bool enabled = false;
    bool token_set = false;
    std::optional<std::string> created_at;
    std::string base_url;
    std::string api_url;
    std::string ws_url;
    std::optional<std::string> tls_fingerprint;
};
MAVELIN_RECORD(RemoteApiView, enabled, token_set, created_at, base_url, api_url, ws_url, tls_fingerprint)

// `host` is the primary LAN address or 127.0.0.1.
RemoteApiView build_remote_api_view(const RemoteApiConfig& config, const TlsEndpoints* tls, std::string_view host);

}  // namespace mavelin::server
