// Play recording: the session row, the counters, the listening-session grouping and the
// breakdown tables.
#include <gtest/gtest.h>

#include "stats/open_plays.hpp"
#include "stats/play_recording.hpp"
#include "stats/ratings_tags.hpp"
#include "stats/stats_fixture.hpp"
#include "stats/sync_recorder.hpp"
#include "stats/time_stats.hpp"
#include "stats/top_lists.hpp"
#include "stats/track_resolution.hpp"

namespace mavelin::stats {
namespace {

using mavelin::test::TempDir;
using namespace mavelin::stats::test;
using namespace std::chrono;

Timestamp at(const char* text) { return *parse_rfc3339(text); }

std::string session(StatsDatabase& db, const std::string& cols, int id) {
    return text(db, "SELECT " + cols + " FROM play_sessions WHERE id = " + std::to_string(id)).value_or("<null>");
}

TEST(PlayRecording, SkippedButEdgePlayFillsEverySessionField) {
    TempDir dir;
    auto db = open_store(dir);
    PlayStart p{.path = "/m/a.mp3", .title = "A", .duration = 300.0, .genre = "Jazz", .year = 1999, .bitrate = 320,
                .sample_rate = 44100, .shuffle_mode = true, .channels = 2, .file_format = "mp3"};
    start_play_session(*db, p, at("2026-12-19T15:30:12.047+00:00"));  // a Saturday
    finish_play(*db, "/m/a.mp3", 290.0, 300.0, true, false, at("2026-12-19T15:35:02+00:00"));
    EXPECT_EQ(session(*db,
                      "path || '|' || started_at || '|' || ended_at || '|' || played_duration || '|' || was_skipped || "
                      "'|' || was_completed || '|' || naturally_ended || '|' || "
                      "COALESCE(skip_position_seconds, 'null') || '|' || "
                      "data_quality_flag || '|' || play_hour || '|' || play_weekday || '|' || listening_session_id || "
                      "'|' || position_in_session || '|' || shuffle_mode || '|' || COALESCE(seconds_since_prev_play, "
                      "'null') || '|' || genre || '|' || year",
                      1),
              "/m/a.mp3|2026-12-19T15:30:12.047+00:00|2026-12-19T15:35:02+00:00|290.0|0|1|0|null|edge|15|5|"
              "ls-20261219T153012.047|1|1|null|Jazz|1999");
    EXPECT_EQ(text(*db, "SELECT play_count || ',' || skip_count || ',' || complete_count || ',' || total_play_time || "
                        "',' || first_played || ',' || last_played FROM track_stats"),
              "1,0,1,290.0,2026-12-19T15:30:12.047+00:00,2026-12-19T15:30:12.047+00:00");
    EXPECT_EQ(text(*db, "SELECT bitrate_range || play_count FROM quality_stats"), "High (257-320 kbps)1");
    EXPECT_EQ(text(*db, "SELECT genre || total_plays || track_count FROM genre_stats"), "Jazz11");
}

TEST(PlayRecording, ListeningSessionsFollowTheGapBetweenStarts) {
    TempDir dir;
    auto db = open_store(dir);
    auto t0 = at("2026-01-05T10:00:00+00:00");
    start_play_session(*db, {.path = "/a", .duration = 100}, t0);
    start_play_session(*db, {.path = "/b", .duration = 100}, t0 + seconds(900));
    start_play_session(*db, {.path = "/c", .duration = 100}, t0 + seconds(1801));
    EXPECT_EQ(session(*db, "listening_session_id || position_in_session || seconds_since_prev_play", 2),
              "ls-20260105T100000.0002900.0");
    EXPECT_EQ(session(*db, "listening_session_id || position_in_session || seconds_since_prev_play", 3),
              "ls-20260105T103001.0001901.0");
    exec(*db, "UPDATE play_sessions SET started_at = 'broken' WHERE id = 3");
    start_play_session(*db, {.path = "/a", .duration = 0}, t0 + seconds(1802));
    EXPECT_EQ(session(*db, "position_in_session || seconds_since_prev_play", 4), "1901.0");
    exec(*db, "UPDATE play_sessions SET listening_session_id = NULL WHERE id = 4");
    start_play_session(*db, {.path = "/a", .duration = 0}, t0 + seconds(1803));
    EXPECT_EQ(session(*db, "position_in_session || seconds_since_prev_play", 5), "11.0");
    // A start with duration 0 ("unknown") keeps the stored length.
    EXPECT_EQ(text(*db, "SELECT duration FROM track_stats WHERE path = '/a'"), "100.0");
}

// The gap is the whole seconds between the starts, cut toward zero, also across a clock
// that went back and from a start centuries before (further than nanoseconds reach).
TEST(PlayRecording, TheGapSinceThePreviousStartIsItsWholeSeconds) {
    struct Case {
        const char* previous;
        const char* now;
        std::string session_and_gap;
    };
    const auto centuries = duration_cast<seconds>(sys_days(2026y / 1 / 5) + hours(10) - sys_days(1700y / 1 / 1));
    const Case cases[] = {
        {"2026-01-05T10:00:00.700+00:00", "2026-01-05T10:15:00.200+00:00", "same 2 899.0"},
        {"2026-01-05T10:00:00.200+00:00", "2026-01-05T10:15:00.700+00:00", "same 2 900.0"},
        {"2026-01-05T10:00:00.200+00:00", "2026-01-05T09:59:59.700+00:00", "same 2 0.0"},
        {"2026-01-05T10:00:00.200+00:00", "2026-01-05T09:59:58.700+00:00", "same 2 -1.0"},
        {"1700-01-01T00:00:00+00:00", "2026-01-05T10:00:00+00:00",
         "new 1 " + std::to_string(centuries.count()) + ".0"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto db = open_store(dir);
        add_track(*db, "/a");
        exec(*db, std::string("INSERT INTO play_sessions (path, started_at, listening_session_id, "
                              "position_in_session) VALUES ('/a', '") +
                      c.previous + "', 'ls-earlier', 1)");
        start_play_session(*db, {.path = "/b", .duration = 100}, at(c.now));
        EXPECT_EQ(session(*db,
                          "CASE listening_session_id WHEN 'ls-earlier' THEN 'same' ELSE 'new' END || ' ' || "
                          "position_in_session || ' ' || seconds_since_prev_play",
                          2),
                  c.session_and_gap)
            << c.previous << " " << c.now;
    }
}

// A paired device's plays arrive with their own times and listening sessions, stored after
// this device's newest play: the next play here still continues this device's session,
// measured from its own previous start, whether the merged play is old or recent.
TEST(PlayRecording, APairedDevicesMergedPlaysLeaveTheLocalListeningSessionAlone) {
    for (const char* merged : {"2026-01-04T08:00:00+00:00", "2026-01-05T19:58:00+00:00"}) {
        TempDir dir;
        auto db = open_store(dir);
        auto t0 = at("2026-01-05T20:00:00+00:00");
        start_play_session(*db, {.path = "/a", .duration = 100}, t0);
        add_track(*db, "/phone");
        exec(*db, std::string("INSERT INTO play_sessions (path, started_at, ended_at, listening_session_id, "
                              "origin_device) VALUES ('/phone', '") +
                      merged + "', '" + merged + "', 'ls-phone', 'peer-1')");
        start_play_session(*db, {.path = "/b", .duration = 100}, t0 + seconds(120));
        EXPECT_EQ(session(*db, "listening_session_id || ' ' || position_in_session || ' ' || seconds_since_prev_play",
                          3),
                  "ls-20260105T200000.000 2 120.0")
            << merged;
    }
}

TEST(PlayRecording, EndRulesAndClamps) {
    TempDir dir;
    auto db = open_store(dir);
    struct Case {
        double played, total;
        bool skipped;
        const char* fields;  // was_completed, skip_position_seconds, data_quality_flag
    } cases[] = {
        {1.5, 300, true, "0|1.5|likely_misclick"}, {1.5, 300, false, "0|null|likely_misclick"},
        {240, 300, true, "1|null|ok"},             {100, 300, true, "0|100.0|ok"},
        {290, 0, true, "0|290.0|ok"},              {-50, 300, false, "0|null|likely_misclick"},
    };
    int id = 0;
    for (const auto& c : cases) {
        start_play_session(*db, {.path = "/t", .duration = c.total});
        finish_play(*db, "/t", c.played, c.total, c.skipped, false);
        ++id;
        EXPECT_EQ(session(*db,
                          "was_completed || '|' || COALESCE(skip_position_seconds, 'null') || '|' || "
                          "data_quality_flag",
                          id),
                  c.fields)
            << c.played << "/" << c.total;
    }
    // A negative listened time never lowers the total.
    EXPECT_EQ(text(*db, "SELECT total_play_time FROM track_stats"), "633.0");
}

// A clock set back while a track plays (a time service after a wake, the user) reads its end
// before its start: the row ends where the time heard from its start leads, never before it.
// Set forward, or read as usual, the end is the clock's.
TEST(PlayRecording, APlayNeverEndsBeforeItStarted) {
    struct Case {
        const char* end_clock;
        const char* ended_at;
    } cases[] = {
        {"2026-01-05T09:00:00+00:00", "2026-01-05T10:03:20+00:00"},
        {"2025-01-05T10:00:00+00:00", "2026-01-05T10:03:20+00:00"},
        {"2026-01-05T10:05:00+00:00", "2026-01-05T10:05:00+00:00"},
        {"2026-01-05T18:00:00+00:00", "2026-01-05T18:00:00+00:00"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto db = open_store(dir);
        start_play_session(*db, {.path = "/a", .duration = 240}, at("2026-01-05T10:00:00+00:00"));
        finish_play(*db, "/a", 200.0, 240.0, false, true, at(c.end_clock));
        EXPECT_EQ(session(*db, "ended_at", 1), c.ended_at) << c.end_clock;
        // One the program closes itself at its exit ends where the time noted, 200 s, leads.
        start_play_session(*db, {.path = "/b", .duration = 240}, at("2026-01-05T10:00:00+00:00"));
        note_open_play_position(*db, "/b", 200.0, 1e9);
        close_open_plays(*db, std::nullopt, at(c.end_clock));
        EXPECT_EQ(session(*db, "ended_at", 2), "2026-01-05T10:03:20+00:00") << c.end_clock;
    }
}

// Whatever the caller says, a track that ran out by itself is no skip, and one heard to the
// completion share is no skip either: a row is never skipped and completed at once, and the
// skip counter moves only with a row that says skipped.
TEST(PlayRecording, ANaturalEndIsNeverASkipAndNoRowIsBoth) {
    TempDir dir;
    auto db = open_store(dir);
    struct Case {
        double played, total;
        bool skipped, natural;
        const char* flags;  // was_skipped, was_completed, naturally_ended, skip_position_seconds
    } cases[] = {
        {33.2, 32, true, true, "0|1|1|null"},    // ran out while another track was queued
        {5, 32, true, true, "0|0|1|null"},       // ran out after a seek near its end
        {19.76, 21, true, false, "0|1|0|null"},  // left for a station with most of it heard
        {10, 21, true, false, "1|0|0|10.0"},
        {10, 21, false, false, "0|0|0|null"},
    };
    int id = 0;
    for (const auto& c : cases) {
        start_play_session(*db, {.path = "/t", .duration = c.total});
        finish_play(*db, "/t", c.played, c.total, c.skipped, c.natural);
        ++id;
        EXPECT_EQ(session(*db,
                          "was_skipped || '|' || was_completed || '|' || naturally_ended || '|' || "
                          "COALESCE(skip_position_seconds, 'null')",
                          id),
                  c.flags)
            << c.played << "/" << c.total;
    }
    EXPECT_EQ(count(*db, "SELECT skip_count FROM track_stats"), 1);
    EXPECT_EQ(count(*db, "SELECT complete_count FROM track_stats"), 2);
}

// Half a play counts nothing: a start that fails part way leaves no rows behind, and an
// end that finds no open start of its own (that one, or one already closed) is refused.
TEST(PlayRecording, AnEndWithoutItsStartCountsNothing) {
    TempDir dir;
    auto db = open_store(dir);
    start_play_session(*db, {.path = "/t", .duration = 10, .genre = "Jazz"});
    finish_play(*db, "/t", 9, 10, false, true);
    const std::string counters =
        "SELECT play_count || ',' || skip_count || ',' || complete_count || ',' || total_play_time FROM track_stats";
    const std::string before = text(*db, counters).value_or("");
    ASSERT_EQ(before, "1,0,1,9.0");

    // The disk fills up between the play's count and its session row.
    exec(*db, "CREATE TEMP TRIGGER full_disk BEFORE INSERT ON play_sessions BEGIN "
              "SELECT RAISE(FAIL, 'database or disk is full'); END");
    EXPECT_THROW(start_play_session(*db, {.path = "/t", .duration = 10, .genre = "Jazz"}), sqlite::Error);
    exec(*db, "DROP TRIGGER full_disk");
    EXPECT_EQ(text(*db, counters), before);
    EXPECT_EQ(count(*db, "SELECT total_plays FROM genre_stats"), 1);

    auto& rec = SyncRecorder::instance();
    rec.take();
    for (const char* path : {"/t", "/T", "/never-started"}) {
        SCOPED_TRACE(path);
        try {
            finish_play(*db, path, 10, 10, true, false);
            ADD_FAILURE() << "an end without its start was counted";
        } catch (const mavelin::Error& e) {
            EXPECT_EQ(std::string(e.what()), kNoOpenPlayText);
        }
    }
    EXPECT_EQ(text(*db, counters), before);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM play_sessions WHERE ended_at IS NULL"), 0);
    EXPECT_TRUE(rec.take().empty());
}

TEST(PlayRecording, CaseVariantsAndHashTwins) {
    TempDir dir;
    auto db = open_store(dir);
    exec(*db, "INSERT INTO track_stats (path, audio_hash) VALUES ('/m/A.mp3', 'h_1'), ('/m/twin.mp3', 'h_1')");
    start_play_session(*db, {.path = "/m/a.mp3", .duration = 10});
    // Only a case variant exists: the play lands on it.
    EXPECT_EQ(text(*db, "SELECT path FROM play_sessions"), "/m/A.mp3");
    EXPECT_EQ(count(*db, "SELECT play_count FROM track_stats WHERE path = '/m/twin.mp3'"), 1);
    // Its end carries the counters over to the twin as well.
    finish_play(*db, "/m/a.mp3", 9.0, 10.0, false, true);
    EXPECT_EQ(count(*db, "SELECT complete_count FROM track_stats WHERE path = '/m/twin.mp3'"), 1);
    EXPECT_EQ(count(*db, "SELECT CAST(total_play_time AS INTEGER) FROM track_stats WHERE path = '/m/twin.mp3'"), 9);
    // The seeks of that play are the variant's too, as its start and end are.
    insert_playback_event(*db, "/m/a.mp3", "seek", 2, 2.0, 8.0);
    insert_playback_event(*db, "/m/a.mp3", "seek", 8, 8.0, 1.0);
    EXPECT_EQ(text(*db, "SELECT seek_forward_count || ',' || seek_backward_count FROM track_stats WHERE path = '/m/A.mp3'"),
              "1,1");
    EXPECT_EQ(text(*db, "SELECT group_concat(DISTINCT path) FROM playback_events"), "/m/A.mp3");
    // With an exact row the exact path wins over the variant.
    exec(*db, "INSERT INTO track_stats (path) VALUES ('/m/a.mp3')");
    start_play_session(*db, {.path = "/m/a.mp3", .duration = 10});
    EXPECT_EQ(session(*db, "path", 2), "/m/a.mp3");
}

// A copy of a recording carries its counters but no first play of its own: its first play
// is the recording's, so it is no discovery of the week it is first played under its path.
TEST(PlayRecording, ACopysFirstPlayIsTheRecordingsFirstPlay) {
    TempDir dir;
    auto db = open_store(dir);
    exec(*db, "INSERT INTO track_stats (path, audio_hash, play_count, first_played) VALUES "
              "('/m/album/a.mp3', 'h_1', 5, '2025-06-01T10:00:00+00:00'), ('/m/best of/a.mp3', 'h_1', 5, NULL), "
              "('/m/other.mp3', 'h_2', 0, NULL)");
    const auto now = at("2026-03-12T08:00:00+00:00");
    for (const char* path : {"/m/best of/a.mp3", "/m/other.mp3", "/m/new.mp3"})
        start_play_session(*db, {.path = path, .duration = 100}, now);
    EXPECT_EQ(text(*db, "SELECT group_concat(path || ' ' || play_count || ' ' || first_played, ', ') FROM "
                        "(SELECT * FROM track_stats ORDER BY path)"),
              "/m/album/a.mp3 6 2025-06-01T10:00:00+00:00, /m/best of/a.mp3 6 2025-06-01T10:00:00+00:00, "
              "/m/new.mp3 1 2026-03-12T08:00:00+00:00, /m/other.mp3 1 2026-03-12T08:00:00+00:00");
    const auto d = get_discovery_stats(*db, now);
    EXPECT_EQ(d.discoveries_this_week, 2u);
    EXPECT_EQ(d.repeats_this_week, 1u);
}

// Players, the phone API and tag editors spell one artist differently; each spelling made a
// ranking entry of its own.
TEST(PlayRecording, OneArtistSpeltByDifferentWritersIsOneEntry) {
    TempDir dir;
    auto db = open_store(dir);
    const std::string composed = "Bj\xc3\xb6rk";  // ö as one character
    const struct {
        const char* path;
        std::string artist;
    } plays[] = {
        {"/m/1.mp3", composed},
        {"/m/2.mp3", composed + " "},                   // a trailing blank
        {"/m/3.mp3", "\t" + composed},                 // a leading tab
        {"/m/4.mp3", "Bjo\xcc\x88rk"},                 // o and a combining diaeresis
        {"/m/5.mp3", composed + std::string(1, '\0') + "x"},  // a NUL terminator and padding
        {"/m/6.mp3", composed + "\xe2\x80\x83"},      // an em space
    };
    for (const auto& p : plays) {
        start_play_session(*db, {.path = p.path, .title = " Joga ", .artist = p.artist, .duration = 10});
        finish_play(*db, p.path, 10.0, 10.0, false, true);
    }
    auto artists = get_top_artists(*db, 10);
    ASSERT_EQ(artists.size(), 1u);
    EXPECT_EQ(artists[0].artist, composed);
    EXPECT_EQ(artists[0].total_plays, 6u);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM track_stats WHERE title = 'Joga'"), 6);

    // A blank name from a writer that knows none leaves the known one; letter case is kept.
    start_play_session(*db, {.path = "/m/1.mp3", .artist = "  ", .album = "", .duration = 10});
    EXPECT_EQ(text(*db, "SELECT artist FROM track_stats WHERE path = '/m/1.mp3'"), composed);
    start_play_session(*db, {.path = "/m/7.mp3", .artist = "BJ\xc3\x96RK", .duration = 10});
    EXPECT_EQ(text(*db, "SELECT artist FROM track_stats WHERE path = '/m/7.mp3'"), "BJ\xc3\x96RK");

    // A tag edit keeps the same spelling; one that empties the artist leaves the track without one.
    update_track_titles(*db, "/m/2.mp3", std::nullopt, "Bjo\xcc\x88rk  ", std::nullopt);
    EXPECT_EQ(text(*db, "SELECT artist FROM track_stats WHERE path = '/m/2.mp3'"), composed);
    EXPECT_EQ(text(*db, "SELECT title FROM track_stats WHERE path = '/m/2.mp3'"), "Joga");
    update_track_titles(*db, "/m/3.mp3", std::nullopt, " ", std::nullopt);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM track_stats WHERE path = '/m/3.mp3' AND artist IS NULL"), 1);
    EXPECT_EQ(get_top_artists(*db, 10).size(), 2u);  // Björk and BJÖRK: the ranking groups exactly

    // The genre breakdown likewise: one entry for " Pop" and "Pop", none for a blank genre.
    for (const char* genre : {"Pop", " Pop", "Pop\n", "   "})
        start_play_session(*db, {.path = "/m/8.mp3", .duration = 10, .genre = std::string(genre)});
    auto genres = get_genre_stats(*db, 10);
    ASSERT_EQ(genres.size(), 1u);
    EXPECT_EQ(genres[0].genre, "Pop");
    EXPECT_EQ(genres[0].total_plays, 3u);
}

TEST(PlayRecording, BucketsAndSeekEvents) {
    EXPECT_EQ(quality_bucket(128), "Low (≤128 kbps)");
    EXPECT_EQ(quality_bucket(129), "Medium (129-256 kbps)");
    EXPECT_EQ(quality_bucket(320), "High (257-320 kbps)");
    EXPECT_EQ(quality_bucket(321), "Lossless (>320 kbps)");
    EXPECT_EQ(quality_bucket(-1), "Lossless (>320 kbps)");
    TempDir dir;
    auto db = open_store(dir);
    start_play_session(*db, {.path = "/s", .duration = 10, .genre = "", .year = 0});
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM genre_stats") + count(*db, "SELECT COUNT(*) FROM year_stats") +
                  count(*db, "SELECT COUNT(*) FROM quality_stats"),
              0);
    insert_playback_event(*db, "/s", "seek", 30, 30.0, 90.0);
    insert_playback_event(*db, "/s", "seek", 90, 90.0, 30.0);
    insert_playback_event(*db, "/s", "seek", 90, 90.0, std::nullopt);
    insert_playback_event(*db, "/s", "volume_change", 90, 0.1, 0.9);
    EXPECT_EQ(text(*db, "SELECT seek_forward_count || ',' || seek_backward_count FROM track_stats"), "1,1");
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM playback_events"), 4);
}

TEST(PlayRecording, HooksRunInsideTheLockInOrder) {
    TempDir dir;
    auto db = open_store(dir);
    auto& rec = SyncRecorder::instance();
    rec.take();
    start_play_session(*db, {.path = "/h", .duration = 10});
    finish_play(*db, "/h", 5, 10, false, false);
    rec.fail = true;
    testing::internal::CaptureStderr();
    set_rating(*db, "/h", 3);
    auto err = testing::internal::GetCapturedStderr();
    rec.fail = false;
    EXPECT_EQ(err, "[sync] rating hook failed: boom\n");
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"play start:/h", "play end:/h", "rating:/h"}));
    EXPECT_EQ(count(*db, "SELECT rating FROM track_stats"), 3);
}

// A hook whose failure undid the rating's transaction fails the rating as a store error;
// the store stays usable for the next write.
TEST(PlayRecording, AHookThatEndsTheTransactionFailsTheWriteAndLeavesTheStoreUsable) {
    TempDir dir;
    auto db = open_store(dir);
    auto& rec = SyncRecorder::instance();
    exec(*db, "INSERT INTO track_stats (path, rating) VALUES ('/h', 1)");
    rec.fail = rec.fail_ending_transaction = true;
    testing::internal::CaptureStderr();
    EXPECT_THROW(set_rating(*db, "/h", 3), sqlite::Error);
    testing::internal::GetCapturedStderr();
    rec.fail = rec.fail_ending_transaction = false;
    EXPECT_EQ(count(*db, "SELECT rating FROM track_stats"), 1);
    set_rating(*db, "/h", 4);
    EXPECT_EQ(count(*db, "SELECT rating FROM track_stats"), 4);
    rec.take();
}

// A song kept in two folders and on a paired phone is one song of the history: the rank the
// track information shows counts it once, above and below, whichever of its copies plays.
TEST(Ratings, RankCountsEachRecordingOnce) {
    TempDir dir;
    auto db = open_store(dir);
    exec(*db, "INSERT INTO track_stats (path, play_count, audio_hash) VALUES "
              "('/m/a.mp3', 10, 'ha_1'), ('/usb/a.mp3', 10, 'ha_1'), ('peer://phone/a.mp3', 10, 'ha_1'), "
              "('/m/b.mp3', 7, 'hb_1'), ('/m/c.mp3', 7, NULL), ('/old/c.mp3', 0, 'hx_1'), ('/m/d.mp3', 3, 'hd_1'), "
              "('/usb/d.mp3', 3, 'hd_1')");
    const struct {
        const char* path;
        std::pair<std::uint32_t, std::uint32_t> rank;
    } cases[] = {
        {"/m/a.mp3", {1, 4}},           {"/usb/a.mp3", {1, 4}}, {"peer://phone/a.mp3", {1, 4}},
        {"/m/b.mp3", {2, 4}},           {"/m/c.mp3", {2, 4}},   {"/m/d.mp3", {4, 4}},
        {"/usb/d.mp3", {4, 4}},
    };
    for (const auto& c : cases) EXPECT_EQ(track_rank(*db, c.path), c.rank) << c.path;
    EXPECT_EQ(track_rank(*db, "/old/c.mp3"), std::nullopt);
}

TEST(Ratings, RatingTagsAndRank) {
    TempDir dir;
    auto db = open_store(dir);
    exec(*db, "INSERT INTO track_stats (path, play_count, audio_hash) VALUES ('/a', 10, 'h_1'), ('/b', 7, 'h_1'),"
              "('/c', 7, NULL), ('/d', 3, NULL), ('/e', 0, NULL)");
    set_rating(*db, "/a", 7);
    EXPECT_EQ(count(*db, "SELECT rating FROM track_stats WHERE path = '/a'"), 5);
    EXPECT_EQ(count(*db, "SELECT COUNT(DISTINCT rating_updated_at) FROM track_stats WHERE audio_hash = 'h_1'"), 1);
    EXPECT_EQ(count(*db, "SELECT rating FROM track_stats WHERE path = '/b'"), 5);
    set_rating(*db, "/nowhere", 2);  // no row: no change, no error

    // Four songs of their own (copies rank once, above).
    exec(*db, "UPDATE track_stats SET audio_hash = NULL");
    EXPECT_EQ(track_rank(*db, "/b"), std::make_pair(2u, 4u));
    EXPECT_EQ(track_rank(*db, "/c"), std::make_pair(2u, 4u));
    EXPECT_EQ(track_rank(*db, "/d"), std::make_pair(4u, 4u));
    EXPECT_EQ(track_rank(*db, "/e"), std::nullopt);

    set_track_tag(*db, "/a", "chill", true);
    auto created = text(*db, "SELECT created_at FROM track_tags");
    set_track_tag(*db, "/a", "chill", true);
    EXPECT_EQ(text(*db, "SELECT created_at FROM track_tags"), created);
    set_track_tag(*db, "/a", "chill", false);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM track_tags WHERE deleted_at IS NOT NULL"), 1);
    set_track_tag(*db, "/a", "chill", true);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM track_tags WHERE deleted_at IS NULL"), 1);
    set_track_tag(*db, "/a", "chill", false);
    set_track_tag(*db, "/a", "chill", false);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM track_tags"), 0);
    // An active case variant receives the tag.
    set_track_tag(*db, "/A", "x", true);
    EXPECT_EQ(text(*db, "SELECT path FROM track_tags"), "/a");
}

}  // namespace
}  // namespace mavelin::stats
