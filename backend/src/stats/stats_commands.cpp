// The statistics store's commands: play recording from the front end, the per-track
// figures, the rankings, the time distributions and the browser's upkeep views. Each body runs its store operations and words their failure with
// its own prefix; the operations' texts follow unchanged.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "ipc/app_handle.hpp"
#include "ipc/command_registry.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "stats/duplicate_finder.hpp"
#include "stats/maintenance.hpp"
#include "stats/metadata_changes.hpp"
#include "stats/path_rewrite.hpp"
#include "stats/play_recording.hpp"
#include "stats/played_duration.hpp"
#include "stats/ratings_tags.hpp"
#include "stats/recent_plays.hpp"
#include "stats/stats_database.hpp"
#include "stats/time_stats.hpp"
#include "stats/top_lists.hpp"
#include "stats/track_resolution.hpp"

namespace mavelin::stats::commands {


// ------------------------------------------------------------------ play recording

/// Opens a play session once playback has begun: makes sure the track has its statistics
/// row (a failure there is not answered), then records the start. A duration of 0 means
/// "unknown" and never replaces a known length.
[[mavelin::command]]
auto record_play_start_full(StoredPathArgument path, std::optional<std::string> title, std::optional<std::string> artist,
                            std::optional<std::string> album, double duration, std::optional<std::string> genre,
                            std::optional<std::int32_t> year, std::optional<std::int32_t> bitrate,
                            std::optional<std::int32_t> sample_rate, std::optional<std::string> album_artist,
                            std::optional<bool> shuffle_mode, std::optional<std::string> repeat_mode,
                            std::optional<std::string> playlist_name, std::optional<std::int32_t> track_position,
                            std::optional<std::int32_t> channels, std::optional<std::string> file_format,
                            StatsDatabase& db) -> Result<void> {
    try {
        ensure_track_row(db, path, duration > 0 ? std::optional<double>(duration) : std::nullopt);
    } catch (const mavelin::Error&) {
    }
    PlayStart p{.path = std::move(path),
                .title = std::move(title),
                .artist = std::move(artist),
                .album = std::move(album),
                .duration = duration,
                .genre = std::move(genre),
                .year = year,
                .bitrate = bitrate,
                .sample_rate = sample_rate,
                .album_artist = std::move(album_artist),
                .shuffle_mode = shuffle_mode,
                .repeat_mode = std::move(repeat_mode),
                .playlist_name = std::move(playlist_name),
                .track_position = track_position,
                .channels = channels,
                .file_format = std::move(file_format)};
    return worded("Failed to record play start: ", [&] { start_play_session(db, p); });
}
MAVELIN_REGISTER_COMMAND(record_play_start_full, "path", "title", "artist", "album", "duration", "genre", "year",
                         "bitrate", "sampleRate", "albumArtist", "shuffleMode", "repeatMode", "playlistName",
                         "trackPosition", "channels", "fileFormat", "statsDb");

/// Closes the newest open session of the track and adds the play to its counters. The
/// seconds heard are clamped first (negative, not finite, or far beyond the length). An end
/// whose start was never recorded counts nothing and fails.
[[mavelin::command]]
auto record_play_end(StoredPathArgument path, double played_duration, double total_duration, bool was_skipped,
                     std::optional<bool> naturally_ended, StatsDatabase& db) -> Result<void> {
    // A track purged while it played has no start left to close: a row made for it now
    // would bring the deleted track back into the statistics, without a play to count.
    try {
        if (play_is_open(db, path))
            ensure_track_row(db, path, total_duration > 0 ? std::optional<double>(total_duration) : std::nullopt);
    } catch (const mavelin::Error&) {
    }
    const double played = clamp_played_duration(played_duration, total_duration);
    return worded("Failed to record play end: ", [&] {
        finish_play(db, path, played, total_duration, was_skipped, naturally_ended.value_or(false));
    });
}
MAVELIN_REGISTER_COMMAND(record_play_end, "path", "playedDuration", "totalDuration", "wasSkipped", "naturallyEnded",
                         "statsDb");

/// Rates a track (stored as at most 5); the track's row must exist first.
[[mavelin::command]]
auto set_track_rating(StoredPathArgument path, std::uint8_t rating, StatsDatabase& db) -> Result<void> {
    try {
        ensure_track_row(db, path);
    } catch (const mavelin::Error& e) {
        return fail(std::string("Failed to ensure track stats: ") + e.what());
    }
    return worded("Failed to set rating: ", [&] { set_rating(db, path, rating); });
}
MAVELIN_REGISTER_COMMAND(set_track_rating, "path", "rating", "statsDb");

/// Stores one playback event (pause, seek, volume change, …).
[[mavelin::command]]
auto record_playback_event(StoredPathArgument path, std::string event_type, double track_position,
                           std::optional<double> value_before, std::optional<double> value_after, StatsDatabase& db)
    -> Result<void> {
    return worded("Failed to record event: ", [&] {
        insert_playback_event(db, path, event_type, track_position, value_before, value_after);
    });
}
MAVELIN_REGISTER_COMMAND(record_playback_event, "path", "eventType", "trackPosition", "valueBefore", "valueAfter",
                         "statsDb");

// ------------------------------------------------------------------ per-track figures

/// The track's place among played tracks as [rank, total], or null when it was never played.
[[mavelin::command]]
auto get_track_rank(StoredPathArgument path, StatsDatabase& db) -> Result<json> {
    return worded("Failed to get track rank: ", [&] {
        auto r = track_rank(db, path);
        return r ? json::array({r->first, r->second}) : json(nullptr);
    });
}
MAVELIN_REGISTER_COMMAND(get_track_rank, "path", "statsDb");

/// The statistics row of one track, or null.
[[mavelin::command]]
auto get_track_stats(StoredPathArgument path, StatsDatabase& db) -> Result<std::optional<TrackStatsRow>> {
    return worded("Failed to get track stats: ", [&] { return track_stats_for_path(db, path); });
}
MAVELIN_REGISTER_COMMAND(get_track_stats, "path", "statsDb");

/// Counters of many tracks: path -> [plays, rating, seconds, skips, completions, seeks
/// forward, seeks backward]; paths without statistics are absent.
[[mavelin::command]]
auto get_track_stats_batch(std::vector<StoredPathArgument> paths, StatsDatabase& db) -> Result<json> {
    return worded("Failed to load batch stats: ", [&] { return batch_stats_json(track_stats_for_paths(db, path_texts(std::move(paths)))); });
}
MAVELIN_REGISTER_COMMAND(get_track_stats_batch, "paths", "statsDb");

// ------------------------------------------------------------------ rankings

/// Artists by plays.
[[mavelin::command]]
auto get_top_artists(std::uint32_t limit, StatsDatabase& db) -> Result<std::vector<ArtistStats>> {
    return worded("Failed to get top artists: ", [&] { return stats::get_top_artists(db, limit); });
}
MAVELIN_REGISTER_COMMAND(get_top_artists, "limit", "statsDb");

/// Albums by plays.
[[mavelin::command]]
auto get_top_albums(std::uint32_t limit, StatsDatabase& db) -> Result<std::vector<AlbumStats>> {
    return worded("Failed to get top albums: ", [&] { return stats::get_top_albums(db, limit); });
}
MAVELIN_REGISTER_COMMAND(get_top_albums, "limit", "statsDb");

/// Genres by plays.
[[mavelin::command]]
auto get_genre_stats(std::uint32_t limit, StatsDatabase& db) -> Result<std::vector<GenreStats>> {
    return worded("Failed to get genre stats: ", [&] { return stats::get_genre_stats(db, limit); });
}
MAVELIN_REGISTER_COMMAND(get_genre_stats, "limit", "statsDb");

/// Release years, newest first.
[[mavelin::command]]
auto get_year_stats(StatsDatabase& db) -> Result<std::vector<YearStats>> {
    return worded("Failed to get year stats: ", [&] { return stats::get_year_stats(db); });
}
MAVELIN_REGISTER_COMMAND(get_year_stats, "statsDb");

/// Plays per audio-quality class.
[[mavelin::command]]
auto get_quality_stats(StatsDatabase& db) -> Result<std::vector<QualityStats>> {
    return worded("Failed to get quality stats: ", [&] { return stats::get_quality_stats(db); });
}
MAVELIN_REGISTER_COMMAND(get_quality_stats, "statsDb");

/// Tracks by skips (only skipped ones), a song kept in two folders once.
[[mavelin::command]]
auto get_most_skipped(std::uint32_t limit, StatsDatabase& db) -> Result<std::vector<TrackStatsRow>> {
    return worded("Failed to get most skipped: ", [&] { return stats::get_most_skipped(db, limit); });
}
MAVELIN_REGISTER_COMMAND(get_most_skipped, "limit", "statsDb");

/// Tracks by ended plays within the last `days` days (UTC).
[[mavelin::command]]
auto get_top_tracks_last_n_days(std::uint32_t days, std::uint32_t limit, StatsDatabase& db)
    -> Result<std::vector<TrackStatsRow>> {
    return worded("Failed to get recent top tracks: ",
                  [&] { return stats::get_top_tracks_last_n_days(db, days, limit); });
}
MAVELIN_REGISTER_COMMAND(get_top_tracks_last_n_days, "days", "limit", "statsDb");

/// Artists by ended plays within the last `days` days (UTC), letter case ignored.
[[mavelin::command]]
auto get_top_artists_last_n_days(std::uint32_t days, std::uint32_t limit, StatsDatabase& db)
    -> Result<std::vector<ArtistPlays>> {
    return worded("DB: ", [&] { return top_artists_since(db, days, limit); });
}
MAVELIN_REGISTER_COMMAND(get_top_artists_last_n_days, "days", "limit", "statsDb");

// ------------------------------------------------------------------ time statistics

/// Totals over the whole store.
[[mavelin::command]]
auto get_global_stats(StatsDatabase& db) -> Result<GlobalStats> {
    return worded("Failed to get global stats: ", [&] { return stats::get_global_stats(db); });
}
MAVELIN_REGISTER_COMMAND(get_global_stats, "statsDb");

/// 24 counts, index = UTC hour.
[[mavelin::command]]
auto get_hourly_stats(StatsDatabase& db) -> Result<HourCounts> {
    return worded("Failed to get hourly stats: ", [&] { return stats::get_hourly_stats(db); });
}
MAVELIN_REGISTER_COMMAND(get_hourly_stats, "statsDb");

/// 7 counts, index = UTC weekday, 0 = Monday.
[[mavelin::command]]
auto get_weekday_stats(StatsDatabase& db) -> Result<WeekdayCounts> {
    return worded("Failed to get weekday stats: ", [&] { return stats::get_weekday_stats(db); });
}
MAVELIN_REGISTER_COMMAND(get_weekday_stats, "statsDb");

/// 7 rows (weekday) of 24 counts (hour).
[[mavelin::command]]
auto get_listening_heatmap(StatsDatabase& db) -> Result<Heatmap> {
    return worded("Failed to get listening heatmap: ", [&] { return stats::get_listening_heatmap(db); });
}
MAVELIN_REGISTER_COMMAND(get_listening_heatmap, "statsDb");

/// Plays of each of the last `days` UTC days (1 to 365), oldest first, today last.
[[mavelin::command]]
auto get_daily_play_counts(std::int32_t days, StatsDatabase& db) -> Result<std::vector<std::uint32_t>> {
    const std::int32_t n = days < 1 ? 1 : (days > 365 ? 365 : days);
    return worded("Failed to get daily play counts: ", [&] { return stats::get_daily_play_counts(db, n); });
}
MAVELIN_REGISTER_COMMAND(get_daily_play_counts, "days", "statsDb");

/// Plays by period: morning 6-11, afternoon 12-17, evening 18-21, night 22-5 (UTC).
[[mavelin::command]]
auto get_time_of_day_stats(StatsDatabase& db) -> Result<DayPeriods> {
    return worded("Failed to get time of day stats: ", [&] { return stats::get_time_of_day_stats(db); });
}
MAVELIN_REGISTER_COMMAND(get_time_of_day_stats, "statsDb");

/// New tracks against replays, this week and this month.
[[mavelin::command]]
auto get_discovery_stats(StatsDatabase& db) -> Result<DiscoveryStats> {
    return worded("Failed to get discovery stats: ", [&] { return stats::get_discovery_stats(db); });
}
MAVELIN_REGISTER_COMMAND(get_discovery_stats, "statsDb");

// ------------------------------------------------------------------ upkeep

/// Groups of rows with the same artist and title under different paths (at most 200).
[[mavelin::command]]
auto find_duplicate_tracks(StatsDatabase& db) -> Result<std::vector<DuplicateGroup>> {
    return worded("Duplicate scan failed: ", [&] { return stats::find_duplicate_tracks(db, 200); });
}
MAVELIN_REGISTER_COMMAND(find_duplicate_tracks, "statsDb");

/// Removes the statistics of each path in turn; stops at the first failing path (the ones
/// before it stay purged).
[[mavelin::command]]
auto purge_tracks(std::vector<StoredPathArgument> paths, StatsDatabase& db) -> Result<json> {
    json out = json::array();
    for (const auto& path : paths) {
        try {
            auto r = purge_paths(db, path);
            out.push_back(json{{"paths", r.paths}, {"rows", r.deleted}});
        } catch (const mavelin::Error& e) {
            return fail("Purge failed for " + path + ": " + e.what());
        }
    }
    return out;
}
MAVELIN_REGISTER_COMMAND(purge_tracks, "paths", "statsDb");

/// The newest metadata changes, undone ones included.
[[mavelin::command]]
auto get_recent_metadata_changes(std::uint32_t limit, StatsDatabase& db) -> Result<std::vector<MetadataChange>> {
    return worded("DB: ", [&] { return stats::get_recent_metadata_changes(db, limit); });
}
MAVELIN_REGISTER_COMMAND(get_recent_metadata_changes, "limit", "statsDb");

}  // namespace mavelin::stats::commands
