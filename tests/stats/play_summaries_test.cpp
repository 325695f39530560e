// The summaries behind the hour, weekday, grid and period counts, the windowed top lists
// and the artist and album rankings: after every kind of write the store makes to
// play_sessions and track_stats (plays recorded and ended, columns rewritten, rows
// deleted, relinks, renames, duplicate merges, purges), each answer equals the plain
// statement's answer, kept here as the reference.
#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "stats/maintenance.hpp"
#include "stats/audio_hash.hpp"
#include "core/ascii.hpp"
#include "stats/path_rewrite.hpp"
#include "stats/play_fixture.hpp"
#include "stats/play_recording.hpp"
#include "stats/play_totals.hpp"
#include "stats/play_summaries.hpp"
#include "stats/query_indexes.hpp"
#include "stats/recent_plays.hpp"
#include "stats/top_lists.hpp"
#include "stats/time_stats.hpp"

namespace mavelin::stats {
namespace {

using mavelin::test::TempDir;
using namespace mavelin::stats::test;

const Timestamp kNow = utc("2026-03-10T12:00:00.25+00:00");
constexpr std::uint32_t kWindows[] = {0, 1, 2, 7, 20, 30, 365, 1000, 1500, 2000, 3000, 3650, 100000};

// --- the plain statements -------------------------------------------------------------

template <std::size_t N>
std::array<std::uint32_t, N> plain_grouped(StatsDatabase& db, const char* column) {
    return db.locked([&](Connection& c) {
        std::array<std::uint32_t, N> out{};
        auto st = c.prepare(std::string("SELECT ") + column + ", COUNT(*) FROM play_sessions WHERE " + column +
                            " IS NOT NULL GROUP BY " + column);
        while (st.step()) {
            if (st.type(0) != sqlite::ColumnType::Integer) continue;
            auto slot = st.i64(0);
            if (slot >= 0 && slot < static_cast<std::int64_t>(N)) out[static_cast<std::size_t>(slot)] = st.u32(1);
        }
        return out;
    });
}

Heatmap plain_heatmap(StatsDatabase& db) {
    return db.locked([&](Connection& c) {
        Heatmap grid{};
        auto st = c.prepare(
            "SELECT play_weekday, play_hour, COUNT(*) FROM play_sessions "
            "WHERE play_weekday BETWEEN 0 AND 6 AND play_hour BETWEEN 0 AND 23 GROUP BY play_weekday, play_hour");
        while (st.step()) {
            if (st.type(0) != sqlite::ColumnType::Integer || st.type(1) != sqlite::ColumnType::Integer) continue;
            grid[static_cast<std::size_t>(st.i64(0))][static_cast<std::size_t>(st.i64(1))] = st.u32(2);
        }
        return grid;
    });
}

DayPeriods plain_periods(StatsDatabase& db) {
    const char* sql[4] = {
        "SELECT COUNT(*) FROM play_sessions WHERE play_hour >= 6 AND play_hour < 12",
        "SELECT COUNT(*) FROM play_sessions WHERE play_hour >= 12 AND play_hour < 18",
        "SELECT COUNT(*) FROM play_sessions WHERE play_hour >= 18 AND play_hour < 22",
        "SELECT COUNT(*) FROM play_sessions WHERE play_hour >= 22 OR play_hour < 6",
    };
    DayPeriods out{};
    for (std::size_t i = 0; i < 4; ++i) out[i] = static_cast<std::uint32_t>(count(db, sql[i]));
    return out;
}

// (path, window count) of every recording, busiest first: the rows of one audio hash are one
// entry, under the first of its paths in byte order that names a file here (any, without one). A
// hash of digital silence names no one recording.
std::vector<std::pair<std::string, std::int64_t>> plain_top_tracks(StatsDatabase& db, std::uint32_t days) {
    const auto cutoff = window_cutoff(days, kNow);
    return db.locked([&](Connection& c) {
        auto st = c.prepare(
            "SELECT ts.path, COUNT(ps.id) AS recent_plays, (SELECT COUNT(*) FROM track_stats o WHERE o.audio_hash = "
            "ts.audio_hash) > 1, ts.audio_hash, COALESCE((SELECT MIN(o.path) FROM track_stats o WHERE o.audio_hash = "
            "ts.audio_hash AND instr(o.path, '://') = 0), (SELECT MIN(o.path) FROM track_stats o WHERE o.audio_hash = "
            "ts.audio_hash)) FROM play_sessions ps "
            "JOIN track_stats ts ON ts.path = ps.path COLLATE NOCASE "
            "WHERE ps.started_at >= ?1 AND ps.started_at < ?2 AND ps.played_duration > 0 GROUP BY ts.path "
            "ORDER BY recent_plays DESC");
        st.bind(1, cutoff).bind(2, day_after_today(kNow));
        std::vector<std::pair<std::string, std::int64_t>> out;
        std::map<std::string, std::pair<std::string, std::int64_t>> recordings;
        while (st.step()) {
            if (st.i64(2) == 0 || audio_hash_of_uniform_block(st.text(3))) {
                out.emplace_back(st.text(0), st.i64(1));
                continue;
            }
            auto& r = recordings[st.text(3)];
            r.first = st.text(4);
            r.second += st.i64(1);
        }
        for (auto& [hash, r] : recordings) out.push_back(std::move(r));
        std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
        return out;
    });
}

// (artist folded, plays) of every artist, busiest first.
std::vector<std::pair<std::string, std::int64_t>> plain_top_artists(StatsDatabase& db, std::uint32_t days) {
    const auto cutoff = window_cutoff(days, kNow);
    return db.locked([&](Connection& c) {
        auto st = c.prepare(
            "SELECT ts.artist AS artist, COUNT(ps.id) AS plays FROM play_sessions ps "
            "JOIN track_stats ts ON ts.path = ps.path COLLATE NOCASE "
            "WHERE ps.started_at >= ?1 AND ps.started_at < ?2 AND ps.played_duration > 0 "
            "AND ts.artist IS NOT NULL AND TRIM(ts.artist) != '' "
            "GROUP BY ts.artist COLLATE NOCASE ORDER BY plays DESC");
        st.bind(1, cutoff).bind(2, day_after_today(kNow));
        std::vector<std::pair<std::string, std::int64_t>> out;
        while (st.step()) out.emplace_back(ascii_lower(st.text(0)), st.i64(1));
        return out;
    });
}

// Equal up to the order of ties: the same pairs, and `got` busiest first.
template <class Pairs>
void expect_same_ranking(Pairs got, Pairs want, const std::string& what) {
    for (std::size_t i = 1; i < got.size(); ++i) EXPECT_GE(got[i - 1].second, got[i].second) << what;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << what;
}

// Every query the summaries serve against its plain statement, for every window; with a
// short limit the counts listed must be the plain list's first counts.
void expect_all_match(StatsDatabase& db, const std::string& when) {
    SCOPED_TRACE(when);
    ASSERT_TRUE(db.locked([](Connection& c) { return play_summaries_ready(c) && hour_summaries_ready(c); }));
    EXPECT_EQ(get_hourly_stats(db), (plain_grouped<24>(db, "play_hour")));
    EXPECT_EQ(get_weekday_stats(db), (plain_grouped<7>(db, "play_weekday")));
    EXPECT_EQ(get_listening_heatmap(db), plain_heatmap(db));
    EXPECT_EQ(get_time_of_day_stats(db), plain_periods(db));
    for (auto days : kWindows) {
        const std::string w = "window " + std::to_string(days);
        auto want_tracks = plain_top_tracks(db, days);
        std::vector<std::pair<std::string, std::int64_t>> got_tracks;
        for (const auto& r : get_top_tracks_last_n_days(db, days, 1000000, kNow))
            got_tracks.emplace_back(r.path, r.play_count);
        expect_same_ranking(got_tracks, want_tracks, w);
        auto two = get_top_tracks_last_n_days(db, days, 2, kNow);
        ASSERT_EQ(two.size(), std::min<std::size_t>(2, want_tracks.size())) << w;
        for (std::size_t i = 0; i < two.size(); ++i) EXPECT_EQ(two[i].play_count, want_tracks[i].second) << w;

        auto want_artists = plain_top_artists(db, days);
        std::vector<std::pair<std::string, std::int64_t>> got_artists;
        for (const auto& a : top_artists_since(db, days, 1000000, kNow))
            got_artists.emplace_back(ascii_lower(a.artist), a.plays);
        expect_same_ranking(got_artists, want_artists, w);
        auto one = top_artists_since(db, days, 1, kNow);
        ASSERT_EQ(one.size(), std::min<std::size_t>(1, want_artists.size())) << w;
        if (!one.empty()) {
            EXPECT_EQ(one[0].plays, want_artists[0].second) << w;
        }
    }
}

// --- the fixture ----------------------------------------------------------------------

// Tracks whose paths and artists differ in letter case, plays over ten years at chosen
// UTC times: on the cut-off seconds of the windows, with fractions, with other offsets,
// a blank artist, still-open plays and stored values the queries must filter out.
void seed(StatsDatabase& db) {
    add_track(db, "/m/One.mp3", 0, 0, ", artist", ", 'Band'");
    add_track(db, "/m/one.mp3", 0, 0, ", artist", ", 'BAND'");
    add_track(db, "/m/two.mp3", 0, 0, ", artist", ", 'Solo'");
    add_track(db, "/m/three.mp3", 0, 0, ", artist", ", '   '");
    add_track(db, "/m/four.mp3", 0, 0, ", artist, audio_hash", ", 'Duo', 'h4'");
    add_track(db, "/m/Four copy.mp3", 0, 0, ", artist, audio_hash", ", 'duo', 'h4'");
    add_track(db, "/m/five.mp3", 0, 0, ", artist", ", 'Quintet'");
    const char* plays[][2] = {
        {"/m/One.mp3", "2016-03-12T12:00:00.250+00:00"},  // the 3650-day cut-off itself
        {"/m/One.mp3", "2016-03-12T12:00:00.249+00:00"},  // a millisecond before it
        {"/m/one.mp3", "2016-03-12T23:59:59+00:00"},
        {"/m/two.mp3", "2016-03-11T12:00:00+00:00"},
        {"/m/two.mp3", "2017-06-01T08:30:00+00:00"},
        {"/m/four.mp3", "2018-01-01T00:00:00+00:00"},
        {"/m/Four copy.mp3", "2025-03-10T12:00:00.250+00:00"},  // the 365-day cut-off
        {"/m/four.mp3", "2025-03-10T13:00:00+01:00"},
        {"/m/three.mp3", "2026-02-08T06:00:00+00:00"},
        {"/m/two.mp3", "2026-03-08T12:00:00.250+00:00"},  // the 2-day cut-off
        {"/m/two.mp3", "2026-03-08T12:00:00+00:00"},
        {"/m/two.mp3", "2026-03-08T12:00:00.3+00:00"},
        {"/m/One.mp3", "2026-03-08T23:30:00-01:00"},
        {"/m/one.mp3", "2026-03-09T12:00:00+00:00"},
        {"/m/five.mp3", "2026-03-09 18:00:00+00:00"},
        {"/m/five.mp3", "2026-03-10T12:00:00.250+00:00"},  // now: the 0-day cut-off
        {"/m/five.mp3", "2026-03-10T12:00:01+00:00"},
        // Recorded while the clock read a later year: in no window that ends with today.
        {"/m/five.mp3", "2099-06-01T08:00:00+00:00"},
        {"/m/five.mp3", "2099-06-02T08:00:00+00:00"},
        {"/m/five.mp3", "2099-06-03T08:00:00+00:00"},
        {"/m/four.mp3", "2026-03-11T00:00:00+00:00"},
    };
    for (const auto& p : plays) add_play(db, p[0], p[1]);
    add_play(db, "/m/two.mp3", "2026-03-10T11:00:00+00:00", 0.0);   // still open
    add_play(db, "/m/five.mp3", "2026-03-10T11:00:00+00:00", -3.0);  // never counted
    // The busiest path of the long windows has no track row (foreign keys off, as a relink
    // may leave it): it takes no place in the lists.
    exec(db, "PRAGMA foreign_keys = OFF");
    for (int d = 1; d <= 6; ++d)
        exec(db, "INSERT INTO play_sessions (path, started_at, played_duration, play_hour, play_weekday) VALUES "
                 "('/m/gone.mp3', '2020-01-0" + std::to_string(d) + "T10:00:00+00:00', 30, 10, 2)");
    exec(db, "PRAGMA foreign_keys = ON");
    // Stored values outside the ranges the grouped counts keep.
    exec(db, "INSERT INTO play_sessions (path, started_at, played_duration, play_hour, play_weekday) VALUES "
             "('/m/two.mp3', '2026-03-09T10:00:00+00:00', 50, 24, 7), "
             "('/m/two.mp3', '2026-03-09T11:00:00+00:00', 50, -1, NULL), "
             "('/m/two.mp3', '2026-03-09T12:00:00+00:00', 50, NULL, 3), "
             "('/m/two.mp3', 'garbage', 50, 'x', 'y')");
}

TEST(PlaySummaries, MatchThePlainCountsAfterEveryKindOfWrite) {
    TempDir dir;
    auto db = open_store(dir);
    seed(*db);
    expect_all_match(*db, "seeded");

    // Plays recorded and ended through play recording.
    PlayStart p;
    p.path = "/m/two.mp3";
    start_play_session(*db, p, utc("2026-03-10T11:30:00+00:00"));
    expect_all_match(*db, "started");
    finish_play(*db, "/m/two.mp3", 120.0, 200.0, false, true, utc("2026-03-10T11:32:00+00:00"));
    expect_all_match(*db, "ended");

    // Columns rewritten in place, rows deleted.
    exec(*db, "UPDATE play_sessions SET play_hour = 5, play_weekday = 6 WHERE play_hour = 12");
    exec(*db, "UPDATE play_sessions SET started_at = '2026-03-09T01:00:00+00:00' WHERE started_at = 'garbage'");
    exec(*db, "UPDATE play_sessions SET played_duration = 0 WHERE started_at LIKE '2016-03-12T23%'");
    exec(*db, "UPDATE play_sessions SET played_duration = 9 WHERE played_duration = 0 AND path = '/m/two.mp3'");
    exec(*db, "UPDATE play_sessions SET ended_at = started_at");  // no column that matters
    expect_all_match(*db, "updated");
    exec(*db, "DELETE FROM play_sessions WHERE play_weekday = 7 OR started_at LIKE '2025-03-10T13%'");
    expect_all_match(*db, "deleted");

    // Path rewrites: a rename, a relink onto an existing row (a merge), a duplicate merge,
    // a purge.
    rename_track_path(*db, "/m/three.mp3", "/m/Three.mp3");
    expect_all_match(*db, "renamed");
    relink_path(*db, "/m/one.mp3", "/m/two.mp3");
    expect_all_match(*db, "relinked");
    db->locked([](Connection& c) { merge_duplicates(c); });
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM track_stats WHERE audio_hash = 'h4'"), 1);
    expect_all_match(*db, "merged");
    purge_paths(*db, "/m/five.mp3");
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM play_sessions WHERE path = '/m/five.mp3'"), 0);
    expect_all_match(*db, "purged");

    exec(*db, "DELETE FROM play_sessions");
    expect_all_match(*db, "emptied");
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM session_hour_counts") +
                  count(*db, "SELECT COUNT(*) FROM session_day_plays") +
                  count(*db, "SELECT COUNT(*) FROM session_path_plays"),
              0);
}

// Enough paths that the artist ranking of the long windows joins the track rows in one
// ordered pass beside the keys and the short ones look them up one by one; case variants
// of paths and artists throughout.
TEST(PlaySummaries, ManyPathsMatchThePlainCounts) {
    TempDir dir;
    auto db = open_store(dir);
    exec(*db,
         "WITH RECURSIVE seq(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM seq WHERE i + 1 < 12000) "
         "INSERT INTO track_stats (path, artist) SELECT CASE WHEN i % 7 = 0 THEN '/T/' ELSE '/t/' END || (i / 2), "
         "CASE WHEN i % 11 = 0 THEN '   ' WHEN i % 13 = 0 THEN '' WHEN i % 17 = 0 THEN NULL "
         "WHEN i % 5 = 0 THEN 'ART ' || (i % 40) ELSE ' Art ' || (i % 40) END FROM seq "
         "WHERE i % 7 = 0 OR i % 2 = 0");
    exec(*db,
         "WITH RECURSIVE seq(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM seq WHERE i + 1 < 40000), "
         "tracks(k, path) AS (SELECT row_number() OVER (ORDER BY rowid) - 1, path FROM track_stats) "
         "INSERT INTO play_sessions (path, started_at, played_duration, play_hour, play_weekday) "
         "SELECT t.path, strftime('%Y-%m-%dT%H:%M:%S+00:00', 1773144000 - i * 7884, 'unixepoch'), "
         "CASE WHEN i % 13 = 0 THEN 0 ELSE 60 END, i % 24, i % 7 FROM seq "
         "JOIN tracks t ON t.k = (i * 7919) % (SELECT COUNT(*) FROM track_stats)");
    expect_all_match(*db, "many paths");
}

// Keys that are not the small ids the triggers hand out (the table written by other
// hands) would size the window's counts by the largest: the lists count over the sessions
// instead, with the same answers.
TEST(PlaySummaries, KeysWrittenByHandLeaveTheListsToTheSessions) {
    for (const char* key : {"4611686018427387904", "-5"}) {
        TempDir dir;
        auto db = open_store(dir);
        seed(*db);
        exec(*db, std::string("UPDATE session_path_plays SET id = ") + key +
                      " WHERE id = (SELECT MIN(id) FROM session_path_plays)");
        expect_all_match(*db, key);
    }
}

TEST(PlaySummaries, FilledOnceAtOpeningAndAgainWhenTheirTriggersWentMissing) {
    TempDir dir;
    {
        auto db = open_store(dir);
        seed(*db);
        // Written past the triggers, as a file of an earlier version holds its plays.
        exec(*db, "DROP TRIGGER trg_summary_sessions_insert; DELETE FROM summary_meta;");
        add_play(*db, "/m/two.mp3", "2026-03-09T09:00:00+00:00");
        EXPECT_FALSE(db->locked([](Connection& c) { return play_summaries_ready(c); }));
        // Not ready: the plain statements answer.
        EXPECT_EQ(get_hourly_stats(*db), (plain_grouped<24>(*db, "play_hour")));
    }
    {
        auto db = open_store(dir);
        expect_all_match(*db, "reopened");
        // A fill that would run again would drop this marker row.
        exec(*db, "INSERT INTO session_path_plays (path, id, n) VALUES ('/marker', 1000000, 1)");
    }
    auto db = open_store(dir);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM session_path_plays WHERE path = '/marker'"), 1);
    exec(*db, "DELETE FROM session_path_plays WHERE path = '/marker'");
    expect_all_match(*db, "third opening");
}

// The hour counts are filled first and on their own. A file of the earlier shape, whose
// session triggers kept the hour counts as well, loses those triggers with that fill: the
// plays recorded before the other summaries are filled again are counted once.
TEST(PlaySummaries, HourCountsFilledFirstCountNoPlayTwiceBesideTriggersOfTheEarlierShape) {
    TempDir dir;
    {
        auto db = open_store(dir);
        seed(*db);
        exec(*db,
             "DROP TRIGGER trg_summary_hours_insert; DROP TRIGGER trg_summary_hours_delete; "
             "DROP TRIGGER trg_summary_sessions_insert; DROP TRIGGER trg_summary_sessions_delete; "
             "DELETE FROM summary_meta WHERE name = 'session_hours'; "
             "UPDATE summary_meta SET version = 5 WHERE name = 'play_sessions'; "
             "CREATE TRIGGER trg_summary_sessions_insert AFTER INSERT ON play_sessions BEGIN "
             "INSERT INTO session_hour_counts (play_weekday, play_hour, n) VALUES (NEW.play_weekday, NEW.play_hour, 1); "
             "END; "
             "CREATE TRIGGER trg_summary_sessions_delete AFTER DELETE ON play_sessions BEGIN "
             "DELETE FROM session_hour_counts WHERE rowid = (SELECT MIN(rowid) FROM session_hour_counts "
             "WHERE play_weekday IS OLD.play_weekday AND play_hour IS OLD.play_hour); END");
    }
    auto db = create_stats_database(dir.path(), {.start_maintenance = false, .build_query_structures = false});
    db->locked([](Connection& c) { ensure_hour_summaries(c); });
    ASSERT_TRUE(db->locked([](Connection& c) { return hour_summaries_ready(c); }));
    add_play(*db, "/m/two.mp3", "2026-03-09T09:00:00+00:00");
    add_play(*db, "/m/One.mp3", "2026-03-08T22:00:00+00:00");
    exec(*db, "DELETE FROM play_sessions WHERE id = (SELECT MIN(id) FROM play_sessions)");
    EXPECT_EQ(get_hourly_stats(*db), (plain_grouped<24>(*db, "play_hour")));
    EXPECT_EQ(get_weekday_stats(*db), (plain_grouped<7>(*db, "play_weekday")));
    EXPECT_EQ(get_listening_heatmap(*db), plain_heatmap(*db));
    EXPECT_EQ(get_time_of_day_stats(*db), plain_periods(*db));

    db->locked([](Connection& c) { ensure_summaries(c); });
    add_play(*db, "/m/two.mp3", "2026-03-09T10:00:00+00:00");
    expect_all_match(*db, "the other summaries filled again");
}

// A newer build gives its summaries another shape and a higher version. Going back to this
// build, or running it beside the newer one on one data folder, must not drop them and fill
// its own in their place: the newer build finds them gone and fills them again at its next
// start (seconds of writing on a large store), each build undoing the other's. This build
// leaves them, with their triggers, and answers from the sessions.
TEST(PlaySummaries, ThoseOfANewerBuildAreLeftInPlaceAndTheSessionsAnswer) {
    TempDir dir;
    std::int64_t kinds = 0, triggers = 0;
    {
        auto db = open_store(dir);
        seed(*db);
        exec(*db, "UPDATE summary_meta SET version = version + 100; "
                  "INSERT INTO session_path_plays (path, id, n) VALUES ('/newer', 1000000, 1)");
        kinds = count(*db, "SELECT COUNT(*) FROM summary_meta");
        triggers = count(*db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'trg_%'");
        ASSERT_GT(kinds, 0);
    }
    auto db = open_store(dir);
    db->locked([](Connection& c) { ensure_summaries(c); });
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM summary_meta WHERE version > 100"), kinds);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM session_path_plays WHERE path = '/newer'"), 1);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'trg_%'"), triggers);
    EXPECT_FALSE(db->locked([](Connection& c) { return play_summaries_ready(c) || hour_summaries_ready(c); }));

    add_play(*db, "/m/two.mp3", "2026-03-09T09:00:00+00:00");
    EXPECT_EQ(get_hourly_stats(*db), (plain_grouped<24>(*db, "play_hour")));
    EXPECT_EQ(get_weekday_stats(*db), (plain_grouped<7>(*db, "play_weekday")));
    EXPECT_EQ(get_listening_heatmap(*db), plain_heatmap(*db));
    for (auto days : {7u, 365u, 100000u}) {
        std::vector<std::pair<std::string, std::int64_t>> got;
        for (const auto& r : get_top_tracks_last_n_days(*db, days, 1000000, kNow)) got.emplace_back(r.path, r.play_count);
        expect_same_ranking(got, plain_top_tracks(*db, days), "window " + std::to_string(days));
    }
}

// --- play days and session totals -----------------------------------------------------

// Rows of a statement whose one column renders a row (quote() keeps the value's type).
std::vector<std::string> rendered(StatsDatabase& db, const std::string& sql) {
    return db.locked([&](Connection& c) {
        std::vector<std::string> out;
        auto st = c.prepare(sql);
        while (st.step()) out.push_back(st.is_null(0) ? "<null>" : st.text(0));
        return out;
    });
}

// The kept play days and totals beside their plain statements. The longest play is the
// plain maximum or marked to be recomputed; play_totals answers the plain figures either way.
void expect_days_and_totals_match(StatsDatabase& db, const std::string& when) {
    SCOPED_TRACE(when);
    ASSERT_TRUE(db.locked([](Connection& c) { return play_summaries_ready(c); }));
    EXPECT_EQ(rendered(db, "SELECT day || ' ' || n FROM session_play_days ORDER BY day"),
              rendered(db, "SELECT d || ' ' || COUNT(*) FROM (SELECT DATE(started_at) AS d FROM play_sessions) "
                           "WHERE d IS NOT NULL GROUP BY d ORDER BY d"));
    const auto completed = count(db, "SELECT COUNT(*) FROM play_sessions WHERE was_completed = 1");
    EXPECT_EQ(count(db, "SELECT completed FROM session_totals"), completed);
    EXPECT_EQ(count(db, "SELECT longest_stale = 1 OR longest IS (SELECT MAX(played_duration) FROM play_sessions) "
                        "FROM session_totals"),
              1);
    const auto t = play_totals(db);
    EXPECT_EQ(t.completed, completed);
    EXPECT_DOUBLE_EQ(t.longest_seconds,
                     db.locked([](Connection& c) {
                         auto st = c.prepare("SELECT MAX(played_duration), typeof(MAX(played_duration)) FROM play_sessions");
                         st.step();
                         return st.text(1) == "real" || st.text(1) == "integer" ? st.f64(0) : 0.0;
                     }));
}

void seed_totals(StatsDatabase& db) {
    add_track(db, "/m/Case.mp3");
    add_track(db, "/m/case.mp3");
    add_track(db, "/m/other.mp3");
    const struct {
        const char* path;
        const char* started;
        const char* duration;
        int completed;
    } plays[] = {
        {"/m/Case.mp3", "2026-03-01T10:00:00+00:00", "300", 1},
        {"/m/case.mp3", "2026-03-01T23:30:00-01:00", "500.5", 1},  // UTC 03-02
        {"/m/other.mp3", "2026-03-03T00:30:00+02:00", "500.5", 0},  // UTC 03-02, as long as the longest
        {"/m/other.mp3", "2026-03-04 12:00:00Z", "120", 1},
        {"/m/Case.mp3", "2026-03-06T12:00:00.5+00:00", "NULL", 0},
        {"/m/other.mp3", "2026-03-07T08:00:00+05:30", "0", 1},
    };
    for (const auto& p : plays)
        exec(db, fmt::format("INSERT INTO play_sessions (path, started_at, played_duration, was_completed, play_hour, "
                             "play_weekday) VALUES ('{}', '{}', {}, {}, 1, 1)",
                             p.path, p.started, p.duration, p.completed));
}

// Each write checked on its own, so that a later one cannot mend what an earlier one left
// wrong; the longest play, once marked, is recomputed at the next opening.
TEST(PlaySummaries, PlayDaysAndTotalsMatchThePlainStatementsAfterEveryKindOfWrite) {
    TempDir dir;
    auto db = open_store(dir);
    expect_days_and_totals_match(*db, "empty");
    seed_totals(*db);
    expect_days_and_totals_match(*db, "seeded");
    for (const char* sql : {
             // One of the two longest plays goes, then the other; then a longer one comes.
             "DELETE FROM play_sessions WHERE started_at = '2026-03-03T00:30:00+02:00'",
             "DELETE FROM play_sessions WHERE played_duration = 500.5",
             "INSERT INTO play_sessions (path, started_at, played_duration) VALUES ('/m/other.mp3', "
             "'2026-03-08T10:00:00+00:00', 900)",
             // A play that grows past the longest, and the longest growing on.
             "UPDATE play_sessions SET played_duration = 950 WHERE played_duration = 120",
             "UPDATE play_sessions SET played_duration = 990 WHERE played_duration = 950",
             "UPDATE play_sessions SET played_duration = 10 WHERE played_duration = 990",
             "UPDATE play_sessions SET was_completed = 0 WHERE started_at LIKE '2026-03-01T10%'",
             "UPDATE play_sessions SET was_completed = '1' WHERE played_duration IS NULL",
             // Moved to another UTC day, and within its day only.
             "UPDATE play_sessions SET started_at = '2026-03-09T01:00:00+03:00' WHERE started_at LIKE '2026-03-07%'",
             "UPDATE play_sessions SET started_at = '2026-03-08T22:00:00Z' WHERE started_at LIKE '2026-03-09%'",
             "UPDATE play_sessions SET started_at = 'not a time' WHERE played_duration IS NULL",
             // A text duration is greater than every number: the longest play reads 0.
             "UPDATE play_sessions SET played_duration = 'long' WHERE played_duration = 300",
             "UPDATE play_sessions SET played_duration = 60 WHERE played_duration = 'long'",
             "INSERT INTO play_sessions (path, started_at, played_duration, was_completed) VALUES ('/m/CASE.mp3', "
             "'2026-03-10T00:00:00+00:00', 'abc', 1)",
             "UPDATE play_sessions SET path = '/m/case.mp3' WHERE path = '/m/CASE.mp3'",
             // Bulk writes.
             "UPDATE play_sessions SET was_completed = 1",
             "DELETE FROM play_sessions WHERE started_at < '2026-03-08'",
         }) {
        // CASE.mp3 has no track row: the foreign key does not take part here.
        exec(*db, "PRAGMA foreign_keys = OFF");
        exec(*db, sql);
        exec(*db, "PRAGMA foreign_keys = ON");
        expect_days_and_totals_match(*db, sql);
        expect_all_match(*db, sql);
    }
    exec(*db, "DELETE FROM play_sessions WHERE played_duration = 'abc'");
    EXPECT_EQ(count(*db, "SELECT longest_stale FROM session_totals"), 1);
    db.reset();
    db = open_store(dir);
    EXPECT_EQ(count(*db, "SELECT longest_stale FROM session_totals"), 0);
    expect_days_and_totals_match(*db, "reopened");
    exec(*db, "DELETE FROM play_sessions");
    expect_days_and_totals_match(*db, "emptied");
}

// A bulk delete of plays each the longest in turn marks the longest once: no pass over the
// sessions per deleted row (three times the rows cost about three times the steps).
TEST(PlaySummaries, ABulkDeleteOfTheLongestPlaysTakesNoPassPerRow) {
    std::int64_t steps[2] = {};
    for (int i = 0; i < 2; ++i) {
        TempDir dir;
        auto db = open_store(dir);
        add_track(*db, "/m/a.mp3");
        exec(*db, fmt::format("WITH RECURSIVE seq(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM seq WHERE i + 1 < {}) "
                              "INSERT INTO play_sessions (path, started_at, played_duration) SELECT '/m/a.mp3', "
                              "'2026-03-01T10:00:00+00:00', 100000 - i FROM seq",
                              i == 0 ? 1000 : 3000));
        steps[i] = steps_of(*db, [&] { exec(*db, "DELETE FROM play_sessions"); });
        expect_days_and_totals_match(*db, "deleted");
    }
    EXPECT_LT(steps[1], 5 * steps[0]) << steps[0];
}

void expect_artist_plays_match(StatsDatabase& db, const std::string& when);

// What a fill writes is what the triggers keep: the same rows in every summary, a key's
// path spelled as its first play in row-id order, the keys numbered in case-blind order;
// values that are not texts included.
TEST(PlaySummaries, TheFillWritesWhatTheTriggersKept) {
    TempDir dir;
    auto db = open_store(dir);
    seed(*db);
    seed_totals(*db);
    exec(*db, "PRAGMA foreign_keys = OFF");
    exec(*db, "INSERT INTO play_sessions (path, started_at, played_duration, was_completed) VALUES "
              "('/m/CASE.mp3', '2026-03-05T10:00:00+00:00', 40, 1), "
              "(CAST('/m/blob.mp3' AS BLOB), '2026-03-05T11:00:00+00:00', 40, 0), "
              "('/m/other.mp3', CAST('2026-03-05T12:00:00+00:00' AS BLOB), 40, 0), "
              "('/m/other.mp3', '2026-03-05T13:00:00+00:00', x'00', 0), "
              "('/m/ünï.mp3', 'ä2026-03-05T13:00:00+00:00', 40, 0), "
              // Starts of the date's digit form that no calendar has, or with other separators,
              // and one that is a number's text: each a day of its own, in its text's order.
              "('/m/other.mp3', '2026-13-45T10:00:00+00:00', 40, 0), "
              "('/m/other.mp3', '2026-03-0xT10:00:00+00:00', 40, 0), "
              "('/m/other.mp3', '2026/03/09T10:00:00+00:00', 40, 0), "
              "('/m/other.mp3', '1772000000', 40, 0), "
              "('/m/other.mp3', 1772000000, 40, 0)");
    exec(*db, "PRAGMA foreign_keys = ON");
    const char* snapshot[] = {
        "SELECT quote(play_weekday) || ' ' || quote(play_hour) || ' ' || n FROM session_hour_counts "
        "ORDER BY play_weekday, play_hour",
        "SELECT quote(path) || ' ' || n FROM session_path_plays ORDER BY path",
        "SELECT quote(d.day) || ' ' || quote(k.path) || ' ' || d.n FROM session_day_plays d "
        "JOIN session_path_plays k ON k.id = d.key ORDER BY d.day, k.path",
        "SELECT day || ' ' || n FROM session_play_days ORDER BY day",
        "SELECT completed || ' ' || quote(longest) || ' ' || longest_stale FROM session_totals",
    };
    std::vector<std::vector<std::string>> kept;
    for (const char* sql : snapshot) kept.push_back(rendered(*db, sql));
    EXPECT_NE(std::find(kept[1].begin(), kept[1].end(), "'/m/Case.mp3' 3"), kept[1].end());
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM session_day_plays WHERE day IN (20260305, 20261345)"), 4);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM session_day_plays WHERE day IN ('2026-03-0x', '1772000000')"), 2);
    expect_all_match(*db, "kept");

    exec(*db, "DELETE FROM summary_meta WHERE name = 'play_sessions'");
    db.reset();
    db = open_store(dir);
    ASSERT_TRUE(db->locked([](Connection& c) { return play_summaries_ready(c); }));
    for (std::size_t i = 0; i < std::size(snapshot); ++i) EXPECT_EQ(rendered(*db, snapshot[i]), kept[i]) << snapshot[i];
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM (SELECT id, row_number() OVER (ORDER BY path) AS r "
                         "FROM session_path_plays) WHERE id != r"),
              0);
    expect_all_match(*db, "filled");
    expect_days_and_totals_match(*db, "filled");
    expect_artist_plays_match(*db, "filled beside values that are not texts");
}

// --- the recent artist plays ---------------------------------------------------------

// The window's plays per artist spelling, as the plain join counts them.
std::map<std::string, std::int64_t> plain_spelling_plays(StatsDatabase& db, std::uint32_t days) {
    return db.locked([&](Connection& c) {
        auto st = c.prepare(
            "SELECT t.artist, COUNT(*) FROM play_sessions s JOIN track_stats t ON t.path = s.path COLLATE NOCASE "
            "WHERE s.started_at >= ?1 AND s.started_at < ?2 AND s.played_duration > 0 AND t.artist IS NOT NULL "
            "AND TRIM(t.artist) != '' GROUP BY t.artist");
        st.bind(1, window_cutoff(days, kNow)).bind(2, day_after_today(kNow));
        std::map<std::string, std::int64_t> out;
        while (st.step()) out[st.text(0)] = st.i64(1);
        return out;
    });
}

std::map<std::string, std::int64_t> kept_spelling_plays(StatsDatabase& db, std::uint32_t days) {
    return db.locked([&](Connection& c) {
        auto window = WindowArtistPlays::read(c, window_cutoff(days, kNow), day_after_today(kNow));
        std::map<std::string, std::int64_t> out;
        if (!window) return out;
        auto names = c.prepare("SELECT id, artist FROM recent_artist_names");
        while (names.step()) {
            const auto id = static_cast<std::size_t>(names.i64(0));
            if (id < window->counts().size() && window->counts()[id] != 0) out[names.text(1)] = window->counts()[id];
        }
        return out;
    });
}

// Ties in text order, so that two answers compare as lists.
std::vector<std::pair<std::int64_t, std::string>> ranked(const std::vector<ArtistPlays>& list) {
    std::vector<std::pair<std::int64_t, std::string>> out;
    for (const auto& a : list) out.emplace_back(-static_cast<std::int64_t>(a.plays), a.artist);
    std::sort(out.begin(), out.end());
    return out;
}

const char* kArtistSnapshot[] = {
    "SELECT m.month || ' ' || a.artist || ' ' || m.n FROM artist_month_plays m JOIN recent_artist_names a "
    "ON a.id = m.artist ORDER BY 1",
    "SELECT y.year || ' ' || a.artist || ' ' || y.n FROM artist_year_plays y JOIN recent_artist_names a "
    "ON a.id = y.artist ORDER BY 1",
    "SELECT artist || ' ' || n FROM recent_artist_names WHERE n != 0 ORDER BY 1",
};

// The per-spelling counts equal the plain join's for every window; the ranking equals,
// texts included, the pass over the key summaries (taken with the artist summary marked
// unfilled); a fill from scratch writes what the triggers kept.
void expect_artist_plays_match(StatsDatabase& db, const std::string& when) {
    SCOPED_TRACE(when);
    ASSERT_TRUE(db.locked([](Connection& c) { return artist_summaries_ready(c); }));
    std::vector<std::vector<ArtistPlays>> got;
    for (auto days : kWindows) {
        EXPECT_EQ(kept_spelling_plays(db, days), plain_spelling_plays(db, days)) << "window " << days;
        got.push_back(top_artists_since(db, days, 1000000, kNow));
        got.push_back(top_artists_since(db, days, 2, kNow));
    }
    std::vector<std::vector<std::string>> kept;
    for (const char* sql : kArtistSnapshot) kept.push_back(rendered(db, sql));

    exec(db, "DELETE FROM summary_meta WHERE name = 'recent_artists'");
    ASSERT_FALSE(db.locked([](Connection& c) { return artist_summaries_ready(c); }));
    for (std::size_t w = 0; w < std::size(kWindows); ++w) {
        const auto days = kWindows[w];
        EXPECT_EQ(ranked(got[2 * w]), ranked(top_artists_since(db, days, 1000000, kNow))) << "window " << days;
        const auto two = top_artists_since(db, days, 2, kNow);
        ASSERT_EQ(got[2 * w + 1].size(), two.size()) << "window " << days;
        for (std::size_t i = 0; i < two.size(); ++i) EXPECT_EQ(got[2 * w + 1][i].plays, two[i].plays);
    }
    db.locked([](Connection& c) { ensure_summaries(c); });
    ASSERT_TRUE(db.locked([](Connection& c) { return artist_summaries_ready(c); }));
    for (std::size_t i = 0; i < std::size(kArtistSnapshot); ++i)
        EXPECT_EQ(rendered(db, kArtistSnapshot[i]), kept[i]) << kArtistSnapshot[i];
}

TEST(PlaySummaries, RecentArtistPlaysFollowPlaysAndArtistEdits) {
    TempDir dir;
    auto db = open_store(dir);
    seed(*db);
    // One artist in three spellings, one of them alone in the short windows; two artists
    // tied; blank and missing artists; a session under a case variant of its track's path.
    add_track(*db, "/m/b3.mp3", 0, 0, ", artist", ", 'band'");
    add_track(*db, "/m/tie1.mp3", 0, 0, ", artist", ", 'Tie One'");
    add_track(*db, "/m/tie2.mp3", 0, 0, ", artist", ", 'Tie Two'");
    add_track(*db, "/m/empty.mp3", 0, 0, ", artist", ", ''");
    add_track(*db, "/m/null.mp3", 0, 0, "", "");
    for (const char* p : {"/m/b3.mp3", "/m/b3.mp3", "/m/tie1.mp3", "/m/tie2.mp3", "/m/empty.mp3", "/m/null.mp3"})
        add_play(*db, p, "2026-03-10T09:00:00+00:00");
    add_play(*db, "/m/tie1.mp3", "2025-12-31T23:59:59+00:00");
    add_play(*db, "/m/tie2.mp3", "2025-01-31T10:00:00+00:00");
    // Starts that are no dates beside the dated days of the cut-offs' months: on either
    // side of the short windows' cut-off days, and after a cut-off late in February.
    for (const char* start : {"2026-03-0xT10:00:00+00:00", "2026-03-1 broken", "2026-03-3x", "2026-02-2x"})
        add_play(*db, "/m/tie1.mp3", start);
    add_play(*db, "/m/b3.mp3", "2026-03-05 08:00:00");
    exec(*db, "PRAGMA foreign_keys = OFF; INSERT INTO play_sessions (path, started_at, played_duration) VALUES "
              "('/M/TIE1.MP3', '2026-02-28T10:00:00+00:00', 20); PRAGMA foreign_keys = ON;");
    expect_artist_plays_match(*db, "seeded");

    // Plays recorded and ended; a late-written play long before the others.
    PlayStart p;
    p.path = "/m/tie2.mp3";
    start_play_session(*db, p, utc("2026-03-10T11:30:00+00:00"));
    finish_play(*db, "/m/tie2.mp3", 120.0, 200.0, false, true, utc("2026-03-10T11:32:00+00:00"));
    add_play(*db, "/m/b3.mp3", "2019-07-04T10:00:00+00:00");
    expect_artist_plays_match(*db, "played");

    // Artist edits after the plays: another spelling, another artist, a blank, a named
    // artist for a row that had none; the row of the case-variant session too.
    exec(*db, "UPDATE track_stats SET artist = 'BAND' WHERE path = '/m/b3.mp3'");
    exec(*db, "UPDATE track_stats SET artist = 'Solo' WHERE path = '/m/tie1.mp3'");
    exec(*db, "UPDATE track_stats SET artist = ' ' WHERE path = '/m/tie2.mp3'");
    exec(*db, "UPDATE track_stats SET artist = 'Found' WHERE path = '/m/null.mp3'");
    expect_artist_plays_match(*db, "artists edited");

    // Sessions moved, rewritten and deleted; paths rewritten; rows merged, purged, deleted.
    exec(*db, "UPDATE play_sessions SET started_at = '2026-03-09T01:00:00+00:00' WHERE started_at = 'garbage'");
    exec(*db, "UPDATE play_sessions SET played_duration = 0 WHERE started_at LIKE '2016-03-12T23%'");
    exec(*db, "UPDATE play_sessions SET path = '/m/b3.mp3' WHERE path = '/M/TIE1.MP3'");
    exec(*db, "DELETE FROM play_sessions WHERE started_at LIKE '2025-03-10T13%'");
    rename_track_path(*db, "/m/three.mp3", "/m/Three.mp3");
    relink_path(*db, "/m/one.mp3", "/m/two.mp3");
    db->locked([](Connection& c) { merge_duplicates(c); });
    purge_paths(*db, "/m/five.mp3");
    expect_artist_plays_match(*db, "rewritten");
    exec(*db, "PRAGMA foreign_keys = OFF; DELETE FROM track_stats WHERE path = '/m/two.mp3'; "
              "PRAGMA foreign_keys = ON;");
    expect_artist_plays_match(*db, "track row deleted");

    exec(*db, "DELETE FROM play_sessions");
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM artist_month_plays") +
                  count(*db, "SELECT COUNT(*) FROM artist_year_plays") +
                  count(*db, "SELECT COUNT(*) FROM recent_artist_names WHERE n != 0"),
              0);
}

// The one update trigger of the first shape of the recent artist counts, which named their
// day table.
const std::string kFirstShapeTrigger =
    "CREATE TRIGGER trg_artist_plays_update AFTER UPDATE OF path, started_at, played_duration "
    "ON play_sessions WHEN OLD.path IS NOT NEW.path OR OLD.started_at IS NOT NEW.started_at "
    "OR (OLD.ended_at IS NOT NULL) IS NOT (NEW.ended_at IS NOT NULL) BEGIN "
    "UPDATE artist_day_plays SET n = n - 1 WHERE day = substr(OLD.started_at, 1, 10); "
    "INSERT INTO artist_day_plays (day, artist, n) SELECT substr(NEW.started_at, 1, 10), a.id, 1 "
    "FROM track_stats t JOIN recent_artist_names a ON a.artist = t.artist WHERE t.path = NEW.path "
    "ON CONFLICT (day, artist) DO UPDATE SET n = n + 1; END";

// The first shape of the recent artist counts kept the plays per day as well, moved by one
// update trigger that a later shape split in two under other names. Filled again in the
// current shape, that store drops the day table; the earlier trigger, left behind, would
// name it in every change of a play's path, start or length: no play could end or be
// relinked again. So it goes with that fill, and from a store a build already filled again.
TEST(PlaySummaries, AStoreOfTheFirstArtistShapeEndsAndMovesPlaysAfterItsFillAgain) {
    struct Case {
        const char* name;
        const char* earlier;
    } cases[] = {
        {"first shape",
         "UPDATE summary_meta SET version = 1 WHERE name = 'recent_artists'; "
         "DROP TRIGGER trg_artist_plays_update_old; DROP TRIGGER trg_artist_plays_update_new; "
         "CREATE TABLE artist_day_plays (day TEXT NOT NULL, artist INTEGER NOT NULL, n INTEGER NOT NULL, "
         "PRIMARY KEY (day, artist)) WITHOUT ROWID; "},
        // What the fill of the current shape left of it so far: the trigger without its table.
        {"filled again, trigger left", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        {
            auto db = open_store(dir);
            seed(*db);
            exec(*db, c.earlier + kFirstShapeTrigger);
        }
        auto db = open_store(dir);
        db->locked([](Connection& conn) { ensure_summaries(conn); });
        EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('trg_artist_plays_update', "
                             "'artist_day_plays')"),
                  0);

        PlayStart p;
        p.path = "/m/two.mp3";
        start_play_session(*db, p, utc("2026-03-10T11:30:00+00:00"));
        finish_play(*db, "/m/two.mp3", 120.0, 200.0, false, true, utc("2026-03-10T11:32:00+00:00"));
        EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM play_sessions WHERE path = '/m/two.mp3' AND "
                             "started_at = '2026-03-10T11:30:00+00:00' AND ended_at IS NOT NULL"),
                  1);
        relink_path(*db, "/m/one.mp3", "/m/five.mp3");
        EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM play_sessions WHERE path = '/m/one.mp3'"), 0);
        expect_artist_plays_match(*db, "after the earlier shape");
    }
}

// The desktop program opens a store first and builds its summaries in the background,
// minutes later on a large one. A store the current shape filled again, the first shape's
// trigger left behind, loses no play ended meanwhile, and the build's rewrite of paired
// devices' times does not fail on it either: the opening drops it, after telling the
// pre-upgrade backup that it changes the store. A newer build's store keeps its own.
TEST(PlaySummaries, AStoreOfTheFirstArtistShapeKeepsAPlayEndedBeforeTheBackgroundBuild) {
    const OpenStatsOptions kDeferred{
        .start_maintenance = false, .build_query_structures = false, .defer_to_background = true};
    auto play = [](StatsDatabase& db) {
        PlayStart p;
        p.path = "/m/two.mp3";
        start_play_session(db, p, utc("2026-03-10T11:30:00+00:00"));
        finish_play(db, "/m/two.mp3", 120.0, 200.0, false, true, utc("2026-03-10T11:32:00+00:00"));
        return count(db, "SELECT COUNT(*) FROM play_sessions WHERE path = '/m/two.mp3' AND "
                         "started_at = '2026-03-10T11:30:00+00:00' AND ended_at IS NOT NULL");
    };
    {
        SCOPED_TRACE("filled again, trigger left");
        TempDir dir;
        {
            auto db = open_store(dir);
            seed(*db);
            // Before the rewrite of the times: the seed holds some with their own offsets.
            exec(*db, kFirstShapeTrigger + "; PRAGMA user_version = 6");
        }
        EXPECT_TRUE(opening_would_migrate(dir.path()));
        testing::internal::CaptureStdout();
        auto db = create_stats_database(dir.path(), kDeferred);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(play(*db), 1);

        QueryStructureBuild::start(stats_db_file(dir.path()))->wait();
        EXPECT_EQ(count(*db, "PRAGMA user_version"), 7);
        EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM play_sessions WHERE started_at = '2025-03-10T12:00:00+00:00'"), 1);
        EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'trg_artist_plays_update'"), 0);
        expect_artist_plays_match(*db, "after the background build");
    }
    {
        SCOPED_TRACE("a newer build's shape");
        TempDir dir;
        {
            auto db = open_store(dir);
            seed(*db);
            exec(*db, "UPDATE summary_meta SET version = 99 WHERE name = 'recent_artists'; "
                      "CREATE TABLE artist_day_plays (day TEXT NOT NULL, artist INTEGER NOT NULL, n INTEGER NOT "
                      "NULL, PRIMARY KEY (day, artist)) WITHOUT ROWID; " +
                          kFirstShapeTrigger);
        }
        auto db = create_stats_database(dir.path(), kDeferred);
        EXPECT_EQ(play(*db), 1);
        EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'trg_artist_plays_update'"), 1);
        EXPECT_EQ(count(*db, "SELECT SUM(n) FROM artist_day_plays WHERE day = '2026-03-10'"), 1);
    }
}

// A tag edit of a track with years of plays moves its counts through the index of the
// paths: its cost does not grow with the other tracks' sessions.
TEST(PlaySummaries, AnArtistEditReadsOnlyItsTracksPlays) {
    TempDir dir;
    auto db = open_store(dir);
    add_track(*db, "/m/a.mp3", 0, 0, ", artist", ", 'A'");
    add_track(*db, "/m/b.mp3", 0, 0, ", artist", ", 'B'");
    auto sessions = [&](int from, int to) {
        exec(*db, fmt::format("WITH RECURSIVE seq(i) AS (SELECT {} UNION ALL SELECT i + 1 FROM seq WHERE i + 1 < {}) "
                              "INSERT INTO play_sessions (path, started_at, played_duration) SELECT CASE WHEN i < 20 "
                              "THEN '/m/a.mp3' ELSE '/m/b.mp3' END, strftime('%Y-%m-%dT%H:%M:%S+00:00', "
                              "1773144000 - i * 3600 - (i < 20) * i * 86400 * 30, 'unixepoch'), 60 FROM seq",
                              from, to));
    };
    auto edit = [&](const char* artist) {
        return steps_of(*db, [&] {
            exec(*db, fmt::format("UPDATE track_stats SET artist = '{}' WHERE path = '/m/a.mp3'", artist));
        });
    };
    sessions(0, 5000);
    const auto few = edit("C");
    sessions(5000, 30000);
    const auto many = edit("D");
    EXPECT_LT(many, 2 * few + 50) << few;
    expect_artist_plays_match(*db, "edited");
}

// --- artist and album totals ----------------------------------------------------------

// One ranking row as text, its floating-point columns apart (the plain statement may sum
// a group's rows in another order).
using RankRow = std::tuple<std::string, std::vector<double>>;

std::vector<RankRow> plain_ranking(StatsDatabase& db, const char* sql, std::initializer_list<int> reals) {
    return db.locked([&](Connection& c) {
        auto st = c.prepare(sql);
        std::vector<RankRow> out;
        while (st.step()) {
            std::string key;
            std::vector<double> fs;
            for (int i = 0; i < st.column_count(); ++i) {
                if (std::find(reals.begin(), reals.end(), i) != reals.end()) {
                    fs.push_back(st.f64(i));
                } else {
                    key += (st.is_null(i)                                ? std::string("<null>")
                            : st.type(i) == sqlite::ColumnType::Integer ? std::to_string(st.i64(i))
                                                                        : st.text(i)) +
                           "|";
                }
            }
            out.emplace_back(std::move(key), std::move(fs));
        }
        return out;
    });
}

std::vector<RankRow> rows_of(const std::vector<ArtistStats>& v) {
    std::vector<RankRow> out;
    for (const auto& a : v)
        out.emplace_back(a.artist + "|" + std::to_string(a.track_count) + "|" + std::to_string(a.total_plays) + "|" +
                             a.first_played.value_or("<null>") + "|" + a.last_played.value_or("<null>") + "|",
                         std::vector<double>{a.total_play_time, a.avg_completion_rate});
    return out;
}

std::vector<RankRow> rows_of(const std::vector<AlbumStats>& v) {
    std::vector<RankRow> out;
    for (const auto& a : v)
        out.emplace_back(a.album + "|" + a.artist.value_or("<null>") + "|" + std::to_string(a.track_count) + "|" +
                             std::to_string(a.total_plays) + "|" + a.first_played.value_or("<null>") + "|" +
                             a.last_played.value_or("<null>") + "|",
                         std::vector<double>{a.total_play_time});
    return out;
}

void expect_same_rows(std::vector<RankRow> got, std::vector<RankRow> want) {
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(std::get<0>(got[i]), std::get<0>(want[i]));
        ASSERT_EQ(std::get<1>(got[i]).size(), std::get<1>(want[i]).size());
        for (std::size_t j = 0; j < std::get<1>(got[i]).size(); ++j)
            EXPECT_DOUBLE_EQ(std::get<1>(got[i])[j], std::get<1>(want[i])[j]) << std::get<0>(got[i]);
    }
}

void expect_rankings_match(StatsDatabase& db, const std::string& when) {
    SCOPED_TRACE(when);
    ASSERT_TRUE(db.locked([](Connection& c) { return track_summaries_ready(c); }));
    // The operations list in their own order: the row fields are compared, then that the
    // order is by plays.
    auto artists = get_top_artists(db, 4294967295u);
    for (std::size_t i = 1; i < artists.size(); ++i) EXPECT_GE(artists[i - 1].total_plays, artists[i].total_plays);
    expect_same_rows(rows_of(artists),
                     plain_ranking(db,
                                   "SELECT artist, COUNT(DISTINCT path) AS track_count, SUM(play_count) AS "
                                   "total_plays, MIN(first_played), MAX(last_played), SUM(total_play_time) AS "
                                   "total_play_time, AVG(CAST(complete_count AS REAL) / MAX(play_count, 1)) AS "
                                   "avg_completion_rate FROM track_stats WHERE artist IS NOT NULL AND artist != '' "
                                   "GROUP BY artist ORDER BY total_plays DESC",
                                   {5, 6}));
    auto albums = get_top_albums(db, 4294967295u);
    for (std::size_t i = 1; i < albums.size(); ++i) EXPECT_GE(albums[i - 1].total_plays, albums[i].total_plays);
    expect_same_rows(rows_of(albums),
                     plain_ranking(db,
                                   "SELECT album, COALESCE(album_by, MAX(artist)), COUNT(DISTINCT path) AS "
                                   "track_count, SUM(play_count) AS total_plays, MIN(first_played), "
                                   "MAX(last_played), SUM(total_play_time) FROM (SELECT *, COALESCE(album_artist, "
                                   "(SELECT MIN(u.album_artist) FROM track_stats u WHERE u.album = t.album AND "
                                   "u.album_artist = t.artist)) AS album_by FROM track_stats t) "
                                   "WHERE album IS NOT NULL AND album != '' "
                                   "GROUP BY album, album_by ORDER BY total_plays DESC",
                                   {6}));
    // A short limit keeps the busiest.
    auto two = get_top_artists(db, 2);
    ASSERT_EQ(two.size(), std::min<std::size_t>(2, artists.size()));
    for (std::size_t i = 0; i < two.size(); ++i) EXPECT_EQ(two[i].total_plays, artists[i].total_plays);
    EXPECT_TRUE(get_top_albums(db, 0).empty());
}

TEST(TrackSummaries, ArtistAndAlbumTotalsMatchThePlainRankingsAfterEveryKindOfWrite) {
    TempDir dir;
    auto db = open_store(dir);
    expect_rankings_match(*db, "empty");
    const char* cols = ", artist, album, complete_count, total_play_time, first_played, last_played, audio_hash";
    add_track(*db, "/a1", 5, 0, cols, ", 'Band', 'First', 2, 10.5, '2020-01-01T00:00:00+00:00', NULL, NULL");
    add_track(*db, "/a2", 3, 0, cols,
              ", 'Band', 'First', 3, 7.25, '2019-05-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00', 'h'");
    add_track(*db, "/a3", 0, 0, cols, ", 'BAND', 'Second', 0, 0.0, NULL, NULL, NULL");
    add_track(*db, "/a4", 9, 0, cols, ", 'Other', 'First', 9, 900.0, NULL, '2025-01-01T00:00:00+00:00', 'h'");
    add_track(*db, "/a5", 1, 0, cols, ", '', '', 0, 1.0, NULL, NULL, NULL");
    add_track(*db, "/a6", 2, 0, cols, ", NULL, 'Loose', 1, 2.0, NULL, NULL, NULL");
    add_track(*db, "/a7", 4, 0, cols, ", 'Solo', NULL, 7, 3.0, NULL, NULL, NULL");
    expect_rankings_match(*db, "seeded");

    // Play recording: a new track row, a known one's tags and counters.
    PlayStart p;
    p.path = "/a8";
    p.artist = "Solo";
    p.album = "Loose";
    start_play_session(*db, p, utc("2026-03-10T11:30:00+00:00"));
    p.path = "/a3";
    p.artist = "Other";
    p.album = "First";
    p.album_artist = "Various";
    start_play_session(*db, p, utc("2026-03-10T11:40:00+00:00"));
    finish_play(*db, "/a3", 120.5, 200.0, false, true, utc("2026-03-10T11:42:00+00:00"));
    expect_rankings_match(*db, "played");

    // Each write checked on its own, so that a later one cannot mend what an earlier one
    // left wrong.
    for (const char* sql : {
             "UPDATE track_stats SET artist = 'Band' WHERE path = '/a7'",
             "UPDATE track_stats SET album = 'Second' WHERE path = '/a7'",
             "UPDATE track_stats SET album_artist = 'Various' WHERE path IN ('/a1', '/a4')",
             "UPDATE track_stats SET album_artist = 'Label' WHERE path = '/a4'",
             "UPDATE track_stats SET album_artist = NULL WHERE path = '/a3'",
             // the untagged tracks of the album by that artist join the tagged one's group, and leave it
             "UPDATE track_stats SET album_artist = 'Band' WHERE path = '/a2'",
             "UPDATE track_stats SET artist = 'Other' WHERE path = '/a1'",
             "UPDATE track_stats SET artist = 'Band' WHERE path = '/a1'",
             "UPDATE track_stats SET album_artist = NULL WHERE path = '/a2'",
             "UPDATE track_stats SET album_artist = 'Band' WHERE path = '/a2'",
             "UPDATE track_stats SET album = 'Elsewhere' WHERE path = '/a2'",
             "UPDATE track_stats SET album = 'First' WHERE path = '/a2'",
             "UPDATE track_stats SET album = NULL, play_count = play_count + 2 WHERE path = '/a1'",
             "UPDATE track_stats SET first_played = '2010-01-01T00:00:00+00:00' WHERE path = '/a3'",
             "UPDATE track_stats SET title = 'ignored', rating = 4",
             "DELETE FROM track_stats WHERE path = '/a6'",
         }) {
        exec(*db, sql);
        expect_rankings_match(*db, sql);
    }

    rename_track_path(*db, "/a4", "/a4-renamed");
    expect_rankings_match(*db, "renamed");
    relink_path(*db, "/a7", "/a1");
    expect_rankings_match(*db, "relinked");
    db->locked([](Connection& c) { merge_duplicates(c); });
    expect_rankings_match(*db, "merged");
    purge_paths(*db, "/a8");
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM track_stats WHERE path IN ('/a7', '/a8')"), 0);
    expect_rankings_match(*db, "rewritten");

    // Filled again at opening when a trigger went missing, not otherwise.
    exec(*db, "DROP TRIGGER trg_totals_tracks_artist");
    exec(*db, "UPDATE track_stats SET play_count = 40 WHERE path = '/a1'");
    EXPECT_FALSE(db->locked([](Connection& c) { return track_summaries_ready(c); }));
    db.reset();
    db = open_store(dir);
    expect_rankings_match(*db, "reopened");
}

TEST(PlaySummaries, FoldedCountsFoldAsciiLettersOnly) {
    FoldedCounts c;
    c.add("/A/Ä.mp3", 2);
    c.add("/a/Ä.mp3", 3);
    c.add("/a/ä.mp3", 1);
    for (int i = 0; i < 100; ++i) c.add("/k" + std::to_string(i), i);  // forces the table to grow
    ASSERT_EQ(c.size(), 102u);
    const auto k = c.find("/A/Ä.MP3");
    ASSERT_NE(k, FoldedCounts::npos);
    EXPECT_EQ(c.count(k), 5);
    EXPECT_EQ(c.first_text(k), "/A/Ä.mp3");
    EXPECT_EQ(c.folded(k), "/a/Ä.mp3");
    EXPECT_EQ(c.count(c.find("/a/ä.mp3")), 1);
    EXPECT_EQ(c.count(c.find("/K99")), 99);
    EXPECT_EQ(c.find("/k100"), FoldedCounts::npos);
}

}  // namespace
}  // namespace mavelin::stats
