// Closing the play sessions left open when the program ended or crashed: each as a track
// change would, with the position the program knew, skipped below 0.8 of the length.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "stats/open_plays.hpp"
#include "stats/play_recording.hpp"
#include "stats/stats_fixture.hpp"

namespace mavelin::stats::test {
namespace {

struct Closed {
    double played;
    int skipped;
    int naturally_ended;
};

Closed closed(StatsDatabase& db, const std::string& path) {
    return db.locked([&](Connection& c) {
        auto st = c.prepare(
            "SELECT played_duration, was_skipped, naturally_ended FROM play_sessions "
            "WHERE path = ?1 AND ended_at IS NOT NULL ORDER BY id DESC LIMIT 1");
        st.bind(1, path);
        if (!st.step()) return Closed{-1, -1, -1};
        return Closed{st.f64(0), static_cast<int>(st.i64(1)), static_cast<int>(st.i64(2))};
    });
}

TEST(OpenPlays, EachIsClosedWithThePositionKnownAndSkippedBelowFourFifths) {
    mavelin::test::TempDir dir;
    auto db = open_store(dir);
    // An earlier play of a, closed as usual, stays as it is.
    start_play_session(*db, {.path = "/m/a.flac", .duration = 200});
    finish_play(*db, "/m/a.flac", 12, 200, true, false);
    for (auto path : {"/m/a.flac", "/m/b.flac", "/m/c.flac", "/m/d.flac", "/m/e.flac"})
        start_play_session(*db, {.path = path, .duration = 200});
    note_open_play_position(*db, "/m/a.flac", 150);
    note_open_play_position(*db, "/m/b.flac", 40);
    note_open_play_position(*db, "/m/b.flac", 170);  // the later note counts
    note_open_play_position(*db, "/m/none.flac", 99);  // no open session: nothing kept
    note_open_play_position(*db, "/m/e.flac", 1000);   // a broken timer: counts as the length
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM open_play_positions"), 3);

    // The engine still holds c at 30 s; d was never noted.
    EXPECT_EQ(close_open_plays(*db, PlayPosition{"/m/c.flac", 30}), 5u);
    struct Case {
        const char* path;
        double played;
        int skipped;
    } cases[] = {{"/m/a.flac", 150, 1}, {"/m/b.flac", 170, 0}, {"/m/c.flac", 30, 1}, {"/m/d.flac", 0, 1},
                 {"/m/e.flac", 200, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto s = closed(*db, c.path);
        EXPECT_EQ(s.played, c.played);
        EXPECT_EQ(s.skipped, c.skipped);
        EXPECT_EQ(s.naturally_ended, 0);
    }
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM play_sessions WHERE ended_at IS NULL"), 0);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM play_sessions WHERE path = '/m/a.flac' AND played_duration = 12"), 1);
    // The counters took the time and the skips as at any other end.
    EXPECT_EQ(count(*db, "SELECT CAST(total_play_time AS INTEGER) FROM track_stats WHERE path = '/m/a.flac'"), 162);
    EXPECT_EQ(count(*db, "SELECT skip_count FROM track_stats WHERE path = '/m/a.flac'"), 2);
    EXPECT_EQ(count(*db, "SELECT skip_count FROM track_stats WHERE path = '/m/b.flac'"), 0);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM open_play_positions"), 0);
    // Nothing is left for the next start.
    EXPECT_EQ(close_open_plays(*db, std::nullopt), 0u);
}

// At the first opening of an older store, which has no index of the open sessions yet, the
// play-count repair's pass over every session names the open ones, on one connection or in
// ranges on several (ids spread over a million); only those are closed then.
class OpenPlaysAtTheRepair : public ::testing::TestWithParam<bool> {};

TEST_P(OpenPlaysAtTheRepair, ThePassNamesEveryOpenSession) {
    mavelin::test::TempDir dir;
    { open_store(dir); }
    {
        auto c = sqlite::Connection::open((dir.path() / "stats.db").string());
        c.exec(R"SQL(
            INSERT INTO track_stats (path, duration, first_played) VALUES
                ('/m/a.flac', 200, '2024-01-01T00:00:00+00:00'), ('/m/b.flac', 200, '2024-01-01T00:00:00+00:00'),
                ('/m/c.flac', 200, '2024-01-01T00:00:00+00:00');
            INSERT INTO play_sessions (path, started_at, ended_at, played_duration) VALUES
                ('/m/a.flac', '2024-01-01T01:00:00+00:00', '2024-01-01T01:03:00+00:00', 180),
                ('/m/a.flac', '2024-01-01T02:00:00+00:00', NULL, 0),
                ('/m/b.flac', '2024-01-01T03:00:00+00:00', '2024-01-01T03:03:00+00:00', 180),
                ('/m/c.flac', '2024-01-01T04:00:00+00:00', NULL, 0),
                ('/m/b.flac', '2024-01-01T05:00:00+00:00', '2024-01-01T05:03:00+00:00', 180),
                ('/m/b.flac', '2024-01-01T06:00:00+00:00', NULL, 0);
            PRAGMA user_version = 4;
        )SQL");
        if (GetParam()) c.exec("UPDATE play_sessions SET id = (7 - id) * 166661");
    }
    std::optional<std::vector<std::int64_t>> unended;
    auto db = create_stats_database(dir.path(), {.start_maintenance = false, .unended_sessions = &unended});
    ASSERT_TRUE(unended.has_value());
    std::sort(unended->begin(), unended->end());
    std::vector<std::int64_t> expected;
    db->locked([&](Connection& c) {
        auto st = c.prepare("SELECT id FROM play_sessions NOT INDEXED WHERE ended_at IS NULL ORDER BY id");
        while (st.step()) expected.push_back(st.i64(0));
    });
    EXPECT_EQ(*unended, expected);
    EXPECT_EQ(expected.size(), 3u);

    EXPECT_EQ(close_open_plays(*db, std::nullopt, &*unended), 3u);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM play_sessions WHERE ended_at IS NULL"), 0);
    EXPECT_EQ(count(*db, "SELECT skip_count FROM track_stats WHERE path = '/m/b.flac'"), 1);

    // A later opening runs no repair and names nothing: the caller asks the store itself.
    db.reset();
    unended.reset();
    db = create_stats_database(dir.path(), {.start_maintenance = false, .unended_sessions = &unended});
    EXPECT_FALSE(unended.has_value());
}

INSTANTIATE_TEST_SUITE_P(OneOrSeveralReaders, OpenPlaysAtTheRepair, ::testing::Bool());

}  // namespace
}  // namespace mavelin::stats::test
