#pragma once
// Signing in to Plex without typing an address or a password: a PIN from the account
// service, confirmed by the user in a browser, gives the account token; with it the first
// server the user owns that can be reached and its music section are found and stored as
// the PlexConfig.
// Each step is one call; nothing is kept between them. Blocks on the account service,
// the server and the credential store; throws mavelin::Error with the exact text.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "sources/music_source.hpp"

namespace mavelin::settings {
class SettingsDatabase;
}

namespace mavelin::sources {

// The identifier the program gives Plex; Jellyfin and Emby get it with this
// installation's own id after it (jellyfin_device_id).
inline constexpr std::string_view kClientIdentifier = "mavelin-v4";
inline constexpr std::string_view kProductName = "Mavelin";

struct PlexPin {
    std::int64_t id = 0;
    std::string code;
};
MAVELIN_RECORD(PlexPin, id, code)

// "https://" + the account service's host + "/api/v2" (MAVELIN_PLEX_ACCOUNT_URL replaces
// the host part, https only).
std::string plex_account_base();

PlexPin plex_request_pin();
// The account token once the user has confirmed the PIN, else nullopt.
std::optional<std::string> plex_poll_pin(std::int64_t pin_id);

// The server a resources answer chooses: the first owned one that provides "server",
// with its first local connection (else its first) having a "uri" text.
struct PlexServerChoice {
    std::string uri;
    std::string name;
    std::string version;
    // The server's other addresses, its local ones first, each in the answer's order: where
    // `uri` cannot be reached from here, they are tried before the next server.
    std::vector<std::string> other_uris = {};
};
// Every owned server in the answer's order, each chosen as above.
std::vector<PlexServerChoice> plex_server_candidates(const json& resources);
std::optional<PlexServerChoice> choose_plex_server(const json& resources);
// The key of the first section of type "artist" in a sections answer, when that is a text.
std::optional<std::string> plex_music_section(const json& sections);

// Finds the server, stores the PlexConfig and answers "Plex verbunden".
SourceTestResult plex_finalize(const settings::SettingsDatabase& settings, const std::string& auth_token);

}  // namespace mavelin::sources
