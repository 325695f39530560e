#include "stats/query_indexes.hpp"

#include "core/log.hpp"

namespace mavelin::stats {

namespace {

constexpr const char* kQueryIndexes[] = {
    // get_listening_heatmap groups by both.
    "CREATE INDEX IF NOT EXISTS idx_sessions_weekday_hour ON play_sessions(play_weekday, play_hour)",
    // The windowed top lists count per path within a time window without touching the table.
    "CREATE INDEX IF NOT EXISTS idx_sessions_path_window ON play_sessions(path, started_at, played_duration)",
    // Play days in order, covering what the daily, monthly, streak and short-window queries
    // read, so none of them touches the table.
    "DROP INDEX IF EXISTS idx_sessions_play_date",
    "CREATE INDEX IF NOT EXISTS idx_sessions_day_cover ON play_sessions(DATE(started_at), started_at, path, played_duration)",
    // Discovery counts by first play; the most skipped track and list.
    "CREATE INDEX IF NOT EXISTS idx_track_stats_first_played ON track_stats(first_played)",
    "CREATE INDEX IF NOT EXISTS idx_track_stats_skip_count ON track_stats(skip_count DESC)",
    // The artist and album rankings (and the kept totals of one artist or album, recomputed
    // on every change of its rows) read their groups in order from these alone, with no
    // sorting and no pass over the wide rows.
    "CREATE INDEX IF NOT EXISTS idx_track_stats_artist_cover ON track_stats(artist, play_count, total_play_time, complete_count, first_played, last_played, path)",
    "CREATE INDEX IF NOT EXISTS idx_track_stats_album_cover ON track_stats(album, artist, play_count, total_play_time, first_played, last_played, path)",
    // The recent artist ranking of a long window reads every track's artist in the
    // case-blind order of the paths.
    "DROP INDEX IF EXISTS idx_track_stats_named_artist",
    "CREATE INDEX IF NOT EXISTS idx_track_stats_nocase_artist ON track_stats(path COLLATE NOCASE, artist)",
};

}  // namespace

void ensure_query_indexes(Connection& conn) noexcept {
    for (const char* sql : kQueryIndexes) {
        try {
            conn.exec(sql);
        } catch (const std::exception& e) {
            log::error("[stats] query index not created: {}", e.what());
        }
    }
}

}  // namespace mavelin::stats
