#pragma once
// The generated statistics store the statistics benchmarks share: 100k tracks and a chosen
// number of play sessions spread over the ten years before the generation.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/time.hpp"
#include "stats/query_indexes.hpp"
#include "stats/stats_database.hpp"

namespace mavelin::bench {

namespace fs = std::filesystem;
using namespace mavelin::stats;

inline constexpr int kTracks = 100000;

inline fs::path bench_store_dir(const char* name, int sessions) {
    return fs::temp_directory_path() / name / fmt::format("v2-s{}", sessions);
}

// A text as an SQL string literal.
inline std::string sql_text(std::string_view s) {
    std::string out = "'";
    for (char ch : s) out += ch == '\'' ? std::string("''") : std::string(1, ch);
    return out + "'";
}

// The path of track `i` of the generated stores, below `root`.
inline std::string generated_track_path(const std::string& root, int i) {
    return fmt::format("{}/a{}/t{}.mp3", root, i % 5000, i);
}

// Plays spread evenly over the ten years before the generation, on tracks chosen by a
// multiplicative hash; every 17th play is still open (played 0 s); one track in 50 has a
// twin with the same artist and title under another path; half the rated tracks carry the
// time of their rating. The tracks are "<root>/a<i % 5000>/t<i>.mp3".
inline void generate_stats_store(const fs::path& dir, int sessions, const std::string& root = "/music") {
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
            "SELECT {3} || (i % 5000) || '/t' || i || '.mp3', 'Title ' || (CASE WHEN i % 50 = 1 THEN i - 1 "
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
            "SELECT {3} || (((i * 2654435761) % {0}) % 5000) || '/t' || ((i * 2654435761) % {0}) || '.mp3', "
            "strftime('%Y-%m-%dT%H:%M:%S+00:00', t, 'unixepoch'), NULL, CASE WHEN i % 17 = 0 THEN 0.0 ELSE 180.0 END, "
            "i % 5 = 0, i % 3 = 0, CAST(strftime('%H', t, 'unixepoch') AS INTEGER), "
            "(CAST(strftime('%w', t, 'unixepoch') AS INTEGER) + 6) % 7 FROM plays;"
            "COMMIT;",
            kTracks, sessions, now, sql_text(root + "/a")));
    });
}

// The two tables as an earlier version wrote them (its columns only: no later column,
// index, trigger or summary of ours), 100k tracks and 1M finished sessions, filled with
// plain SQL: the state of a user upgrading with years of history, whose first start builds
// everything else. The sessions lie a minute apart (two years, 100 artists), or, with
// `ten_years`, spread over the ten years before the generation on the tracks of 5,000
// artists.
inline fs::path earlier_version_store(bool ten_years) {
    constexpr int kSessions = 1000000;
    const auto dir = fs::temp_directory_path() / "mavelin-bench-start" /
                     fmt::format("legacy-t{}-s{}{}", kTracks, kSessions, ten_years ? "-y10" : "");
    if (fs::exists(dir / "stats.db")) return dir;
    fs::create_directories(dir);
    const auto part = dir / "stats.db.part";
    fs::remove(part);
    {
        const int artists = ten_years ? 5000 : 100;
        const int spacing = ten_years ? 315360000 / kSessions : 60;
        auto c = sqlite::Connection::open(part.string(), {.pragmas = false});
        c.exec(fmt::format(
            "CREATE TABLE track_stats (path TEXT PRIMARY KEY, title TEXT, artist TEXT, album TEXT, "
            "play_count INTEGER DEFAULT 0, skip_count INTEGER DEFAULT 0, complete_count INTEGER DEFAULT 0, "
            "total_play_time REAL DEFAULT 0.0, duration REAL DEFAULT 0.0, first_played TEXT, last_played TEXT, "
            "rating INTEGER DEFAULT 0);"
            "CREATE TABLE play_sessions (id INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT NOT NULL, "
            "started_at TEXT NOT NULL, ended_at TEXT, played_duration REAL DEFAULT 0.0, was_skipped INTEGER DEFAULT 0, "
            "was_completed INTEGER DEFAULT 0, play_hour INTEGER, play_weekday INTEGER, source TEXT, volume REAL, "
            "eq_preset TEXT, FOREIGN KEY (path) REFERENCES track_stats(path));"
            "BEGIN;"
            "WITH RECURSIVE seq(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM seq WHERE i + 1 < {0}) "
            "INSERT INTO track_stats (path, title, artist, album, play_count, duration, first_played, last_played, "
            "rating) SELECT '/music/a' || (i % {2}) || '/t' || i || '.mp3', 'T' || i, 'A' || (i % {2}), "
            "'L' || (i % 1000), 10, 200, '2024-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00', i % 6 FROM seq;"
            "WITH RECURSIVE seq(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM seq WHERE i + 1 < {1}) "
            "INSERT INTO play_sessions (path, started_at, ended_at, played_duration, was_skipped, was_completed, "
            "play_hour, play_weekday) SELECT '/music/a' || ((i % {0}) % {2}) || '/t' || (i % {0}) || '.mp3', "
            "strftime('%Y-%m-%dT%H:%M:%S+00:00', {4} + i * {3}, 'unixepoch'), "
            "strftime('%Y-%m-%dT%H:%M:%S+00:00', {4} + i * {3} + 180, 'unixepoch'), 180.0, i % 5 = 0, "
            "i % 3 = 0, CAST(strftime('%H', {4} + i * {3}, 'unixepoch') AS INTEGER), "
            "(CAST(strftime('%w', {4} + i * {3}, 'unixepoch') AS INTEGER) + 6) % 7 FROM seq;"
            "COMMIT;",
            kTracks, kSessions, artists, spacing, ten_years ? unix_seconds(now_utc()) - 315360000 : 1704067200));
    }
    fs::rename(part, dir / "stats.db");
    return dir;
}

// A store of the plays above that also knows the sound and the catalogue of its tracks:
// a feature row per track (12 chroma and 13 MFCC values, every other column filled) around
// one of 300 centres picked by album, as tracks of one album sound alike; `events`
// playback events, one in four a volume change (up and down in turn, so most tracks turn
// up above the predictor's three changes); and genre, year and quality summary rows.
inline constexpr int kSoundCentres = 300;

inline void add_sound_and_catalogue(const fs::path& dir, int events, const std::string& root = "/music") {
    auto holder = open_stats_db(dir, {.start_maintenance = false});
    holder->locked([&](sqlite::Connection& c) {
        c.exec("BEGIN");
        std::mt19937 rng(24);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        // bpm, rms, zcr, centroid, rolloff, flatness, chroma (12), mfcc (13)
        constexpr std::array<double, 6> lo{60, 0.02, 0.01, 500, 1000, 0.0}, span{140, 0.33, 0.2, 3500, 8000, 0.5};
        std::vector<std::array<double, 31>> centres(kSoundCentres);
        for (auto& ctr : centres) {
            for (std::size_t d = 0; d < 6; ++d) ctr[d] = lo[d] + span[d] * u(rng);
            for (std::size_t d = 6; d < 18; ++d) ctr[d] = u(rng);
            for (std::size_t d = 18; d < 31; ++d) ctr[d] = 4 * u(rng) - 2;
        }
        std::normal_distribution<double> noise(0.0, 0.04);
        auto st = c.prepare(
            "INSERT INTO track_features (path, extracted_at, duration_analyzed, bpm, rms, zcr, centroid, rolloff, "
            "flatness, chroma, mfcc, key_mode, mood_label) VALUES (?1, '2026-01-01T00:00:00+00:00', 60, ?2, ?3, ?4, "
            "?5, ?6, ?7, ?8, ?9, ?10, ?11)");
        constexpr const char* kMoods[] = {"calm", "energetic", "dark", "happy"};
        for (int i = 0; i < kTracks; ++i) {
            const auto& ctr = centres[static_cast<std::size_t>((i % 20000) % kSoundCentres)];
            std::array<double, 31> v{};
            for (std::size_t d = 0; d < 6; ++d) v[d] = std::max(0.0, ctr[d] + span[d] * noise(rng));
            for (std::size_t d = 6; d < 18; ++d) v[d] = std::max(0.0, ctr[d] + noise(rng));
            for (std::size_t d = 18; d < 31; ++d) v[d] = ctr[d] + 4 * noise(rng);
            std::string chroma = "[", mfcc = "[";
            for (std::size_t d = 6; d < 18; ++d) chroma += fmt::format("{}{:.4f}", d > 6 ? ", " : "", v[d]);
            for (std::size_t d = 18; d < 31; ++d) mfcc += fmt::format("{}{:.4f}", d > 18 ? ", " : "", v[d]);
            st.bind_all(generated_track_path(root, i), v[0], v[1], v[2], v[3], v[4], v[5],
                        chroma + "]", mfcc + "]", i % 2 == 0 ? "minor" : "major", kMoods[i % 4]);
            st.run();
            st.reset();
        }
        c.exec(fmt::format(
            "WITH RECURSIVE seq(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM seq WHERE i + 1 < {1}) "
            "INSERT INTO playback_events (path, event_type, event_time, track_position, value_before, value_after) "
            "SELECT {2} || (((i * 40503) % {0}) % 5000) || '/t' || ((i * 40503) % {0}) || '.mp3', "
            "CASE i % 4 WHEN 0 THEN 'volume_change' WHEN 1 THEN 'seek' WHEN 2 THEN 'pause' ELSE 'resume' END, "
            "strftime('%Y-%m-%dT%H:%M:%S+00:00', 1700000000 + i * 30, 'unixepoch'), (i % 200) * 1.0, "
            "CASE WHEN i % 4 = 0 THEN 0.5 END, CASE WHEN i % 4 = 0 THEN 0.5 + ((i / 4) % 3 - 1) * 0.1 END FROM seq;",
            kTracks, events, sql_text(root + "/a")));
        c.exec(
            "WITH RECURSIVE g(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM g WHERE k < 39) "
            "INSERT INTO genre_stats (genre, track_count, total_plays, total_play_time, first_played, last_played) "
            "SELECT 'Genre ' || k, 2500, 120000 - k * 2000, (120000 - k * 2000) * 180.0, "
            "'2016-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00' FROM g;"
            "WITH RECURSIVE y(k) AS (SELECT 1960 UNION ALL SELECT k + 1 FROM y WHERE k < 2025) "
            "INSERT INTO year_stats (year, track_count, total_plays, total_play_time) "
            "SELECT k, 1500, 10000 + k % 37 * 300, (10000 + k % 37 * 300) * 180.0 FROM y;"
            "INSERT INTO quality_stats (bitrate_range, play_count, total_play_time) VALUES "
            "('<128', 50000, 9000000.0), ('128-191', 150000, 27000000.0), ('192-255', 200000, 36000000.0), "
            "('256-319', 300000, 54000000.0), ('320+', 300000, 54000000.0);");
        c.exec("COMMIT");
    });
}

// The generated store with sound and catalogue (1M events) in the folder shared by the
// benchmarks that read all of it; generated on first use. Its tracks are files that are
// there (empty ones, in a folder beside the stores): what the recommendations offer leaves
// out a track whose file is gone, and on paths of no file every list of them came out
// empty, their cost unmeasured.
inline fs::path analysed_store(int sessions) {
    const auto top = fs::temp_directory_path() / "mavelin-bench-analysed-store";
    const auto root = top / "music";
    if (!fs::exists(root / "complete")) {
        for (int i = 0; i < kTracks; ++i) {
            const fs::path file = generated_track_path(root.string(), i);
            if (i < 5000) fs::create_directories(file.parent_path());
            std::ofstream{file};
        }
        std::ofstream(root / "complete") << "1";
    }
    const auto dir = top / fmt::format("v3-s{}", sessions);
    if (!fs::exists(dir / "stats.db")) {
        generate_stats_store(dir, sessions, root.string());
        add_sound_and_catalogue(dir, 1000000, root.string());
    }
    return dir;
}

// A fresh copy's pages are still on their way to the disk, and the first checkpoint of the
// store would wait for every one of them: a user's store was written long before.
inline void copy_settled(const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to);
    const int fd = ::open(to.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// The ten-year store of earlier_version_store as the desktop program leaves it once its
// background build has committed every index and summary: what the interactive calls read
// from then on. Made once, beside the earlier version's file.
inline fs::path ten_year_store_after_build() {
    const auto from = earlier_version_store(true);
    const auto dir = from.parent_path() / (from.filename().string() + "-built");
    if (fs::exists(dir / "built")) return dir;
    fs::remove_all(dir);
    fs::create_directories(dir);
    copy_settled(from / "stats.db", dir / "stats.db");
    {
        auto db = create_stats_database(
            dir, {.start_maintenance = false, .build_query_structures = false, .defer_to_background = true});
        QueryStructureBuild::start(stats_db_file(dir), db)->wait();
    }
    std::ofstream(dir / "built") << "1";
    return dir;
}

// The median of a benchmark's iterations, each of which ran ours beside its reference.
inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Steps every row of `st`, reading each column as a caller would (text or number): what a
// bare run of a statement costs.
inline double step_all(sqlite::Statement& st) {
    double sink = 0;
    while (st.step()) {
        for (int i = 0; i < st.column_count(); ++i) {
            if (st.type(i) == sqlite::ColumnType::Text)
                sink += static_cast<double>(st.text_view(i).size());
            else if (!st.is_null(i))
                sink += st.f64(i);
        }
    }
    return sink;
}

}  // namespace mavelin::bench
