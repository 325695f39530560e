#pragma once
// The online lyrics service: an exact lookup and a search, each one GET on the caller's
// client (its time-out and user agent are the caller's; no header is added here). Every
// failure (transport, status, a body that is not the expected JSON) answers nothing.
// Blocks the calling thread for the one request.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "lyrics/lyrics.hpp"
#include "net/http_client.hpp"

namespace mavelin::lyrics {

// What the lyrics service's requests of one lookup met: an answer (any status), or a server
// that could not be reached at all (no connection, no name, a time-out). Lets a lookup
// that found nothing say whether it could ask the service.
struct LookupReach {
    bool answered = false;
    bool unreachable = false;
    // The lyrics service asked to be spared (429) or failed on its side (5xx): it has said
    // nothing about the song, and is asked nothing more in this lookup.
    bool busy = false;
    // The exact lookup's record says the song is an instrumental and holds no lyrics: the
    // service has answered for the song, and other names would not change that.
    bool instrumental = false;
    // Notes the outcome of one request that threw.
    void failed(const std::exception& e) noexcept;
};

// "/api/get" with artist_name, track_name, then album_name (when given and not empty) and
// duration (when given).
std::optional<LyricsResult> lrclib_get(const net::HttpClient& client, std::string_view artist, std::string_view title,
                                       const std::optional<std::string>& album, std::optional<std::uint32_t> duration,
                                       LookupReach* reach = nullptr);

// "/api/search" with artist_name and track_name; the hit closest to `duration` (the first
// one without a duration) decides alone.
std::optional<LyricsResult> lrclib_search(const net::HttpClient& client, std::string_view artist,
                                          std::string_view title, std::optional<std::uint32_t> duration,
                                          LookupReach* reach = nullptr);

// The index of the search hit to use: the first without a duration, else the one whose
// "duration" (cut to whole seconds, 0 when missing or not a number) lies closest, the
// first on a tie. Nothing for anything but a non-empty array.
std::optional<std::size_t> choose_search_hit(const json& hits, std::optional<std::uint32_t> duration);

}  // namespace mavelin::lyrics
