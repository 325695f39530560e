#pragma once
// Which MusicBrainz recording a local file is: a recording search on the artist and title
// from the file's tags or, failing that, its file name. No fingerprint takes part.
// Blocking network work on the caller's thread, with the shared client's time-outs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace mavelin::net {
class HttpClient;
struct Response;
}  // namespace mavelin::net

namespace mavelin::integrations {

struct IdentifyMatch {
    std::optional<std::string> title, artist, album;
    std::optional<std::uint32_t> year, track_number;
    std::optional<std::string> genre;
    double score = 0.0;  // the service's score / 100
    std::optional<std::string> musicbrainz_id, release_id;
};
MAVELIN_RECORD(IdentifyMatch, title, artist, album, year, track_number, genre, score, musicbrainz_id, release_id)

// A GET of `path_and_query` on the MusicBrainz web service with the catalogue agent. The
// service takes one request a second from an address and declines more with 503; its
// rate holds for the whole program, so every request of ours (identification, enrichment,
// lyrics correction) goes through here: one at a time, each starting a second after the
// answer to the one before. A 503 is asked once more, after the pause its Retry-After
// names in seconds or as a date (at most five seconds) or a second. Blocks the calling thread for those
// waits and the request; throws what the client throws.
net::Response musicbrainz_get(const net::HttpClient& client, std::string_view path_and_query);

// `value` as a quoted phrase of the web service's search syntax: a double quote or a
// backslash inside it is escaped, so a title such as `Blue Monday (12" Version)` stays one
// phrase instead of ending it early and leaving an unbalanced quote the service rejects.
std::string search_phrase(std::string_view value);

// Which of a recording's "releases" it first came out on. The service lists them in no
// useful order, and a well-known song is on dozens of samplers, reissues and bootlegs: the
// first of the list is often a greatest-hits set, whose title and year would go into the
// file. The original is the earliest official album; failing that the earliest single or
// EP; a sampler, a live or remix set only when the recording is on nothing else. Undated
// releases come after dated ones of their kind; the service's order decides the rest.
// Null for anything but a non-empty array.
const json* original_release(const json& releases);

// The matches of a recording search answer (first 5 recordings, scores under 0.5 dropped).
// Never throws: a missing or odd "recordings" gives no matches.
std::vector<IdentifyMatch> read_recording_matches(const json& answer);

// Errors: "No artist or title to search", "MusicBrainz request failed: ...",
// "Failed to parse MusicBrainz response: ...".
// `status`, when given, receives the HTTP status of the answer (0 when none came).
Result<std::vector<IdentifyMatch>> musicbrainz_search_recording(const std::optional<std::string>& artist,
                                                                const std::optional<std::string>& title,
                                                                long* status = nullptr);

inline constexpr const char* kMusicBrainzBusyText =
    "MusicBrainz ist gerade überlastet — bitte später noch einmal versuchen.";
inline constexpr const char* kMusicBrainzUnreachableText = "Keine Verbindung zu MusicBrainz — offline?";

// A non-empty list, or "Track konnte nicht identifiziert werden". Searches with a title
// only: the tags' title (with their artist, or the file name's when they name none), else the
// file name's (with its artist, or the tags' when it names none). A web address (a stream the playlist holds) is never searched
// for by its name. A search the service declines (503 twice, 429, or another server error) ends it with
// kMusicBrainzBusyText: the file name's search would come as much too soon, and its match
// would stand in for the one the tags may have. One the service never answered (no
// network, a dead server) ends it with kMusicBrainzUnreachableText: the file name's search
// would only wait on the same address, and the track is not known to be unknown.
Result<std::vector<IdentifyMatch>> identify_track(const std::string& path);

}  // namespace mavelin::integrations
