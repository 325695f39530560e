#pragma once
// The generated statistics store the statistics benchmarks share: 100k tracks and a chosen
// number of play sessions spread over the ten years before the generation.
#include <filesystem>

#include <fmt/format.h>

#include "core/time.hpp"
#include "stats/stats_database.hpp"

namespace mavelin::bench {

namespace fs = std::filesystem;
using namespace mavelin::stats;

inline constexpr int kTracks = 100000;

inline fs::path bench_store_dir(const char* name, int sessions) {
    return fs::temp_directory_path() / name / fmt::format("v2-s{}", sessions);
}

// Plays spread evenly over the ten years before the generation, on tracks chosen by a
// multiplicative hash; every 17th play is still open (played 0 s); one track in 50 has a
// twin with the same artist and title under another path; half the rated tracks carry the
// time of their rating.
inline void generate_stats_store(const fs::path& dir, int sessions) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto holder = open_stats_db(dir, {.start_maintenance = false});
    const auto now = unix_seconds(now_utc());
    holder->locked([&](sqlite::Connection& c) {
        c.exec(fmt::format(
            "BEGIN;"
            "WITH RECURSIVE seq(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM seq WHERE i + 1 < {0}) "
            "INSERT INTO track_stats (path, title, artist, album, play_count, skip_count, complete_count, "
            "total_play_time, duration, first_played, last_played, rating, audio_hash, rating_updated_at) "
            "SELECT '/music/a' || (i % 5000) || '/t' || i || '.mp3', 'Title ' || (CASE WHEN i % 50 = 1 THEN i - 1 "
            "ELSE i END), 'Artist ' || ((CASE WHEN i % 50 = 1 THEN i - 1 ELSE i END) % 5000), 'Album ' || (i % 20000), i % 97, i % 7, i % 11, (i % 97) * 180.0, "
            "200.0, strftime('%Y-%m-%dT%H:%M:%S+00:00', {2} - (i % 3650) * 86400, 'unixepoch'), "
            "strftime('%Y-%m-%dT%H:%M:%S+00:00', {2} - (i % 365) * 86400, 'unixepoch'), i % 6, "
            "CASE WHEN i % 3 = 0 THEN printf('%016x_%d', i, 4000000 + i) END, "
            "CASE WHEN i % 6 > 0 AND i % 4 < 2 THEN strftime('%Y-%m-%dT%H:%M:%S+00:00', {2} - (i % 730) * 43200, "
            "'unixepoch') END FROM seq;"
            "WITH RECURSIVE seq(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM seq WHERE i + 1 < {1}), "
            "plays(i, t) AS (SELECT i, {2} - CAST(i AS INTEGER) * (315360000 / {1}) - (i * 7919) % 600 FROM seq) "
            "INSERT INTO play_sessions (path, started_at, ended_at, played_duration, was_skipped, was_completed, "
            "play_hour, play_weekday) "
            "SELECT '/music/a' || (((i * 2654435761) % {0}) % 5000) || '/t' || ((i * 2654435761) % {0}) || '.mp3', "
            "strftime('%Y-%m-%dT%H:%M:%S+00:00', t, 'unixepoch'), NULL, CASE WHEN i % 17 = 0 THEN 0.0 ELSE 180.0 END, "
            "i % 5 = 0, i % 3 = 0, CAST(strftime('%H', t, 'unixepoch') AS INTEGER), "
            "(CAST(strftime('%w', t, 'unixepoch') AS INTEGER) + 6) % 7 FROM plays;"
            "COMMIT;",
            kTracks, sessions, now));
    });
}

}  // namespace mavelin::bench
