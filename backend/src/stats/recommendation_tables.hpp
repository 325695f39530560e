#pragma once
// The raw material of the recommendations: seed tracks, play counts and last-shown ages of
// candidate batches, the ignore list, and the recorded track-to-track transitions. Each
// operation holds the store's lock for its whole run ("Lock poisoned"; the batch
// operations take no lock for an empty list) and throws sqlite::Error.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/time.hpp"
#include "stats/stats_database.hpp"

namespace mavelin::stats {

struct TrackTransition {
    std::string from_path;
    std::string to_path;
    std::uint32_t count = 0;
};
MAVELIN_RECORD(TrackTransition, from_path, to_path, count)

// At most this many paths are bound to one statement.
inline constexpr std::size_t kPathChunk = 400;

// Rated 4 or more, or played 5 times or more without a skip and not rated 1 or 2, and
// analysed (a track_features row); best rated, then most played first.
std::vector<std::string> favourite_candidates(StatsDatabase& db, std::int64_t limit);

// What makes a track one of the user's favourites, for the list above and for the reason
// "Einer deiner Favoriten". Every start counts as a play, a skipped one too: a track the
// shuffle keeps bringing up and the user keeps skipping is no favourite, so only the plays
// that were not skipped count here. Nor does a track the user gave one or two stars: a song
// heard to the end a hundred times and then rated down is one they have grown tired of, and
// the plays from before must not outweigh the word they gave since.
inline constexpr std::int64_t kFavouriteRating = 4;
inline constexpr std::int64_t kFavouritePlays = 5;
inline constexpr std::int64_t kDislikedBelow = 3;
// One or two stars: the user's word that they do not want the track.
constexpr bool is_disliked(std::int64_t rating) noexcept { return rating > 0 && rating < kDislikedBelow; }
constexpr bool is_favourite(std::int64_t rating, std::int64_t play_count, std::int64_t skip_count) noexcept {
    return rating >= kFavouriteRating || (!is_disliked(rating) && play_count - skip_count >= kFavouritePlays);
}
// Exact paths; paths without a row are absent; an unreadable row is left out.
std::map<std::string, std::uint32_t> play_counts_for_paths(StatsDatabase& db, const std::vector<std::string>& paths);
// The recorded length in seconds of each path (exact) whose row has one above 0; rows
// without a known length, and unreadable ones, are absent.
std::map<std::string, double> durations_for_paths(StatsDatabase& db, const std::vector<std::string>& paths);
// A song by its row: artist, title and recorded length (0: unknown).
struct NamedSong {
    std::string artist, title;
    double duration = 0.0;
};
// The songs of the rows played at least `plays` times that have artist and title (neither
// NULL nor empty), so that a copy of a well-known song is known too; an unreadable row is
// left out.
std::vector<NamedSong> names_played_at_least(StatsDatabase& db, std::uint32_t plays);
// The paths of the rows played at least `plays` times, in byte order (std::string's); an
// unreadable row is left out.
std::vector<std::string> paths_played_at_least(StatsDatabase& db, std::uint32_t plays);
// Those of `paths` (exact) that still have a track_features row.
std::set<std::string> paths_with_features(StatsDatabase& db, const std::vector<std::string>& paths);
// Whole days since each path was last shown (a future time counts 0); never shown: absent.
// A chunk whose statement fails is logged and fails the call (no partial map).
std::map<std::string, std::int64_t> days_since_last_shown(StatsDatabase& db, const std::vector<std::string>& paths,
                                                           Timestamp now = now_utc());
// A second call for the same path replaces `ignore_until` and keeps `created_at`.
void ignore_track_until(StatsDatabase& db, const std::string& path, Timestamp until, Timestamp now = now_utc());
std::set<std::string> ignored_paths(StatsDatabase& db, Timestamp now = now_utc());
std::uint64_t prune_recommendation_ignores(StatsDatabase& db, Timestamp now = now_utc());
std::vector<TrackTransition> load_track_transitions(StatsDatabase& db);

// "?,?,…" with n placeholders.
std::string placeholders(std::size_t n);

}  // namespace mavelin::stats
