// The query indexes and summaries built in the background: until they are committed every
// query reads without them and gives the very answer it gives with them; a build that waits
// for the file's write lock holds up no reader; stopping it leaves nothing half-built.
#include <algorithm>
#include <filesystem>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "stats/play_fixture.hpp"
#include "stats/play_recording.hpp"
#include "stats/play_totals.hpp"
#include "stats/play_summaries.hpp"
#include "stats/query_indexes.hpp"
#include "stats/recent_plays.hpp"
#include "stats/stats_schema.hpp"
#include "stats/time_stats.hpp"
#include "stats/top_lists.hpp"

namespace mavelin::stats {
namespace {

using mavelin::test::TempDir;
using namespace mavelin::stats::test;

const Timestamp kNow = utc("2026-03-10T12:00:00+00:00");

// With `deferred`, as the desktop program opens: the schema's indexes of the sessions and
// the tracks are left to the background build too.
std::shared_ptr<StatsDatabase> open_bare(const TempDir& dir, bool deferred = false) {
    return create_stats_database(
        dir.path(), {.start_maintenance = false, .build_query_structures = false, .defer_to_background = deferred});
}

void fill(StatsDatabase& db) {
    const char* artists[] = {"Alpha", "beta", "Gamma", ""};
    for (int t = 0; t < 24; ++t) {
        const std::string path = "/music/" + std::string(t % 2 ? "A" : "a") + "/track" + std::to_string(t) + ".flac";
        add_track(db, path, t % 7, t % 6, ", artist, album, first_played, skip_count",
                  ", " + sqlite::quote_literal(artists[t % 4]) + ", 'Album " + std::to_string(t % 3) +
                      "', '2025-0" + std::to_string(1 + t % 9) + "-01T10:00:00+00:00', " + std::to_string(t % 5));
        for (int p = 0; p < t % 7; ++p)
            add_play(db, path,
                     "2026-0" + std::to_string(1 + (t + p) % 3) + "-" + std::to_string(10 + p) + "T" +
                         std::to_string(10 + t % 10) + ":15:00+00:00",
                     p == 0 ? 0.0 : 60.0 * p);
    }
    // Hours and weekdays as other hands stored them: missing, out of range, and two plays
    // that start at the same time.
    exec(db, "INSERT INTO play_sessions (path, started_at, played_duration, play_hour, play_weekday) VALUES "
             "('/music/a/track0.flac', '2026-03-01T09:00:00+00:00', 30, NULL, 2), "
             "('/music/A/track3.flac', '2026-03-01T09:00:00+00:00', 30, 7, NULL), "
             "('/music/A/track1.flac', '2026-03-02T23:00:00+00:00', 30, 25, 3), "
             "('/music/A/track1.flac', '2026-03-02T23:30:00+00:00', 30, -1, 9), "
             "('/music/a/track2.flac', '2026-03-03T04:00:00+00:00', 30, 4, -2), "
             "('/music/a/track4.flac', '2026-03-03T04:00:00+00:00', 30, NULL, NULL)");
}

// The windowed lists order by their counts alone, so the order among equal counts is the
// plan's: compare them in a fixed order of ties, every row included.
json ties_in_order(json rows, const char* count, const char* name) {
    std::stable_sort(rows.begin(), rows.end(), [&](const json& a, const json& b) {
        if (a[count] != b[count]) return a[count] > b[count];
        return a[name] < b[name];
    });
    return rows;
}

// What the commands that lean on the indexes and summaries answer, as one document.
json answers(StatsDatabase& db) {
    json out;
    out["heatmap"] = get_listening_heatmap(db);
    out["hourly"] = get_hourly_stats(db);
    out["weekday"] = get_weekday_stats(db);
    out["periods"] = get_time_of_day_stats(db);
    out["daily"] = get_daily_play_counts(db, 90, kNow);
    out["discovery"] = get_discovery_stats(db, kNow);
    out["monthly"] = monthly_listening(db, 6, kNow);
    out["streaks"] = listening_streaks(db, kNow);
    out["artists"] = get_top_artists(db, 10);
    out["albums"] = get_top_albums(db, 10);
    out["skipped"] = get_most_skipped(db, 5);
    out["recent_plays"] = recent_plays(db, 200, 0);
    out["recent_page"] = recent_plays(db, 3, 4);
    out["rated"] = tracks_with_min_rating(db, 1, 10);
    for (std::uint32_t days : {7u, 30u, 365u}) {
        out["recent_tracks"][std::to_string(days)] =
            ties_in_order(get_top_tracks_last_n_days(db, days, 100, kNow), "play_count", "path");
        out["recent_artists"][std::to_string(days)] =
            ties_in_order(top_artists_since(db, days, 100, kNow), "plays", "artist");
    }
    return out;
}

std::int64_t index_count(StatsDatabase& db) {
    return count(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND (name LIKE 'idx_%cover' OR name IN "
                 "('idx_track_stats_artist_key', 'idx_track_stats_album_key'))");
}

std::int64_t large_table_index_count(StatsDatabase& db) {
    return count(db,
                 "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN ('idx_sessions_started', "
                 "'idx_play_count', 'idx_track_stats_fp', 'idx_audio_hash')");
}

class QueryStructuresOpened : public ::testing::TestWithParam<bool> {};

TEST_P(QueryStructuresOpened, AnswersAreTheSameBeforeAndAfterTheBackgroundBuild) {
    const bool deferred = GetParam();
    TempDir dir;
    auto db = open_bare(dir, deferred);
    EXPECT_EQ(large_table_index_count(*db), deferred ? 0 : 4);
    fill(*db);
    const bool summaries_before = db->locked([](Connection& c) { return play_summaries_ready(c); });
    EXPECT_FALSE(summaries_before);
    EXPECT_EQ(index_count(*db), 0);
    const json before = answers(*db);

    auto build = QueryStructureBuild::start(stats_db_file(dir.path()));
    build->wait();
    EXPECT_TRUE(build->finished());
    EXPECT_TRUE(db->locked([](Connection& c) { return play_summaries_ready(c) && track_summaries_ready(c); }));
    EXPECT_GT(index_count(*db), 0);
    EXPECT_EQ(large_table_index_count(*db), 4);
    EXPECT_TRUE(db->locked([](Connection& c) { return schema_is_current(c); }));
    EXPECT_EQ(answers(*db), before);

    // Plays recorded once the triggers keep the summaries read the same both ways too.
    add_play(*db, "/music/A/track1.flac", "2026-03-09T21:00:00+00:00");
    add_play(*db, "/music/a/track2.flac", "2026-03-10T08:00:00+00:00", 0.0);
    const json with_summaries = answers(*db);
    exec(*db, "DROP TRIGGER trg_summary_sessions_insert");
    EXPECT_FALSE(db->locked([](Connection& c) { return play_summaries_ready(c); }));
    EXPECT_EQ(answers(*db), with_summaries);
}

// The overview's short lists (six tracks, one artist) of a week in which many were played
// equally often: the same entries every time they are asked for, whether the background
// build has finished or not, and the same as the head of a longer list. Tracks and
// artists are inserted out of name order so that no storage order happens to agree.
TEST(QueryStructures, ShortWindowListsKeepTheSameTiedEntriesBeforeAndAfterTheBuild) {
    TempDir dir;
    auto db = open_bare(dir, true);
    for (int i = 0; i < 300; ++i) {
        const int t = (i * 37) % 300;  // a permutation of 0..299
        const std::string path = fmt::format("/music/{:03}.flac", t);
        add_track(*db, path, 1, 0, ", artist", fmt::format(", 'Artist {:02}'", t % 40));
        add_play(*db, path, fmt::format("2026-03-0{}T{:02}:00:00+00:00", 5 + i % 4, i % 24));
        // Three tracks played twice: a run of ties that fits the short list whole.
        if (t == 250 || t == 120 || t == 7) add_play(*db, path, "2026-03-09T23:00:00+00:00");
    }
    auto tracks = [&](std::uint32_t limit) {
        std::vector<std::string> out;
        for (const auto& r : get_top_tracks_last_n_days(*db, 7, limit, kNow)) out.push_back(r.path);
        return out;
    };
    auto artists = [&](std::uint32_t limit) {
        std::vector<std::string> out;
        for (const auto& a : top_artists_since(*db, 7, limit, kNow)) out.push_back(a.artist);
        return out;
    };
    const std::vector<std::string> first_tracks{"/music/007.flac", "/music/120.flac", "/music/250.flac",
                                                "/music/000.flac", "/music/001.flac", "/music/002.flac"};
    auto expect_the_same = [&] {
        EXPECT_EQ(tracks(6), first_tracks);
        EXPECT_EQ(artists(1), std::vector<std::string>{"Artist 00"});
        auto longer = tracks(50);
        ASSERT_EQ(longer.size(), 50u);
        EXPECT_EQ(std::vector<std::string>(longer.begin(), longer.begin() + 6), first_tracks);
        EXPECT_TRUE(std::is_sorted(longer.begin() + 3, longer.end()));
        auto all_artists = artists(100);
        ASSERT_EQ(all_artists.size(), 40u);
        EXPECT_EQ(std::vector<std::string>(all_artists.begin(), all_artists.begin() + 3),
                  (std::vector<std::string>{"Artist 00", "Artist 07", "Artist 10"}));
        EXPECT_TRUE(std::is_sorted(all_artists.begin() + 3, all_artists.end()));
    };
    {
        SCOPED_TRACE("before the build");
        expect_the_same();
    }
    QueryStructureBuild::start(stats_db_file(dir.path()), db)->wait();
    ASSERT_TRUE(db->locked([](Connection& c) { return play_summaries_ready(c) && artist_summaries_ready(c); }));
    {
        SCOPED_TRACE("after the build");
        expect_the_same();
    }
}

// The sound profile's eight artists and five albums and the statistics panel's five most
// skipped tracks, when many share their count: the same entries before and after the
// background build, and the head of the longer list.
TEST(QueryStructures, ShortAllTimeListsKeepTheSameTiedEntriesBeforeAndAfterTheBuild) {
    TempDir dir;
    auto db = open_bare(dir, true);
    for (int i = 0; i < 300; ++i) {
        const int t = (i * 37) % 300;
        add_track(*db, fmt::format("/music/{:03}.flac", t), 2, 0, ", artist, album, skip_count",
                  fmt::format(", 'Artist {:02}', 'Album {:02}', 1", t % 40, t % 50));
    }
    auto names = [](const auto& rows, auto field) {
        std::vector<std::string> out;
        for (const auto& r : rows) out.push_back(field(r));
        return out;
    };
    auto lists = [&](std::uint32_t artists, std::uint32_t albums, std::uint32_t skipped) {
        return std::vector<std::vector<std::string>>{
            names(get_top_artists(*db, artists), [](const ArtistStats& a) { return a.artist; }),
            names(get_top_albums(*db, albums), [](const AlbumStats& a) { return a.album; }),
            names(get_most_skipped(*db, skipped), [](const TrackStatsRow& r) { return r.path; })};
    };
    const auto short_before = lists(8, 5, 5);
    const auto long_before = lists(40, 50, 300);
    QueryStructureBuild::start(stats_db_file(dir.path()), db)->wait();
    ASSERT_TRUE(db->locked([](Connection& c) { return track_summaries_ready(c); }));
    EXPECT_EQ(lists(8, 5, 5), short_before);
    EXPECT_EQ(lists(40, 50, 300), long_before);
    for (std::size_t l = 0; l < short_before.size(); ++l) {
        SCOPED_TRACE(l);
        ASSERT_GE(long_before[l].size(), short_before[l].size());
        EXPECT_TRUE(std::equal(short_before[l].begin(), short_before[l].end(), long_before[l].begin()));
    }
}

// An hour or weekday that is neither an integer nor NULL groups and compares as SQL has it,
// before the build as after.
TEST(QueryStructures, HoursStoredAsTextOrFractionsAnswerTheSameBeforeAndAfterTheBuild) {
    const char* odd_values[] = {"'seven'", "7.5", "x'07'"};
    for (const char* odd : odd_values) {
        SCOPED_TRACE(odd);
        TempDir dir;
        auto db = open_bare(dir, true);
        fill(*db);
        exec(*db, fmt::format("INSERT INTO play_sessions (path, started_at, played_duration, play_hour, play_weekday) "
                              "VALUES ('/music/a/track0.flac', '2026-03-04T09:00:00+00:00', 30, {0}, 1), "
                              "('/music/a/track0.flac', '2026-03-04T10:00:00+00:00', 30, 10, {0})",
                              odd));
        const json before = answers(*db);
        QueryStructureBuild::start(stats_db_file(dir.path()), db)->wait();
        ASSERT_TRUE(db->locked([](Connection& c) { return play_summaries_ready(c); }));
        EXPECT_EQ(answers(*db), before);
    }
}

// The same 2,000 plays of 1,000 of 4,000 tracks (first played on the days the plays cover) over a
// month or over eight, as an earlier version's store holds them while the build has not
// begun: no index of the sessions or the tracks beyond their keys.
std::shared_ptr<StatsDatabase> spread_over(const TempDir& dir, int days) {
    auto db = open_bare(dir, true);
    exec(*db, fmt::format(
                  "WITH RECURSIVE seq(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM seq WHERE i < 3999) "
                  "INSERT INTO track_stats (path, artist, play_count, skip_count, first_played) "
                  "SELECT '/music/t' || i || '.flac', 'Artist ' || (i % 40), 2, i % 3, "
                  "strftime('%Y-%m-%dT%H:%M:%S+00:00', '2026-03-10T12:00:00', '-' || (i % {0}) || ' days') FROM seq;"
                  "WITH RECURSIVE seq(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM seq WHERE i < 1999) "
                  "INSERT INTO play_sessions (path, started_at, played_duration, was_completed, play_hour, "
                  "play_weekday) SELECT '/music/t' || (i % 1000) || '.flac', "
                  "strftime('%Y-%m-%dT%H:%M:%S+00:00', '2026-03-10T11:00:00', '-' || (i % {0}) || ' days', "
                  "'-' || (i % 10) || ' hours'), 120.0, i % 2, 1 + i % 10, i % 7 FROM seq;",
                  days));
    return db;
}

// Before the build every query that would seek in an index reads the table at most once,
// not once per day or month of the history (the same plays over eight times as many days
// cost about the same) nor once per track. (A seek per day without its index cost twenty minutes on a store of
// ten years.)
TEST(QueryStructures, BeforeTheBuildNoQueryReadsATableOncePerDayMonthOrTrack) {
    const std::pair<const char*, std::function<void(StatsDatabase&)>> calls[] = {
        {"streaks", [](StatsDatabase& db) { (void)listening_streaks(db, kNow); }},
        {"monthly", [](StatsDatabase& db) { (void)monthly_listening(db, 12, kNow); }},
        {"daily", [](StatsDatabase& db) { (void)get_daily_play_counts(db, 365, kNow); }},
        {"discovery", [](StatsDatabase& db) { (void)get_discovery_stats(db, kNow); }},
        {"global", [](StatsDatabase& db) { (void)get_global_stats(db); }},
        {"totals", [](StatsDatabase& db) { (void)play_totals(db); }},
        {"hours", [](StatsDatabase& db) {
             (void)get_hourly_stats(db);
             (void)get_weekday_stats(db);
             (void)get_listening_heatmap(db);
             (void)get_time_of_day_stats(db);
         }},
        {"recent", [](StatsDatabase& db) {
             (void)get_top_tracks_last_n_days(db, 365, 6, kNow);
             (void)top_artists_since(db, 365, 1, kNow);
             (void)get_most_skipped(db, 6);
         }},
    };
    TempDir month_dir, months_dir;
    auto month = spread_over(month_dir, 30);
    auto months = spread_over(months_dir, 240);
    // Nor once per track or per key: each call stays within a few passes over both tables.
    const auto one_pass = steps_of(*months, [&] {
        (void)count(*months, "SELECT SUM(length(path) + length(started_at)) FROM play_sessions");
        (void)count(*months, "SELECT SUM(length(path) + length(first_played)) FROM track_stats");
    });
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        const auto short_history = steps_of(*month, [&] { call(*month); });
        const auto long_history = steps_of(*months, [&] { call(*months); });
        EXPECT_GT(short_history, 0);
        EXPECT_LT(long_history, 2 * short_history + 50) << short_history;
        EXPECT_LT(long_history, 25 * one_pass) << one_pass;
    }
    // The fixture is what a store without its indexes holds.
    EXPECT_EQ(large_table_index_count(*months), 0);
    EXPECT_EQ(index_count(*months), 0);
}

// A play heard while the background build writes the file is recorded: its writes wait for
// the build's step instead of being refused ("database is locked") the moment the build
// holds the write lock, and the build lets them in between its steps.
TEST(QueryStructures, PlaysRecordedWhileTheBuildWritesAreNeverRefused) {
    TempDir dir;
    auto db = open_bare(dir, true);
    // Enough history that the build writes for a while beside the plays.
    exec(*db,
         "WITH RECURSIVE seq(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM seq WHERE i < 4999) "
         "INSERT INTO track_stats (path, artist, album, play_count, first_played) "
         "SELECT '/music/t' || i || '.flac', 'Artist ' || (i % 300), 'Album ' || (i % 900), 4, "
         "'2025-01-01T10:00:00+00:00' FROM seq;"
         "WITH RECURSIVE seq(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM seq WHERE i < 29999) "
         "INSERT INTO play_sessions (path, started_at, ended_at, played_duration, was_completed, play_hour, "
         "play_weekday) SELECT '/music/t' || (i % 5000) || '.flac', "
         "strftime('%Y-%m-%dT%H:%M:%S+00:00', '2026-03-10T11:00:00', '-' || (i % 700) || ' days'), "
         "strftime('%Y-%m-%dT%H:%M:%S+00:00', '2026-03-10T11:03:00', '-' || (i % 700) || ' days'), "
         "180.0, 1, i % 24, i % 7 FROM seq;");
    const auto sessions_before = count(*db, "SELECT COUNT(*) FROM play_sessions");

    auto build = QueryStructureBuild::start(stats_db_file(dir.path()), db);
    std::vector<std::string> refused;
    int plays = 0, beside_build = 0;
    while (!build->finished()) {
        const std::string path = "/music/heard" + std::to_string(plays++) + ".flac";
        try {
            start_play_session(*db, PlayStart{.path = path, .title = "Heard", .artist = "Someone", .duration = 200});
            finish_play(*db, path, 150.0, 200.0, false, true);
        } catch (const std::exception& e) {
            refused.push_back(path + ": " + e.what());
        }
        if (!build->finished()) ++beside_build;
    }
    build->wait();
    EXPECT_GT(beside_build, 0) << "the build ended before the first play";
    EXPECT_EQ(refused, std::vector<std::string>{});
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM play_sessions") - sessions_before, static_cast<std::int64_t>(plays) - static_cast<std::int64_t>(refused.size()));
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM play_sessions WHERE path LIKE '/music/heard%' AND ended_at IS NULL"),
              0);
    EXPECT_TRUE(db->locked([](Connection& c) { return play_summaries_ready(c) && track_summaries_ready(c); }));
}

// The build waits for the file's write lock within the busy timeout; a run of the store's
// writes (plays, a paired device's rows, the analysis of the library) may hold it longer.
// The kind it was about to fill is filled once they let go (the build yields to them between
// its attempts), rather than left to the sessions' full passes for the rest of the run.
TEST(QueryStructures, ASummaryWhoseWriteLockStayedTakenIsFilledOnceItIsFree) {
    TempDir dir;
    auto db = open_bare(dir, true);
    fill(*db);
    const auto file = stats_db_file(dir.path()).string();
    auto build = sqlite::Connection::open(file);
    build.exec("PRAGMA busy_timeout = 20");
    auto writer = sqlite::Connection::open(file);
    writer.exec("BEGIN IMMEDIATE");
    bool held = true;
    int asked = 0;
    ensure_summaries(build, [&] {
        // Asked before the first kind, then again once its attempt found the lock taken.
        if (++asked > 1 && held) {
            writer.exec("COMMIT");
            held = false;
        }
        return false;
    });
    EXPECT_FALSE(held);
    EXPECT_TRUE(hour_summaries_ready(build));
    EXPECT_TRUE(play_summaries_ready(build));
    EXPECT_TRUE(track_summaries_ready(build));
    EXPECT_TRUE(artist_summaries_ready(build));
}

INSTANTIATE_TEST_SUITE_P(AtOpeningOrDeferred, QueryStructuresOpened, ::testing::Bool());

// The index of a path's plays is the earlier versions' own: a store that still has it keeps
// that very index, and one that has the wider index of the path, start and duration loses it,
// as it loses the index of the open plays, which nothing reads since they are found from the
// position table.
TEST(QueryStructures, AStoreKeepsItsEarlierIndexOfThePathsAndDropsTheUnreadOnes) {
    TempDir dir;
    auto db = open_bare(dir, true);
    fill(*db);
    exec(*db, "CREATE INDEX idx_sessions_path ON play_sessions(path); "
              "CREATE INDEX idx_sessions_path_window ON play_sessions(path, started_at, played_duration); "
              "CREATE INDEX idx_sessions_open ON play_sessions(id) WHERE ended_at IS NULL");
    const auto root = count(*db, "SELECT rootpage FROM sqlite_master WHERE name = 'idx_sessions_path'");
    QueryStructureBuild::start(stats_db_file(dir.path()))->wait();
    EXPECT_EQ(count(*db, "SELECT rootpage FROM sqlite_master WHERE name = 'idx_sessions_path'"), root);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_sessions_path_window'"), 0);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_sessions_open'"), 0);
}

// The path index is sorted with a smaller page cache than the connection's own; whether it
// is built or its build fails, the connection keeps the cache it had for everything after.
TEST(QueryStructures, BuildingThePathIndexLeavesTheConnectionsCacheAsItWas) {
    TempDir dir;
    {
        auto db = open_bare(dir, true);
        fill(*db);
    }
    const auto file = stats_db_file(dir.path()).string();
    for (const bool read_only : {true, false}) {
        SCOPED_TRACE(read_only ? "read-only: the build fails" : "the build succeeds");
        auto conn = sqlite::Connection::open(file, {.read_only = read_only});
        conn.exec("PRAGMA main.cache_size = -12345");
        ensure_query_indexes(conn);
        EXPECT_EQ(conn.query_int("PRAGMA main.cache_size"), -12345);
        EXPECT_EQ(conn.query_int("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_sessions_path'"),
                  read_only ? 0 : 1);
    }
}

TEST(QueryStructures, ReadersAreAnsweredWhileTheBuildWaitsAndStoppingLeavesNothingHalfBuilt) {
    TempDir dir;
    auto db = open_bare(dir);
    fill(*db);
    const json expected = answers(*db);

    // Another writer holds the file: the build waits on its first step.
    auto other = sqlite::Connection::open(stats_db_file(dir.path()).string());
    other.exec("BEGIN IMMEDIATE");
    auto build = QueryStructureBuild::start(stats_db_file(dir.path()));
    EXPECT_FALSE(build->finished());
    EXPECT_EQ(answers(*db), expected);
    EXPECT_FALSE(build->finished());

    build->stop();
    EXPECT_TRUE(build->finished());
    other.exec("ROLLBACK");
    EXPECT_EQ(index_count(*db), 0);
    EXPECT_FALSE(db->locked([](Connection& c) { return play_summaries_ready(c) || track_summaries_ready(c); }));
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'summary_meta'"), 0);

    // The next opening's build finishes what this one gave up.
    auto again = QueryStructureBuild::start(stats_db_file(dir.path()));
    again->wait();
    EXPECT_TRUE(db->locked([](Connection& c) { return play_summaries_ready(c) && track_summaries_ready(c); }));
    EXPECT_EQ(answers(*db), expected);
}

// The desktop program's opening and set-up only append to the write-ahead log (a commit that
// copies a large log into the file waits for the disk); the build copies it and hands the
// automatic checkpoints back.
TEST(QueryStructures, WhatTheOpeningWroteReachesTheFileThroughTheBuild) {
    TempDir dir;
    auto db = open_bare(dir, true);
    const auto file = stats_db_file(dir.path());
    const auto opened_size = std::filesystem::file_size(file);
    // Twice the log's limit of pages: a commit checkpointing on its own would copy it.
    exec(*db, "CREATE TABLE filler (b BLOB)");
    exec(*db, "INSERT INTO filler SELECT zeroblob(8 << 20)");
    EXPECT_EQ(std::filesystem::file_size(file), opened_size);

    auto build = QueryStructureBuild::start(file, db);
    build->wait();
    EXPECT_GT(std::filesystem::file_size(file), opened_size + (8u << 20));
    db->locked([](Connection& c) { EXPECT_EQ(c.autocheckpoint(), kAutoCheckpointPages); });
    EXPECT_EQ(count(*db, "SELECT length(b) FROM filler"), 8 << 20);
}

}  // namespace
}  // namespace mavelin::stats
