// Closing the plays this program opened and could not end (quit, crash): each counts as
// played, neither skipped nor completed, with the time last known. Open rows it did not open
// (a paired device's, an earlier version's leftovers) are not its to touch.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "stats/open_plays.hpp"
#include "stats/path_rewrite.hpp"
#include "stats/play_recording.hpp"
#include "stats/stand_in_build.hpp"
#include "stats/stats_fixture.hpp"

namespace mavelin::stats::test {
namespace {

Timestamp at(const char* text) { return *parse_rfc3339(text); }

// ended_at (or "open"), played_duration, was_skipped, was_completed, naturally_ended
std::string row(StatsDatabase& db, std::int64_t id) {
    return text(db, "SELECT COALESCE(ended_at, 'open') || '|' || played_duration || '|' || was_skipped || '|' || "
                    "was_completed || '|' || naturally_ended FROM play_sessions WHERE id = " +
                        std::to_string(id))
        .value_or("<none>");
}

std::string counters(StatsDatabase& db, const std::string& path) {
    return text(db, "SELECT play_count || ',' || skip_count || ',' || complete_count || ',' || total_play_time "
                    "FROM track_stats WHERE path = " +
                        sqlite::quote_literal(path))
        .value_or("<none>");
}

// Open rows this program never opened: two an earlier version left (one with a time played
// already), and one a paired device sent of a track this program plays too.
void add_foreign_open_rows(StatsDatabase& db) {
    exec(db, R"SQL(
        INSERT INTO track_stats (path, duration, play_count) VALUES ('/m/old.flac', 200, 2), ('/m/b.flac', 200, 0);
        INSERT INTO play_sessions (path, started_at, played_duration) VALUES
            ('/m/old.flac', '2025-03-01T10:00:00+00:00', 150),
            ('/m/old.flac', '2025-03-02T10:00:00+00:00', 0),
            ('/m/b.flac', '2025-03-03T10:00:00+00:00', 0);
    )SQL");
}

constexpr const char* kForeign[] = {"2025-03-01T10:00:00+00:00", "2025-03-02T10:00:00+00:00",
                                    "2025-03-03T10:00:00+00:00"};

void expect_foreign_untouched(StatsDatabase& db) {
    EXPECT_EQ(row(db, 1), "open|150.0|0|0|0");
    EXPECT_EQ(row(db, 2), "open|0.0|0|0|0");
    EXPECT_EQ(row(db, 3), "open|0.0|0|0|0");
    for (int id = 1; id <= 3; ++id)
        EXPECT_EQ(text(db, "SELECT started_at FROM play_sessions WHERE id = " + std::to_string(id)), kForeign[id - 1]);
    EXPECT_EQ(counters(db, "/m/old.flac"), "2,0,0,0.0");
}

TEST(OpenPlays, OnlyThisProgramsOwnPlaysAreClosedAsPlayedNotSkipped) {
    mavelin::test::TempDir dir;
    auto db = open_store(dir);
    add_foreign_open_rows(*db);
    // An earlier play of a, ended as usual, stays as it is.
    start_play_session(*db, {.path = "/m/a.flac", .duration = 200}, at("2026-05-01T09:00:00+00:00"));
    finish_play(*db, "/m/a.flac", 12, 200, true, false);  // id 4
    const char* starts[] = {"2026-05-01T10:00:00+00:00", "2026-05-01T11:00:00+00:00", "2026-05-01T12:00:00+00:00",
                            "2026-05-01T13:00:00+00:00", "2026-05-01T14:00:00+00:00"};
    const char* paths[] = {"/m/a.flac", "/m/b.flac", "/m/c.flac", "/m/d.flac", "/m/e.flac"};  // ids 5 to 9
    for (int i = 0; i < 5; ++i) start_play_session(*db, {.path = paths[i], .duration = 200}, at(starts[i]));
    note_open_play_position(*db, "/m/a.flac", 150);
    note_open_play_position(*db, "/m/b.flac", 40);
    note_open_play_position(*db, "/m/b.flac", 170);    // the furthest note counts
    note_open_play_position(*db, "/m/old.flac", 99);   // only an earlier version's rows: nothing
    note_open_play_position(*db, "/m/e.flac", 1000);   // a broken timer: counts as the length
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM open_play_positions WHERE session_id <= 3"), 0);

    // The engine still holds c at 30 s; d was never noted.
    EXPECT_EQ(close_open_plays(*db, PlayPosition{"/m/c.flac", 30}, at("2026-05-01T15:00:00+00:00")), 5u);
    struct Case {
        std::int64_t id;
        const char* row;
    } cases[] = {
        {5, "2026-05-01T10:02:30+00:00|150.0|0|0|0"}, {6, "2026-05-01T11:02:50+00:00|170.0|0|0|0"},
        {7, "2026-05-01T12:00:30+00:00|30.0|0|0|0"},  {8, "2026-05-01T13:00:00+00:00|0.0|0|0|0"},
        {9, "2026-05-01T14:03:20+00:00|200.0|0|0|0"},
    };
    for (const auto& c : cases) EXPECT_EQ(row(*db, c.id), c.row) << "session " << c.id;
    expect_foreign_untouched(*db);
    // The closed plays count as played with their time, never as skips or completions.
    EXPECT_EQ(counters(*db, "/m/a.flac"), "2,1,0,162.0");
    EXPECT_EQ(counters(*db, "/m/b.flac"), "1,0,0,170.0");
    EXPECT_EQ(count(*db, "SELECT SUM(skip_count) FROM track_stats"), 1);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM open_play_positions"), 0);
    // Nothing is left for the next start, and the foreign rows are still nobody's to close.
    EXPECT_EQ(close_open_plays(*db, std::nullopt), 0u);
    expect_foreign_untouched(*db);
}

// An open play whose stored values another program or a database editor left of another
// kind: a track length that is no number is a length not known, and a play whose own noted
// position cannot be read stays open with its note, named in the log. The others are closed
// all the same, instead of every open play staying open at every start and exit.
TEST(OpenPlays, AnOddRowLeavesTheOtherOpenPlaysClosable) {
    mavelin::test::TempDir dir;
    auto db = open_store(dir);
    const char* paths[] = {"/m/a.flac", "/m/b.flac", "/m/c.flac"};  // ids 1 to 3
    for (const char* p : paths) start_play_session(*db, {.path = p, .duration = 200}, at("2026-05-01T10:00:00+00:00"));
    note_open_play_position(*db, "/m/a.flac", 150);
    note_open_play_position(*db, "/m/b.flac", 170);
    note_open_play_position(*db, "/m/c.flac", 60);
    exec(*db, "UPDATE track_stats SET duration = 'lang' WHERE path = '/m/b.flac'");
    exec(*db, "UPDATE open_play_positions SET position = 'x' WHERE session_id = 3");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(close_open_plays(*db, std::nullopt, at("2026-05-01T15:00:00+00:00")), 2u);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(row(*db, 1), "2026-05-01T10:02:30+00:00|150.0|0|0|0");
    EXPECT_EQ(row(*db, 2), "2026-05-01T10:02:50+00:00|170.0|0|0|0");
    EXPECT_EQ(row(*db, 3), "open|0.0|0|0|0");
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM open_play_positions WHERE session_id = 3"), 1);
    EXPECT_NE(err.find("[stats] open play 3 left open: "), std::string::npos) << err;
}

// A seek back does not take back what was heard before it, and what is heard after it (a
// part listened to again) is heard time too: a play counts the time it sounded, not the
// furthest point it reached.
TEST(OpenPlays, ASeekBackKeepsTheTimeHeardBeforeItAndCountsWhatIsHeardAgain) {
    struct Case {
        const char* what;
        std::vector<double> notes;
        double at_exit;
        const char* row;
    } cases[] = {
        {"a part heard again up to the exit", {180, 30}, 40, "2026-05-01T10:03:10+00:00|190.0|0|0|0"},
        {"the chorus heard three times", {100, 70, 100, 70, 100}, 100, "2026-05-01T10:02:40+00:00|160.0|0|0|0"},
        {"back to the start and heard through again", {200, 0, 150}, 150, "2026-05-01T10:05:50+00:00|350.0|0|0|0"},
        {"standing behind the seek at the exit", {180, 30}, 30, "2026-05-01T10:03:00+00:00|180.0|0|0|0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        mavelin::test::TempDir dir;
        auto db = open_store(dir);
        start_play_session(*db, {.path = "/m/c.flac", .duration = 240}, at("2026-05-01T10:00:00+00:00"));  // id 1
        for (double p : c.notes) note_open_play_position(*db, "/m/c.flac", p);
        EXPECT_EQ(close_open_plays(*db, PlayPosition{"/m/c.flac", c.at_exit}, at("2026-05-01T10:10:00+00:00")), 1u);
        EXPECT_EQ(row(*db, 1), c.row);
    }
}

// A long mix started from its beginning, taken up where it was left the day before (a jump
// to 3 h), and heard for 20 s before the program quits or crashes: the jump is no listening.
// Each note may have moved the position on by at most the time since the one before; more
// is a jump, of which only that time counts.
TEST(OpenPlays, AJumpForwardIsNoTimeHeardAtExitOrAfterACrash) {
    for (const bool crashed : {false, true}) {
        SCOPED_TRACE(crashed ? "crash" : "exit");
        mavelin::test::TempDir dir;
        auto db = open_store(dir);
        start_play_session(*db, {.path = "/m/mix.flac", .duration = 36000}, at("2026-05-01T10:00:00+00:00"));
        const double notes[] = {5, 10800, 10805, 10810, 10815};  // every 5 s; the second after the jump
        for (double p : notes) note_open_play_position(*db, "/m/mix.flac", p, 5.5);
        const auto current = crashed ? std::nullopt : std::optional(PlayPosition{"/m/mix.flac", 10819});
        EXPECT_EQ(close_open_plays(*db, current, at("2026-05-01T10:01:00+00:00"), 5.5), 1u);
        // 5 s before the jump, up to 5.5 s of the note across it, 15 s after it, 4 s at exit.
        EXPECT_EQ(row(*db, 1), crashed ? "2026-05-01T10:00:25.500+00:00|25.5|0|0|0"
                                       : "2026-05-01T10:00:29.500+00:00|29.5|0|0|0");
        EXPECT_EQ(counters(*db, "/m/mix.flac"), crashed ? "1,0,0,25.5" : "1,0,0,29.5");
    }
}

// An end closes this program's own open play of the track, not a paired device's open row of
// it that arrived after the local start; an end with only foreign rows open counts nothing.
TEST(OpenPlays, AnEndClosesItsOwnPlayNotAForeignRowOfTheSameTrack) {
    mavelin::test::TempDir dir;
    auto db = open_store(dir);
    start_play_session(*db, {.path = "/m/b.flac", .duration = 200}, at("2026-05-01T10:00:00+00:00"));  // id 1
    exec(*db, "INSERT INTO play_sessions (path, started_at, played_duration) VALUES "
              "('/m/b.flac', '2026-05-01T09:58:00+00:00', 150)");  // id 2, newer but not ours
    finish_play(*db, "/m/b.flac", 190, 200, false, true, at("2026-05-01T10:03:10+00:00"));
    EXPECT_EQ(row(*db, 1), "2026-05-01T10:03:10+00:00|190.0|0|1|1");
    EXPECT_EQ(row(*db, 2), "open|150.0|0|0|0");
    EXPECT_EQ(counters(*db, "/m/b.flac"), "1,0,1,190.0");

    exec(*db, "INSERT INTO track_stats (path, duration, play_count) VALUES ('/m/old.flac', 200, 1);"
              "INSERT INTO play_sessions (path, started_at) VALUES ('/m/old.flac', '2025-03-01T10:00:00+00:00')");
    for (const char* path : {"/m/b.flac", "/m/old.flac"}) {
        SCOPED_TRACE(path);
        const auto before = counters(*db, path);
        EXPECT_THROW(finish_play(*db, path, 10, 200, true, false), mavelin::Error);
        EXPECT_EQ(counters(*db, path), before);
    }
    EXPECT_EQ(row(*db, 2), "open|150.0|0|0|0");
}

// After a crash the next opening finds the position table as the crashed run left it, also
// one of an earlier version. An older store's first opening (its play-count repair reads
// every session) leaves the open rows of the version before alone: their skip counts stay
// at 0.
TEST(OpenPlays, ACrashedPlayIsClosedAtTheNextStartAndLeftoversAreNot) {
    mavelin::test::TempDir dir;
    {
        auto db = open_store(dir);
        add_foreign_open_rows(*db);
        start_play_session(*db, {.path = "/m/c.flac", .duration = 200}, at("2026-05-01T10:00:00+00:00"));  // id 4
        note_open_play_position(*db, "/m/c.flac", 40);
        exec(*db, "PRAGMA user_version = 4");
        // The position table as the version before kept it, without the name played under.
        exec(*db, "ALTER TABLE open_play_positions DROP COLUMN played_as");
    }
    auto db = open_store(dir);
    EXPECT_EQ(close_open_plays(*db, std::nullopt, at("2026-05-03T08:00:00+00:00")), 1u);
    EXPECT_EQ(row(*db, 4), "2026-05-01T10:00:40+00:00|40.0|0|0|0");
    EXPECT_EQ(counters(*db, "/m/c.flac"), "1,0,0,40.0");
    expect_foreign_untouched(*db);
    EXPECT_EQ(count(*db, "SELECT SUM(skip_count) FROM track_stats"), 0);
}

// The file renamed (the tag dialog) or moved while it plays: its rows, the open play among
// them, go to the new name, and the engine plays on from the open file under the old one.
// The position it reports under that name is still the play's, at the notes, at exit and
// after a crash; and an end sent under the old name still closes it, on the new row.
TEST(OpenPlays, APlayWhoseRowsMovedWhileItPlaysIsStillFoundUnderTheNameItStartedWith) {
    mavelin::test::TempDir dir;
    auto db = open_store(dir);
    start_play_session(*db, {.path = "/m/a.flac", .duration = 200}, at("2026-05-01T10:00:00+00:00"));  // id 1
    note_open_play_position(*db, "/m/a.flac", 20);
    rename_track_path(*db, "/m/a.flac", "/m/b.flac");
    note_open_play_position(*db, "/m/a.flac", 120);
    start_play_session(*db, {.path = "/m/c.flac", .duration = 200}, at("2026-05-01T10:10:00+00:00"));  // id 2
    note_open_play_position(*db, "/m/c.flac", 30);
    rename_track_path(*db, "/m/c.flac", "/m/d.flac");
    note_open_play_position(*db, "/m/c.flac", 90);
    // Quit while the engine holds the first file: the second is closed as a crash would leave it.
    EXPECT_EQ(close_open_plays(*db, PlayPosition{"/m/a.flac", 150}, at("2026-05-01T10:20:00+00:00")), 2u);
    EXPECT_EQ(row(*db, 1), "2026-05-01T10:02:30+00:00|150.0|0|0|0");
    EXPECT_EQ(row(*db, 2), "2026-05-01T10:11:30+00:00|90.0|0|0|0");
    EXPECT_EQ(counters(*db, "/m/b.flac"), "1,0,0,150.0");
    EXPECT_EQ(counters(*db, "/m/d.flac"), "1,0,0,90.0");

    // Moved to another folder by the moved-tracks check while it played; the page still names
    // the old file at the end.
    start_play_session(*db, {.path = "/m/x/e.flac", .duration = 200}, at("2026-05-01T11:00:00+00:00"));  // id 3
    relink_path(*db, "/m/x/e.flac", "/m/y/e.flac");
    finish_play(*db, "/m/x/e.flac", 190, 200, false, true, at("2026-05-01T11:03:10+00:00"));
    EXPECT_EQ(row(*db, 3), "2026-05-01T11:03:10+00:00|190.0|0|1|1");
    EXPECT_EQ(counters(*db, "/m/y/e.flac"), "1,0,1,190.0");
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM open_play_positions"), 0);
    // Closed: a second end under either name counts nothing.
    for (const char* path : {"/m/x/e.flac", "/m/y/e.flac"})
        EXPECT_THROW(finish_play(*db, path, 10, 200, true, false), mavelin::Error) << path;
    EXPECT_EQ(counters(*db, "/m/y/e.flac"), "1,0,1,190.0");
}

// The player's thread notes the position every few seconds, also while the background build
// of the query structures (a stand-in on a second connection) runs: unannounced, each note
// polled for the lock until the busy time-out, holding up the player's events, and was lost.
TEST(OpenPlays, ANoteBesideTheBackgroundBuildGoesBeforeItsNextStep) {
    mavelin::test::TempDir dir;
    auto db = open_store(dir);
    start_play_session(*db, {.path = "/m/a.flac", .duration = 200}, at("2026-05-01T10:00:00+00:00"));  // id 1
    StandInBuild build(*db, dir.path());
    build.expect_within_a_few_steps("note", [&] { note_open_play_position(*db, "/m/a.flac", 60); });
    build.stop();
    EXPECT_EQ(text(*db, "SELECT position FROM open_play_positions WHERE session_id = 1"), "60.0");
}

}  // namespace
}  // namespace mavelin::stats::test
