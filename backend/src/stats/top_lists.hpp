#pragma once
// Rankings and breakdowns over the per-track statistics: tracks by plays, skips and rating,
// artists and albums by plays, and the genre, year and quality tallies that play recording
// keeps. Each call locks the store once ("Database lock poisoned"), runs one SELECT and
// reads every row; the first row that does not fit its record fails the whole call
// (sqlite::RowError), so no list is ever silently shortened. Nothing here writes.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "stats/stats_database.hpp"
#include "stats/track_resolution.hpp"

namespace mavelin::stats {

struct ArtistStats {
    std::string artist;
    std::uint32_t track_count = 0;
    std::uint32_t total_plays = 0;
    double total_play_time = 0.0;
    double avg_completion_rate = 0.0;
    std::optional<std::string> first_played;
    std::optional<std::string> last_played;
};
MAVELIN_RECORD(ArtistStats, artist, track_count, total_plays, total_play_time, avg_completion_rate, first_played,
               last_played)

struct AlbumStats {
    std::string album;
    std::optional<std::string> artist;
    std::uint32_t track_count = 0;
    std::uint32_t total_plays = 0;
    double total_play_time = 0.0;
    std::optional<std::string> first_played;
    std::optional<std::string> last_played;
};
MAVELIN_RECORD(AlbumStats, album, artist, track_count, total_plays, total_play_time, first_played, last_played)

struct GenreStats {
    std::string genre;
    std::uint32_t track_count = 0;
    std::uint32_t total_plays = 0;
    double total_play_time = 0.0;
    std::optional<std::string> first_played;
    std::optional<std::string> last_played;
};
MAVELIN_RECORD(GenreStats, genre, track_count, total_plays, total_play_time, first_played, last_played)

struct YearStats {
    std::int32_t year = 0;
    std::uint32_t track_count = 0;
    std::uint32_t total_plays = 0;
    double total_play_time = 0.0;
};
MAVELIN_RECORD(YearStats, year, track_count, total_plays, total_play_time)

struct QualityStats {
    std::string bitrate_range;
    std::uint32_t play_count = 0;
    double total_play_time = 0.0;
};
MAVELIN_RECORD(QualityStats, bitrate_range, play_count, total_play_time)

// Every row, most played first, equal counts in row order. Takes the lock per batch of rows
// (a row written meanwhile may be left out); throws sqlite::RowError for a row that does
// not read.
std::vector<TrackStatsRow> all_tracks_by_play_count(StatsDatabase& db);
// The same rows, the same way, in row order, each handed to `visit` as it is read (it may
// move from the row) rather than all of them held: under the reading connection's lock, so
// `visit` must not call into the store. Throws what reading throws and what `visit` throws.
void for_each_track_row(StatsDatabase& db, const std::function<void(TrackStatsRow&)>& visit);
std::vector<TrackStatsRow> top_tracks(StatsDatabase& db, std::uint32_t limit);
// Whether two rows or more share an audio hash that names one recording (a hash of a block of
// digital silence names none). Under the store's lock; the answer is kept while no row,
// index or table has changed since.
bool has_recording_copies(StatsDatabase& db, Connection& conn);
// has_recording_copies, and where there are copies the SQL function their hashes are told
// apart with (MAVELIN_RECORDING_COPY_HASHES, MAVELIN_RECORDING_OF) defined on `conn`: for
// the statements that take each recording once.
bool prepare_recording_copies(StatsDatabase& db, Connection& conn);
// The same list with each recording once: of the rows of one audio hash (a file kept in two
// folders, a paired device's or phone's copy of a file here, which share its counters) the
// one with the most plays, a file here before a copy elsewhere of equal plays. A hash of a
// block of digital silence names no one recording, so its rows stay apart. What lists songs
// for the user to read takes this; what weighs every row (the predictor) takes top_tracks.
std::vector<TrackStatsRow> top_recordings(StatsDatabase& db, std::uint32_t limit);
// The paths of the rows top_recordings leaves out: copies another copy of their recording
// stands for. Empty while no recording has copies.
std::set<std::string> copies_stood_for(StatsDatabase& db);
// The same under the caller's hold of the store's lock.
std::set<std::string> copies_stood_for(StatsDatabase& db, Connection& conn);
// The first `limit` rows of track_stats in the order of `tail` (the statement's text after
// FROM track_stats, whose ?1 is the row count), one per recording as in top_recordings.
std::vector<TrackStatsRow> recordings_listed_once(StatsDatabase& db, const std::string& tail, std::uint32_t limit);
// Only rows with at least one skip, one per recording as in top_recordings.
std::vector<TrackStatsRow> get_most_skipped(StatsDatabase& db, std::uint32_t limit);
// Rating at least `min_rating`, best rated first, then most played.
std::vector<TrackStatsRow> tracks_with_min_rating(StatsDatabase& db, std::uint8_t min_rating, std::uint32_t limit);

// Grouped by the exact artist text (letter case counts); NULL and empty artists left out.
std::vector<ArtistStats> get_top_artists(StatsDatabase& db, std::uint32_t limit);
// Grouped by the exact album title alone: one album may span artists.
std::vector<AlbumStats> get_top_albums(StatsDatabase& db, std::uint32_t limit);
// The rows of the two above handed to `visit` one at a time as they are read rather than
// all held: under the store lock, so `visit` must not call into the store. A row that does
// not read throws as above, after the rows before it were visited.
void for_each_top_artist(StatsDatabase& db, std::uint32_t limit, const std::function<void(ArtistStats&)>& visit);
void for_each_top_album(StatsDatabase& db, std::uint32_t limit, const std::function<void(AlbumStats&)>& visit);
std::vector<GenreStats> get_genre_stats(StatsDatabase& db, std::uint32_t limit);
// Years above 0, newest first.
std::vector<YearStats> get_year_stats(StatsDatabase& db);
std::vector<QualityStats> get_quality_stats(StatsDatabase& db);

// The batch counters as the front end reads them: path -> [plays, rating, seconds, skips,
// completions, seeks forward, seeks backward] (a non-finite time as null).
json batch_stats_json(const std::map<std::string, BatchCounters>& counters);

}  // namespace mavelin::stats
