#pragma once
// Which settings keys name secrets. Secrets live only in the credential store
// (platform/secret_store.hpp): the settings commands refuse these keys and leave them out
// of the full listing, a restored settings snapshot drops them.
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace mavelin::settings {

class SettingsDatabase;

// Exact, case-sensitive prefixes; the dot belongs to the prefix.
inline constexpr std::array<std::string_view, 6> kSecretKeyPrefixes{
    "apikeys.", "remote_api.", "subsonic_server.", "source.", "peer.", "test-secret.",
};

// True when `key` begins with one of the prefixes (exact bytes, case-sensitive, the dot
// included: "peer" is not a secret key, "peer." is).
constexpr bool is_secret_key(std::string_view key) noexcept {
    for (auto prefix : kSecretKeyPrefixes)
        if (key.starts_with(prefix)) return true;
    return false;
}

// The scrobbling services' credentials, which their clients keep in the credential store
// themselves: secrets, though not keys that is_secret_key names (a settings reset leaves
// them in the store). A settings file from an earlier version may still hold them.
inline constexpr std::array<std::string_view, 2> kScrobblingSecretKeys{"lastfm.config", "listenbrainz.token"};

// True when the value under `key` is a secret: a key of is_secret_key or a scrobbling
// credential. Such a key is never read, written or listed through the settings commands.
constexpr bool holds_secret(std::string_view key) noexcept {
    if (is_secret_key(key)) return true;
    for (auto k : kScrobblingSecretKeys)
        if (key == k) return true;
    return false;
}

// The settings commands' refusal: fails with "Setting <key> is not accessible here" for a
// key that holds a secret.
inline Result<void> check_setting_accessible(std::string_view key) {
    if (holds_secret(key)) return fail("Setting " + std::string(key) + " is not accessible here");
    return {};
}

}  // namespace mavelin::settings

namespace mavelin::secrets {

using settings::is_secret_key;
using settings::kScrobblingSecretKeys;

// The music source kinds, in order; each keeps "source.<kind>.config" in the store.
inline constexpr std::array<std::string_view, 6> kSourceKinds{"local", "plex", "jellyfin", "emby", "subsonic", "lms"};

// Every secret key the program may hold, in order: the language-model key, the Remote API
// token and TLS key, the Subsonic server password, the six source configurations, then
// "peer." + device id for each of `peer_ids`. The paired devices are the peers area's to
// read (its "sync.peers"); callers above both areas pass their ids in.
std::vector<std::string> secret_keys(std::span<const std::string> peer_ids);

// Deletes every key of secret_keys(peer_ids) from the credential store. At the first
// failure logs "[secrets] <key> not deleted: <error>" and fails with the store-unavailable
// text; the keys before it stay deleted. Blocks on the credential store.
Result<void> delete_all_secrets(std::span<const std::string> peer_ids);

}  // namespace mavelin::secrets
