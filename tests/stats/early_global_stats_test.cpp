// The global statistics of an older store's first opening, read beside its migrations and
// kept for the first call, and a pass's answer kept for the next: each is answered only while
// the store still holds what it was read from, and every answer is the one a pass over the
// store gives at that moment.
#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "stats/audio_hash.hpp"
#include "stats/play_recording.hpp"
#include "stats/stats_fixture.hpp"
#include "stats/time_stats.hpp"
#include "support/audio_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace mavelin::stats {
namespace {

using mavelin::test::TempDir;
using namespace mavelin::stats::test;

// A pass over the store as it is now, past any kept answer.
GlobalStats pass_now(StatsDatabase& db) {
    return db.locked([](Connection& c) { return read_global_stats(c); });
}

void expect_same(const GlobalStats& got, const GlobalStats& want) {
    EXPECT_EQ(got.total_tracks, want.total_tracks);
    EXPECT_EQ(got.total_plays, want.total_plays);
    EXPECT_EQ(got.total_listening_time, want.total_listening_time);
    EXPECT_EQ(got.unique_tracks_played, want.unique_tracks_played);
    EXPECT_EQ(got.most_played_track, want.most_played_track);
    EXPECT_EQ(got.most_skipped_track, want.most_skipped_track);
}

std::string file_of(const TempDir& dir) { return (dir.path() / "stats.db").string(); }

// A store of `version` whose counts its sessions bear out, so that the play-count repair
// writes nothing: two tracks tied at the most plays, the later row with the first path, so
// that an index of the paths would meet the tie the other way round.
void write_older_store(const TempDir& dir, int version) {
    { open_store(dir); }
    auto c = sqlite::Connection::open(file_of(dir));
    c.exec(fmt::format(R"SQL(
        INSERT INTO track_stats (path, play_count, skip_count, total_play_time, first_played) VALUES
            ('/m/z.mp3', 2, 1, 400, '2024-01-01T01:00:00+00:00'),
            ('/m/a.mp3', 2, 1, 300, '2024-01-01T01:00:00+00:00'),
            ('/m/b.mp3', 1, 0, 100, '2024-01-01T02:00:00+00:00'),
            ('/m/idle.mp3', 0, 0, 0, NULL);
        INSERT INTO play_sessions (path, started_at, played_duration, was_skipped) VALUES
            ('/m/z.mp3', '2024-01-01T01:00:00+00:00', 200, 1), ('/m/z.mp3', '2024-01-01T01:10:00+00:00', 200, 0),
            ('/m/a.mp3', '2024-01-01T01:20:00+00:00', 150, 1), ('/m/a.mp3', '2024-01-01T01:30:00+00:00', 150, 0),
            ('/m/b.mp3', '2024-01-01T02:00:00+00:00', 100, 0);
        PRAGMA user_version = {};
    )SQL",
                       version));
}

std::shared_ptr<StatsDatabase> open_as_desktop(const TempDir& dir, std::function<void()> during) {
    return create_stats_database(dir.path(), OpenStatsOptions{.start_maintenance = false,
                                                              .build_query_structures = false,
                                                              .defer_to_background = true,
                                                              .before_changes = std::move(during)});
}

struct Case {
    const char* name;
    bool kept_at_opening;
    std::function<void(sqlite::Connection&)> before_opening = {};
    std::function<void(StatsDatabase&, const TempDir&)> after_opening = {};
    // On another connection while the readers read.
    std::function<void(sqlite::Connection&)> during_opening = {};
};

TEST(EarlyGlobalStats, AreKeptOnlyWhileTheStoreHoldsThem) {
    const std::vector<Case> cases = {
        {"nothing changed", true},
        {"the repair lowered a count", false,
         [](sqlite::Connection& c) {
             // Three plays, two sessions, first played after the earliest session.
             c.exec("UPDATE track_stats SET play_count = 3 WHERE path = '/m/a.mp3'");
         }},
        {"a repair of an extension rewrote a path", false,
         [](sqlite::Connection& c) {
             // The most played, under an address that carries a login until the repair.
             c.exec("INSERT INTO track_stats (path, play_count) VALUES "
                    "('http://h/rest/stream?u=anna&t=t1&s=s1&v=1.16.1&c=Mavelin&f=json&id=7', 3)");
         }},
        {"another connection changed a count while the store opened", false, {}, {},
         [](sqlite::Connection& c) { c.exec("UPDATE track_stats SET play_count = 5 WHERE path = '/m/b.mp3'"); }},
        {"another connection changed a count", true, {},
         [](StatsDatabase&, const TempDir& dir) {
             sqlite::Connection::open(file_of(dir)).exec(
                 "UPDATE track_stats SET play_count = 5 WHERE path = '/m/b.mp3'");
         }},
        {"this connection recorded a play", true, {},
         [](StatsDatabase& db, const TempDir&) {
             start_play_session(db, {.path = "/m/a.mp3", .duration = 200});
             finish_play(db, "/m/a.mp3", 200, 200, false, true);
         }},
        {"an index now meets the tie the other way", true, {},
         [](StatsDatabase& db, const TempDir&) {
             const auto plan = db.locked([](Connection& c) { return global_stats_plan(c); });
             exec(db, "CREATE INDEX by_path_counts ON track_stats(path, play_count, skip_count, total_play_time)");
             // Otherwise the case shows nothing.
             ASSERT_NE(db.locked([](Connection& c) { return global_stats_plan(c); }), plan);
         }},
    };
    for (const int version : {3, 4}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("version {}: {}", version, c.name));
            TempDir dir;
            write_older_store(dir, version);
            if (c.before_opening) {
                auto conn = sqlite::Connection::open(file_of(dir));
                c.before_opening(conn);
            }
            const auto before = [&] {
                auto conn = sqlite::Connection::open(file_of(dir));
                return read_global_stats(conn);
            }();
            auto db = open_as_desktop(dir, [&] {
                if (!c.during_opening) return;
                auto conn = sqlite::Connection::open(file_of(dir));
                c.during_opening(conn);
            });
            const auto& kept = db->kept_global_stats().stats;
            ASSERT_EQ(kept.has_value(), c.kept_at_opening);
            if (kept) {
                // What the readers saw is the store as it stood before the opening.
                expect_same(*kept, before);
                expect_same(*kept, pass_now(*db));
            }
            if (c.after_opening) c.after_opening(*db, dir);
            const auto want = pass_now(*db);
            expect_same(get_global_stats(*db), want);
            // And the answer kept from that call, or from the pass it made, for the next.
            expect_same(get_global_stats(*db), want);
        }
    }
}

// Rows of one recording count once in the totals, and which rows those are follows their
// hashes: the opening hashes a rated file after the readers have read, and the file turns
// out to be a copy of a row already there. So does an older version's opening, which clears
// every hash (before or after the readers began).
TEST(EarlyGlobalStats, AreKeptOnlyWhileTheHashesMakeTheSameCopies) {
    for (const int version : {3, 4}) {
        SCOPED_TRACE(fmt::format("version {}", version));
        TempDir dir;
        write_older_store(dir, version);
        const auto file = dir / "rated.wav";
        mavelin::test::write_wav(file);
        const auto hash = compute_audio_hash(file.string());
        ASSERT_TRUE(hash);
        sqlite::Connection::open(file_of(dir)).exec(fmt::format(
            "UPDATE track_stats SET audio_hash = 'h_1' WHERE path IN ('/m/z.mp3', '/m/a.mp3'); "
            "INSERT INTO track_stats (path, rating, total_play_time, audio_hash) VALUES ({}, 4, 50, NULL), "
            "('/m/copy.wav', 0, 50, {})",
            sqlite::quote_literal(file.string()), sqlite::quote_literal(*hash)));
        auto db = open_as_desktop(dir, {});
        ASSERT_EQ(text(*db, "SELECT audio_hash FROM track_stats WHERE rating = 4"), hash);
        const auto want = pass_now(*db);
        EXPECT_EQ(want.total_plays, version < 4 ? 5u : 3u);
        EXPECT_EQ(want.total_listening_time, version < 4 ? 900.0 : 550.0);
        expect_same(get_global_stats(*db), want);
    }
}

// A pass's answer is kept, so a call on an unchanged store makes none: a write of another
// table leaves it, a write of a track row (whatever else it writes) does not.
TEST(EarlyGlobalStats, APassIsKeptUntilATrackRowChanges) {
    TempDir dir;
    auto db = open_store(dir);
    add_track(*db, "/m/a.mp3", 4);
    const auto first = get_global_stats(*db);
    // Told apart from a pass's answer by a figure no pass gives.
    db->kept_global_stats().stats->total_tracks = 99;
    exec(*db, "INSERT INTO app_focus_events (event_type, at) VALUES ('start', '2026-01-01T00:00:00+00:00')");
    EXPECT_EQ(get_global_stats(*db).total_tracks, 99u);
    exec(*db, "UPDATE track_stats SET rating = 5 WHERE path = '/m/a.mp3'");
    expect_same(get_global_stats(*db), first);
    db->kept_global_stats().stats->total_tracks = 99;
    exec(*db, "DELETE FROM track_stats");
    expect_same(get_global_stats(*db), pass_now(*db));
}

}  // namespace
}  // namespace mavelin::stats
