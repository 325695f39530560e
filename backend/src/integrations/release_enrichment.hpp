#pragma once
// Release data of one track from two catalogues: a Discogs database search with the best
// hit's release detail, then a MusicBrainz recording search for its tags and release link.
// What neither finds stays absent; network failures are never errors here.
//
// Everything blocks the calling thread on the network and on the fixed pauses that space
// the requests (run it on the blocking pool). The pauses go through a `Sleeper` so tests
// can record them instead of waiting; they are per call, so parallel enrichments do not
// space their requests against one another.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "stats/enriched_metadata.hpp"
#include "stats/stats_database.hpp"

namespace mavelin::net {
class HttpClient;
}

namespace mavelin::integrations {

// The record the statistics store caches is the one the enrichment fills.
using stats::EnrichedMetadata;
using stats::found_nothing;

using Sleeper = std::function<void(std::chrono::milliseconds)>;
// Sleeps the calling thread.
void real_sleep(std::chrono::milliseconds pause);

inline constexpr std::chrono::milliseconds kEnrichRequestTimeout{10'000};
// Before the second Discogs search and before the release detail.
inline constexpr std::chrono::milliseconds kDiscogsPause{2'500};
// Between the Discogs stage and the MusicBrainz request.
inline constexpr std::chrono::milliseconds kMusicBrainzPause{1'100};

// The name without parenthesised parts and without what follows "feat.", "ft.",
// "featuring", "prod." or "produced by" (found anywhere, ignoring ASCII case), trimmed.
std::string normalize_artist_name(std::string_view name);

// The string values under "name" (respectively "uri") of the array's entries that have
// one, in order; nothing for a value that is not an array.
std::vector<std::string> collect_json_names(const json& entries);
std::vector<std::string> collect_json_uris(const json& entries);

// Readers of the services' answers into `m`. They never throw: a field whose value has
// another type than expected stays as it was.
// One entry of a Discogs search's "results".
void read_discogs_hit(const json& hit, EnrichedMetadata& m);
// A Discogs release detail; runs after read_discogs_hit (the hit's cover image wins).
void read_discogs_release(const json& detail, EnrichedMetadata& m);
// A MusicBrainz recording search answer: tags and release link of the first recording.
void read_musicbrainz_enrichment(const json& answer, EnrichedMetadata& m);

// The parsed answer of the Discogs database search for `query`. Fails when the request
// cannot be sent, the status is not 2xx or the body is not JSON.
Result<json> discogs_search(const net::HttpClient& client, std::string_view query);

// The Discogs fields for artist and title; fails when nothing is found or the service
// cannot be asked.
Result<EnrichedMetadata> enrich_from_discogs(std::string_view artist, std::string_view title,
                                             const Sleeper& sleep = real_sleep);

// Both stages; never fails.
EnrichedMetadata enrich_track_metadata(std::string_view artist, std::string_view title,
                                       const Sleeper& sleep = real_sleep);

// Enriches, writes year, genres and release date into the file when `write_to_file` and
// genres were found (logged as a tag write; a path that names no local file, such as a
// server's or paired device's track, is not written, nor a file whose tags were saved
// while the lookup ran), then stores the record in the release cache
// (where Discogs gave no answer, the Discogs fields of an earlier row stay).
// A release found for the artist alone gives the file its genres only: its year and date
// are another record's; and only a release credited to the artist counts there. A release
// date of a year or month only leaves the file's date alone where it names a day within it.
// Errors: the tag writer's text, answered after the record is cached all the same;
// "Discogs-Cache konnte nicht gespeichert werden: ...".
Result<EnrichedMetadata> enrich_and_apply_task(std::string_view artist, std::string_view title,
                                               const std::string& path, bool write_to_file, stats::StatsDatabase& db,
                                               const Sleeper& sleep = real_sleep);

}  // namespace mavelin::integrations
