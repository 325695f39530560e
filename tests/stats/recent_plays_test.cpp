// Recent plays, the windowed top lists and the console program's recent tracks.
#include <gtest/gtest.h>

#include "stats/audio_hash.hpp"
#include "stats/play_fixture.hpp"
#include "stats/play_recording.hpp"
#include "stats/play_summaries.hpp"
#include "stats/recent_plays.hpp"
#include "stats/stats_schema.hpp"
#include "support/audio_fixtures.hpp"

namespace mavelin::stats {
namespace {

using mavelin::test::TempDir;
using namespace mavelin::stats::test;

const Timestamp kNow = utc("2026-03-10T12:00:00.25+00:00");

TEST(RecentPlays, NewestFirstWithOffsetAndMissingTrackRow) {
    TempDir dir;
    auto db = open_store(dir);
    add_track(*db, "/a", 0, 0, ", title, artist", ", 'Ta', 'Aa'");
    add_play(*db, "/a", "2026-03-10T10:00:00+00:00");
    add_play(*db, "/a", "2026-03-10T11:00:00+00:00", 12.5);
    add_play(*db, "/a", "2026-03-10T12:00:00+00:00");
    auto rows = recent_plays(*db, 2, 1);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(dump(json(rows[0])),
              R"({"path":"/a","title":"Ta","artist":"Aa","started_at":"2026-03-10T11:00:00+00:00",)"
              R"("played_duration":12.5,"was_skipped":false,"was_completed":false})");
    EXPECT_EQ(rows[1].started_at, "2026-03-10T10:00:00+00:00");
    // A session whose track row is gone (foreign keys off, as a relink may leave it).
    exec(*db, "PRAGMA foreign_keys = OFF; INSERT INTO play_sessions (path, started_at, was_skipped) VALUES "
              "('/gone', '2026-03-11T00:00:00+00:00', 1); PRAGMA foreign_keys = ON;");
    auto newest = recent_plays(*db, 1, 0);
    ASSERT_EQ(newest.size(), 1u);
    EXPECT_FALSE(newest[0].title);
    EXPECT_TRUE(newest[0].was_skipped);
}

// Starts stored to the second (an earlier version, another device) make a quick run of
// skips share one text: the list stays newest first through them, on every page.
TEST(RecentPlays, PlaysStartedInTheSameSecondComeNewestRecordedFirst) {
    TempDir dir;
    auto db = open_store(dir);
    for (const char* p : {"/a", "/b", "/c", "/d"}) add_track(*db, p);
    add_play(*db, "/a", "2026-03-10T10:00:00+00:00");
    add_play(*db, "/b", "2026-03-10T10:00:05+00:00", 1.0);
    add_play(*db, "/c", "2026-03-10T10:00:05+00:00", 1.0);
    add_play(*db, "/d", "2026-03-10T10:00:05+00:00");
    auto paths = [&](std::uint32_t limit, std::uint32_t offset) {
        std::vector<std::string> out;
        for (const auto& r : recent_plays(*db, limit, offset)) out.push_back(r.path);
        return out;
    };
    EXPECT_EQ(paths(10, 0), (std::vector<std::string>{"/d", "/c", "/b", "/a"}));
    EXPECT_EQ(paths(1, 1), (std::vector<std::string>{"/c"}));
    EXPECT_EQ(paths(2, 2), (std::vector<std::string>{"/b", "/a"}));
}

// Starts that are no date (another program's seconds, an empty or damaged text) stand
// where their texts sort, on every page, with the start-time index and without it: such
// a play is not listed above the newest real plays.
TEST(RecentPlays, StartsThatAreNoDateStandWhereTheirTextsSort) {
    TempDir dir;
    auto db = open_store(dir);
    add_track(*db, "/a");
    const char* const starts[] = {"2026-03-10T11:00:00+00:00", "1773568800", "2026-03-10 09:00:00", "",
                                  "2026-03-1 gestern", "2026-03-09T23:59:59Z", " 2026-03-15", "2026-03-11T00:30:00+02:00",
                                  "2026/03/12 10:00", "2026-03-10T11:00:00+00:00"};
    for (int copy = 0; copy < 3; ++copy)
        for (const char* v : starts)
            exec(*db, "INSERT INTO play_sessions (path, started_at) VALUES ('/a', " + sqlite::quote_literal(v) + ")");
    std::vector<std::string> expected;
    db->locked([&](Connection& c) {
        auto st = c.prepare("SELECT started_at FROM play_sessions ORDER BY started_at DESC, id DESC");
        while (st.step()) expected.push_back(st.text(0));
    });
    auto paged = [&](std::uint32_t size) {
        std::vector<std::string> out;
        for (std::uint32_t offset = 0;; offset += size) {
            const auto page = recent_plays(*db, size, offset);
            if (page.empty()) return out;
            for (const auto& r : page) out.push_back(r.started_at);
        }
    };
    ASSERT_TRUE(db->locked([](Connection& c) { return start_index_built(c); }));
    EXPECT_EQ(paged(4), expected);
    EXPECT_EQ(paged(100), expected);
    exec(*db, "DROP INDEX idx_sessions_started");
    EXPECT_EQ(paged(4), expected);
}

TEST(RecentPlays, WindowCountsEndedPlaysAndJoinsCaseVariants) {
    TempDir dir;
    auto db = open_store(dir);
    add_track(*db, "/m/One.mp3", 40, 0, ", artist", ", 'Band'");
    add_track(*db, "/m/one.mp3", 1, 0, ", artist", ", 'BAND'");
    add_track(*db, "/m/two.mp3", 9, 0, ", artist", ", '  '");
    add_play(*db, "/m/One.mp3", "2026-03-08T12:00:00+00:00", 4.0);    // two days ago
    add_play(*db, "/m/One.mp3", "2026-03-09T12:00:00+00:00", 30.0);
    add_play(*db, "/m/one.mp3", "2026-03-10T11:00:00+00:00", 10.0);
    add_play(*db, "/m/one.mp3", "2026-03-10T11:30:00+00:00", 0.0);    // still open
    add_play(*db, "/m/two.mp3", "2026-03-09T00:00:00+00:00", 100.0);
    add_play(*db, "/m/two.mp3", "2026-02-01T00:00:00+00:00", 100.0);  // outside 7 days

    auto top = get_top_tracks_last_n_days(*db, 7, 10, kNow);
    ASSERT_EQ(top.size(), 3u);
    // Both case forms are listed, each with the three plays of either form.
    EXPECT_EQ(top[0].play_count, 3u);
    EXPECT_EQ(top[1].play_count, 3u);
    EXPECT_NE(top[0].path, top[1].path);
    EXPECT_EQ(top[2].path, "/m/two.mp3");
    EXPECT_EQ(top[2].play_count, 1u);
    EXPECT_EQ(get_top_tracks_last_n_days(*db, 3650, 1, kNow).size(), 1u);
    EXPECT_TRUE(get_top_tracks_last_n_days(*db, 0, 10, kNow).empty());

    // Band and BAND are one artist: 3 plays joined to each of the two rows; blanks left out.
    auto artists = top_artists_since(*db, 7, 10, kNow);
    ASSERT_EQ(artists.size(), 1u);
    EXPECT_EQ(artists[0].plays, 6u);
    EXPECT_TRUE(top_artists_since(*db, 0, 10, kNow).empty());
}

TEST(RecentPlays, PlaysDatedAfterTodayCountInNoWindow) {
    // A clock that read a later year kept its plays at the top of every "last N days" list
    // until that year came, over what the user really played.
    for (const bool structures : {true, false}) {
        SCOPED_TRACE(structures ? "with the summaries" : "from the sessions");
        TempDir dir;
        auto db = create_stats_database(dir.path(), OpenStatsOptions{.start_maintenance = false,
                                                                     .build_query_structures = structures});
        add_track(*db, "/m/ahead.mp3", 0, 0, ", artist", ", 'Ahead'");
        add_track(*db, "/m/real.mp3", 0, 0, ", artist", ", 'Real'");
        for (const char* at : {"2099-01-01T00:00:00+00:00", "2099-01-02T00:00:00+00:00", "2026-03-11T00:00:00+00:00"})
            add_play(*db, "/m/ahead.mp3", at);
        add_play(*db, "/m/ahead.mp3", "2026-03-10T23:00:00+00:00");  // later today: still today's
        add_play(*db, "/m/real.mp3", "2026-03-09T12:00:00+00:00");
        add_play(*db, "/m/real.mp3", "2026-03-10T08:00:00+00:00");
        for (const std::uint32_t days : {0u, 7u, 3650u}) {
            SCOPED_TRACE(days);
            const auto top = get_top_tracks_last_n_days(*db, days, 10, kNow);
            const auto artists = top_artists_since(*db, days, 10, kNow);
            if (days == 0) {
                ASSERT_EQ(top.size(), 1u);
                EXPECT_EQ(top[0].path, "/m/ahead.mp3");
                EXPECT_EQ(top[0].play_count, 1u);
                ASSERT_EQ(artists.size(), 1u);
                EXPECT_EQ(artists[0].plays, 1u);
                continue;
            }
            ASSERT_EQ(top.size(), 2u);
            EXPECT_EQ(top[0].path, "/m/real.mp3");
            EXPECT_EQ(top[0].play_count, 2u);
            EXPECT_EQ(top[1].play_count, 1u);
            ASSERT_EQ(artists.size(), 2u);
            EXPECT_EQ(artists[0].artist, "Real");
            EXPECT_EQ(artists[1].plays, 1u);
        }
    }
}

// A song heard here three times and twice from a paired device (a copy of one audio hash) is
// one entry of five plays, under the file here, ranked above a song heard four times; a
// hash of digital silence names no one song, so its two rows stay apart.
TEST(RecentPlays, ASongHeardHereAndOnAPairedDeviceIsOneEntry) {
    for (const bool structures : {true, false}) {
        SCOPED_TRACE(structures ? "with the summaries" : "from the sessions");
        TempDir dir;
        auto db = create_stats_database(dir.path(), OpenStatsOptions{.start_maintenance = false,
                                                                     .build_query_structures = structures});
        const std::string silence = mavelin::test::silence_audio_hash(dir.path());
        ASSERT_TRUE(audio_hash_of_uniform_block(silence));
        const std::string peer = "peer://laptop/%2Fm%2Fsong.mp3";
        add_track(*db, peer, 0, 0, ", artist, audio_hash", ", 'Band', 'abcdef0123456789_5000'");
        add_track(*db, "/m/song.mp3", 0, 0, ", artist, audio_hash", ", 'Band', 'abcdef0123456789_5000'");
        add_track(*db, "/m/other.mp3", 0, 0, ", artist", ", 'Band'");
        add_track(*db, "/m/quiet-a.wav", 0, 0, ", artist, audio_hash", ", 'Band', " + sqlite::quote_literal(silence));
        add_track(*db, "/m/quiet-b.wav", 0, 0, ", artist, audio_hash", ", 'Band', " + sqlite::quote_literal(silence));
        for (const char* at : {"2026-03-08T10:00:00+00:00", "2026-03-09T10:00:00+00:00", "2026-03-10T10:00:00+00:00"})
            add_play(*db, "/m/song.mp3", at);
        add_play(*db, peer, "2026-03-09T20:00:00+00:00");
        add_play(*db, peer, "2026-03-10T08:00:00+00:00");
        add_play(*db, peer, "2026-01-01T08:00:00+00:00");  // outside the week
        for (const char* at : {"2026-03-07T10:00:00+00:00", "2026-03-08T11:00:00+00:00", "2026-03-09T11:00:00+00:00",
                               "2026-03-10T11:00:00+00:00"})
            add_play(*db, "/m/other.mp3", at);
        add_play(*db, "/m/quiet-a.wav", "2026-03-10T09:00:00+00:00");
        add_play(*db, "/m/quiet-b.wav", "2026-03-10T09:30:00+00:00");
        std::vector<std::pair<std::string, std::uint32_t>> got;
        for (const auto& r : get_top_tracks_last_n_days(*db, 7, 10, kNow)) got.emplace_back(r.path, r.play_count);
        EXPECT_EQ(got, (std::vector<std::pair<std::string, std::uint32_t>>{
                           {"/m/song.mp3", 5}, {"/m/other.mp3", 4}, {"/m/quiet-a.wav", 1}, {"/m/quiet-b.wav", 1}}));
        const auto first = get_top_tracks_last_n_days(*db, 7, 1, kNow);
        ASSERT_EQ(first.size(), 1u);
        EXPECT_EQ(first[0].path, "/m/song.mp3");
        // The places the copies took of a short list go to the tracks after them.
        const auto three = get_top_tracks_last_n_days(*db, 7, 3, kNow);
        ASSERT_EQ(three.size(), 3u);
        EXPECT_EQ(three[2].path, "/m/quiet-a.wav");
    }
}

TEST(RecentPlays, ArtistsDifferingInCaseFormOneEntry) {
    TempDir dir;
    auto db = open_store(dir);
    add_track(*db, "/a", 0, 0, ", artist", ", 'Guest'");
    add_track(*db, "/b", 0, 0, ", artist", ", 'GUEST'");
    for (int i = 0; i < 2; ++i) add_play(*db, "/a", "2026-03-09T0" + std::to_string(i) + ":00:00+00:00");
    for (int i = 0; i < 3; ++i) add_play(*db, "/b", "2026-03-09T1" + std::to_string(i) + ":00:00+00:00");
    auto artists = top_artists_since(*db, 7, 10, kNow);
    ASSERT_EQ(artists.size(), 1u);
    EXPECT_EQ(artists[0].plays, 5u);
}

// An artist spelt two ways is named by its row first in path order, whichever of its
// tracks was played first, in a short window and a long one alike, and after the
// summaries are filled again from the sessions.
TEST(RecentPlays, AnArtistSpeltTwoWaysKeepsOneNameAcrossWindowsAndRefills) {
    for (const bool later_first : {false, true}) {
        SCOPED_TRACE(later_first ? "the later path played first" : "the earlier path played first");
        TempDir dir;
        auto db = open_store(dir);
        add_track(*db, "/m/a.mp3", 0, 0, ", artist", ", 'Band'");
        add_track(*db, "/m/b.mp3", 0, 0, ", artist", ", 'band'");
        const char* first = later_first ? "/m/b.mp3" : "/m/a.mp3";
        const char* second = later_first ? "/m/a.mp3" : "/m/b.mp3";
        add_play(*db, first, "2026-03-09T08:00:00+00:00");
        add_play(*db, second, "2026-03-09T09:00:00+00:00");
        add_play(*db, second, "2020-01-01T09:00:00+00:00");
        auto names = [&] {
            std::vector<std::pair<std::string, std::uint32_t>> out;
            for (std::uint32_t days : {2u, 3000u})
                for (const auto& a : top_artists_since(*db, days, 10, kNow)) out.emplace_back(a.artist, a.plays);
            return out;
        };
        const std::vector<std::pair<std::string, std::uint32_t>> want{{"Band", 2}, {"Band", 3}};
        EXPECT_EQ(names(), want);
        exec(*db, "DELETE FROM summary_meta");
        db->locked([](Connection& c) { ensure_summaries(c); });
        EXPECT_EQ(names(), want) << "filled again";
    }
}

TEST(RecentPlays, CutoffKeepsTheFractionAndRefusesImpossibleWindows) {
    EXPECT_EQ(window_cutoff(7, kNow), "2026-03-03T12:00:00.250+00:00");
    EXPECT_EQ(window_cutoff(0, utc("2026-03-10T12:00:00+00:00")), "2026-03-10T12:00:00+00:00");
    EXPECT_EQ(window_cutoff(730000, kNow).substr(0, 4), "0027");
    EXPECT_THROW(window_cutoff(4294967295u, kNow), mavelin::Error);
}

TEST(RecentTracks, MostRecentlyPlayedFirst) {
    TempDir dir;
    auto db = open_store(dir);
    add_track(*db, "/nine", 1, 0, ", last_played", ", '2026-03-10T09:00:00+00:00'");
    add_track(*db, "/noon", 1, 0, ", last_played", ", '2026-03-10T12:00:00+00:00'");
    add_track(*db, "/ten", 1, 0, ", last_played", ", '2026-03-10T10:00:00+00:00'");
    add_track(*db, "/never", 0);
    auto rows = recent_tracks(*db, 2);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].path, "/noon");
    EXPECT_EQ(rows[1].path, "/ten");
    EXPECT_TRUE(recent_tracks(*db, 0).empty());
    exec(*db, "UPDATE track_stats SET play_count = -1 WHERE path = '/ten'");
    EXPECT_THROW(recent_tracks(*db, 5), sqlite::RowError);
}

// A song kept in two folders shares its last play between both copies: played once, it is
// one line of the recent list, not one per copy. A row without a hash is no one's copy.
TEST(RecentTracks, ASongKeptInTwoFoldersIsListedOnce) {
    TempDir dir;
    auto db = open_store(dir);
    add_track(*db, "/m/a.mp3", 0, 0, ", audio_hash", ", 'ha'");
    add_track(*db, "/backup/a.mp3", 0, 0, ", audio_hash", ", 'ha'");
    add_track(*db, "/m/b.mp3", 0, 0, ", audio_hash", ", NULL");
    start_play_session(*db, {.path = "/m/b.mp3", .duration = 200}, utc("2026-03-10T09:00:00+00:00"));
    start_play_session(*db, {.path = "/backup/a.mp3", .duration = 200}, utc("2026-03-10T10:00:00+00:00"));
    std::vector<std::string> listed;
    for (const auto& row : recent_tracks(*db, 2)) listed.push_back(row.path);
    EXPECT_EQ(listed, (std::vector<std::string>{"/m/a.mp3", "/m/b.mp3"}));
    EXPECT_EQ(recent_tracks(*db, 1).size(), 1u);
}

}  // namespace
}  // namespace mavelin::stats
