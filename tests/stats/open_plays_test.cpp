// Closing the play sessions left open when the program ended or crashed: each as a track
// change would, with the position the program knew, skipped below 0.8 of the length.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace mavelin::stats::test
