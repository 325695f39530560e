#pragma once
// What the user played lately: the newest play sessions one by one, and the tracks and
// artists played most within the last N days (a UTC window that ends with today's date, so
// a play dated later, by a clock that ran ahead, counts in none). Each operation
// locks the store once ("Database lock poisoned"), runs one statement and reads every row;
// the first row that does not fit fails the call. Nothing here writes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/time.hpp"
#include "stats/stats_database.hpp"

namespace mavelin::stats {

struct RecentPlay {
    std::string path;
    std::optional<std::string> title;
    std::optional<std::string> artist;
    std::string started_at;  // as stored
    double played_duration = 0.0;
    bool was_skipped = false;
    bool was_completed = false;
};
MAVELIN_RECORD(RecentPlay, path, title, artist, started_at, played_duration, was_skipped, was_completed)

struct ArtistPlays {
    std::string artist;
    std::uint32_t plays = 0;
};
MAVELIN_RECORD(ArtistPlays, artist, plays)

// Newest first.
std::vector<RecentPlay> recent_plays(StatsDatabase& db, std::uint32_t limit, std::uint32_t offset);

// The tracks with the most ended plays (played duration above 0) since now − days; the
// row's play_count is that window count, every other counter its all-time value. A track
// row takes the plays of every path equal to it ignoring letter case. Throws
// mavelin::Error when the window reaches before year 1.
std::vector<TrackStatsRow> get_top_tracks_last_n_days(StatsDatabase& db, std::uint32_t days, std::uint32_t limit,
                                                      Timestamp now = now_utc());

// Artists (letter case ignored) by ended plays since now − days; blank artists left out.
std::vector<ArtistPlays> top_artists_since(StatsDatabase& db, std::uint32_t days, std::uint32_t limit,
                                           Timestamp now = now_utc());

// The stored-time text of now − days × 86 400 s, the window's cut-off.
std::string window_cutoff(std::uint32_t days, Timestamp now);

// The console program's list: rows with a last play, most recent first, one per recording
// as in top_recordings.
std::vector<TrackStatsRow> recent_tracks(StatsDatabase& db, std::uint32_t limit);

}  // namespace mavelin::stats
