// The statistics commands end to end through the dispatch: argument keys, the repairs of
// play recording, and the wording of failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <tuple>

#include "stats/play_recording.hpp"
#include "stats/play_summaries.hpp"
#include "stats/played_duration.hpp"
#include "stats/metadata_changes.hpp"
#include "stats/ratings_tags.hpp"
#include "stats/recommendation_tables.hpp"
#include "stats/stand_in_build.hpp"
#include "stats/stats_fixture.hpp"
#include "stats/track_resolution.hpp"
#include "support/test_app.hpp"

namespace mavelin::stats {
namespace {

using mavelin::test::invoke;
using namespace mavelin::stats::test;


// The user's marks and names beside the background build of the query structures (a
// stand-in on a second connection) wait for its step under way: unannounced, each polled
// for the lock until the busy time-out and was then refused, the rating lost.
TEST(StatsCommands, RatingsAndNamesWrittenBesideTheBackgroundBuildGoBeforeItsNextStep) {
    StoreApp s;
    add_track(*s.db, "/m/known.mp3");
    StandInBuild build(*s.db, s.dir.path());
    std::int64_t edit = 0;
    const std::vector<std::pair<std::string, std::function<void()>>> writes{
        {"edit log", [&] { edit = log_metadata_change(*s.db, "title", "/m/known.mp3", "old", "T"); }},
        {"undone", [&] { mark_metadata_change_undone(*s.db, edit); }},
        {"rating of a new track",
         [&] { EXPECT_TRUE(invoke(s.app, "set_track_rating", json{{"path", "/m/new.mp3"}, {"rating", 4}}).ok); }},
        {"rating", [&] { set_rating(*s.db, "/m/known.mp3", 5); }},
        {"tag", [&] { set_track_tag(*s.db, "/m/known.mp3", "calm", true); }},
        {"names", [&] { EXPECT_EQ(update_track_titles(*s.db, "/m/known.mp3", "T", "A", "B"), 1u); }},
        {"cleared names", [&] { EXPECT_EQ(clear_track_names(*s.db, "/m/known.mp3", false, true), 1u); }},
        {"identity", [&] { register_track_identity(*s.db, "/m/peer.mp3", "hash-1", std::nullopt); }},
        {"ignore", [&] { ignore_track_until(*s.db, "/m/known.mp3", now_utc() + std::chrono::hours(24), now_utc()); }},
    };
    for (const auto& [what, write] : writes) build.expect_within_a_few_steps(what, write);
    build.stop();
    EXPECT_EQ(text(*s.db, "SELECT group_concat(path || ':' || rating, ' ') FROM (SELECT * FROM track_stats "
                          "WHERE rating > 0 ORDER BY path)"),
              "/m/known.mp3:5 /m/new.mp3:4");
    EXPECT_EQ(text(*s.db, "SELECT title || artist || COALESCE(album, '-') FROM track_stats WHERE path = "
                          "'/m/known.mp3'"),
              "TA-");
    EXPECT_EQ(count(*s.db, "SELECT COUNT(*) FROM track_tags WHERE tag = 'calm'"), 1);
    EXPECT_EQ(count(*s.db, "SELECT COUNT(*) FROM track_stats WHERE path = '/m/peer.mp3'"), 1);
    EXPECT_EQ(count(*s.db, "SELECT COUNT(*) FROM recommendation_ignores"), 1);
    EXPECT_EQ(count(*s.db, "SELECT COUNT(*) FROM metadata_changes WHERE undone = 1"), 1);
}

TEST(StatsCommands, PlayStartWithUnknownDurationKeepsTheKnownOne) {
    StoreApp s;
    auto start = [&](double duration) {
        return invoke(s.app, "record_play_start_full",
                      json{{"path", "/m/a.mp3"}, {"title", "A"}, {"duration", duration}, {"sampleRate", 44100}});
    };
    ASSERT_TRUE(start(215.5).ok);
    ASSERT_TRUE(start(0).ok);
    EXPECT_EQ(text(*s.db, "SELECT duration || ',' || play_count || ',' || title FROM track_stats"), "215.5,2,A");
    EXPECT_EQ(count(*s.db, "SELECT COUNT(*) FROM play_sessions WHERE source IS NULL AND volume IS NULL "
                           "AND eq_preset IS NULL AND sample_rate = 44100"),
              2);
}

// The album ranking the profile asks for (limit 5) and the report reads: a compilation's
// tracks, each by another artist, form one album of its tagged album artist, another album
// of the same title by another album artist stays apart, and untagged tracks of one title
// keep their naming by the greatest track artist. Read from the kept totals and, with a
// trigger gone, from the plain statement.
TEST(StatsCommands, ACompilationIsOneAlbumOfItsAlbumArtist) {
    StoreApp s;
    // Distinct file names: a new path of a known name would take over that row's history.
    auto play = [&](const std::string& path, const std::string& artist, const std::string& album,
                    const json& album_artist) {
        auto r = invoke(s.app, "record_play_start_full",
                        json{{"path", path}, {"title", path}, {"artist", artist}, {"album", album},
                             {"albumArtist", album_artist}, {"duration", 200.0}});
        ASSERT_TRUE(r.ok) << r.text;
    };
    const char* artists[] = {"Anna", "Bert", "Cleo", "Dino", "Emil"};
    for (int i = 0; i < 5; ++i)
        play("/m/sommer/s" + std::to_string(i) + ".mp3", artists[i], "Sommerhits 2020", "Various Artists");
    play("/m/sommer/s0.mp3", "Anna", "Sommerhits 2020", "Various Artists");  // six plays
    play("/m/label/l1.mp3", "Zora", "Sommerhits 2020", "Label Mix");
    play("/m/label/l2.mp3", "Yuki", "Sommerhits 2020", " Label Mix ");  // the library trims it too
    play("/m/plain/p1.mp3", "Alpha", "Gemischt", nullptr);
    play("/m/plain/p2.mp3", "Beta", "Gemischt", "  ");  // blank: no album artist
    // Played again as a track of no album artist (the tag was removed): it leaves the
    // compilation. Before that it counted there.
    play("/m/loose.mp3", "Emil", "Sommerhits 2020", "Various Artists");
    play("/m/loose.mp3", "Emil", "Sommerhits 2020", nullptr);

    // By plays, equal counts by artist (the ranking leaves their order open).
    const json want = {
        {{"album", "Sommerhits 2020"}, {"artist", "Various Artists"}, {"track_count", 5}, {"total_plays", 6}},
        {{"album", "Gemischt"}, {"artist", "Beta"}, {"track_count", 2}, {"total_plays", 2}},
        {{"album", "Sommerhits 2020"}, {"artist", "Emil"}, {"track_count", 1}, {"total_plays", 2}},
        {{"album", "Sommerhits 2020"}, {"artist", "Label Mix"}, {"track_count", 2}, {"total_plays", 2}},
    };
    auto ranking = [&] {
        auto r = invoke(s.app, "get_top_albums", json{{"limit", 5}});
        EXPECT_TRUE(r.ok) << r.text;
        json out = json::array();
        for (const auto& a : r.value())
            out.push_back({{"album", a["album"]}, {"artist", a["artist"]}, {"track_count", a["track_count"]},
                           {"total_plays", a["total_plays"]}});
        std::sort(out.begin(), out.end(), [](const json& a, const json& b) {
            return std::make_tuple(-a["total_plays"].get<int>(), a["artist"].get<std::string>()) <
                   std::make_tuple(-b["total_plays"].get<int>(), b["artist"].get<std::string>());
        });
        return out;
    };
    ASSERT_TRUE(s.db->locked([](Connection& c) { return track_summaries_ready(c); }));
    EXPECT_EQ(ranking(), want);
    exec(*s.db, "DROP TRIGGER trg_totals_tracks_album");
    ASSERT_FALSE(s.db->locked([](Connection& c) { return track_summaries_ready(c); }));
    EXPECT_EQ(ranking(), want);
}

TEST(StatsCommands, PlayedSecondsAreClampedBeforeTheCounters) {
    EXPECT_EQ(clamp_played_duration(-5, 200), 0.0);
    EXPECT_EQ(clamp_played_duration(std::nan(""), 200), 0.0);
    EXPECT_EQ(clamp_played_duration(std::numeric_limits<double>::infinity(), 200), 0.0);
    EXPECT_EQ(clamp_played_duration(390, 200), 390.0);  // heard again after seeking back
    EXPECT_EQ(clamp_played_duration(1e9, 200), 200.0);
    EXPECT_EQ(clamp_played_duration(1e9, 0), 1e9);  // no length to judge by

    StoreApp s;
    ASSERT_TRUE(invoke(s.app, "record_play_start_full", json{{"path", "/m/a.mp3"}, {"duration", 200}}).ok);
    auto end = invoke(s.app, "record_play_end",
                      json{{"path", "/m/a.mp3"}, {"playedDuration", 86400.0 * 30}, {"totalDuration", 200},
                           {"wasSkipped", false}});
    ASSERT_TRUE(end.ok) << end.text;
    EXPECT_EQ(text(*s.db, "SELECT total_play_time || ',' || complete_count FROM track_stats"), "200.0,1");
    EXPECT_EQ(text(*s.db, "SELECT played_duration || ',' || naturally_ended FROM play_sessions"), "200.0,0");
    ASSERT_TRUE(invoke(s.app, "record_play_start_full", json{{"path", "/m/a.mp3"}, {"duration", 200}}).ok);
    ASSERT_TRUE(invoke(s.app, "record_play_end",
                       json{{"path", "/m/a.mp3"}, {"playedDuration", -3}, {"totalDuration", 200},
                            {"wasSkipped", true}, {"naturallyEnded", true}})
                    .ok);
    // A natural end is no skip, whatever the flag beside it says.
    EXPECT_EQ(text(*s.db, "SELECT total_play_time || ',' || skip_count FROM track_stats"), "200.0,0");
}

// A track whose rating or counters an upgrade or an import left NULL is rated and played as
// any other: the stars were refused ("Failed to ensure track stats: …"), the play start too,
// and a play that got through was not counted (NULL + 1 is NULL).
TEST(StatsCommands, ATrackWithANullRatingOrCounterIsRatedAndItsPlaysCount) {
    StoreApp s;
    exec(*s.db, "INSERT INTO track_stats (path, play_count, skip_count, complete_count, total_play_time, rating) "
                "VALUES ('/m/a.mp3', NULL, NULL, NULL, NULL, NULL)");
    auto rated = invoke(s.app, "set_track_rating", json{{"path", "/m/a.mp3"}, {"rating", 4}});
    EXPECT_TRUE(rated.ok) << rated.text;
    auto start = invoke(s.app, "record_play_start_full", json{{"path", "/m/a.mp3"}, {"duration", 200}});
    ASSERT_TRUE(start.ok) << start.text;
    auto end = invoke(s.app, "record_play_end",
                      json{{"path", "/m/a.mp3"}, {"playedDuration", 200}, {"totalDuration", 200},
                           {"wasSkipped", false}, {"naturallyEnded", true}});
    ASSERT_TRUE(end.ok) << end.text;
    EXPECT_EQ(text(*s.db, "SELECT COALESCE(play_count, '-') || ',' || COALESCE(skip_count, '-') || ',' || "
                          "COALESCE(complete_count, '-') || ',' || COALESCE(total_play_time, '-') || ',' || "
                          "COALESCE(rating, '-') FROM track_stats"),
              "1,0,1,200.0,4");
}

// The stars and counters the library's list loads for its tracks: one row with a NULL rating
// or counter, or a rating on another scale, answered "Failed to load batch stats" for the
// whole list, and no track showed its stars.
TEST(StatsCommands, TheBatchOfCountersReadsNullsAsNoneBesideTheOtherTracks) {
    StoreApp s;
    add_track(*s.db, "/m/good.mp3", 3, 4);
    exec(*s.db, "INSERT INTO track_stats (path, play_count, rating, total_play_time, skip_count, complete_count, "
                "seek_forward_count, seek_backward_count) VALUES "
                "('/m/null.mp3', NULL, NULL, NULL, NULL, NULL, NULL, NULL), "
                "('/m/foreign.mp3', 2, 300, 60.0, 1, 1, 0, 0)");
    auto got = invoke(s.app, "get_track_stats_batch", json{{"paths", {"/m/good.mp3", "/m/null.mp3", "/m/foreign.mp3"}}});
    ASSERT_TRUE(got.ok) << got.text;
    EXPECT_EQ(got.text, R"({"/m/foreign.mp3":[2,255,60.0,1,1,0,0],"/m/good.mp3":[3,4,0.0,0,0,0,0],)"
                        R"("/m/null.mp3":[0,0,0.0,0,0,0,0]})");
}

TEST(StatsCommands, AnEndAfterAFailedStartIsRefusedAndCountsNothing) {
    StoreApp s;
    exec(*s.db, "CREATE TEMP TRIGGER full_disk BEFORE INSERT ON play_sessions BEGIN "
                "SELECT RAISE(FAIL, 'database or disk is full'); END");
    auto start = invoke(s.app, "record_play_start_full", json{{"path", "/m/a.mp3"}, {"duration", 200}});
    EXPECT_EQ(start.error(), "Failed to record play start: database or disk is full");
    auto end = invoke(s.app, "record_play_end",
                      json{{"path", "/m/a.mp3"}, {"playedDuration", 190}, {"totalDuration", 200}, {"wasSkipped", false}});
    EXPECT_EQ(end.error(), std::string("Failed to record play end: ") + std::string(kNoOpenPlayText));
    EXPECT_EQ(count(*s.db, "SELECT COALESCE(SUM(play_count + complete_count + skip_count + total_play_time), 0) "
                           "FROM track_stats"),
              0);
}

TEST(StatsCommands, RatingRankAndPerTrackFigures) {
    StoreApp s;
    ASSERT_TRUE(invoke(s.app, "set_track_rating", json{{"path", "/m/a.mp3"}, {"rating", 7}}).ok);
    EXPECT_EQ(count(*s.db, "SELECT rating FROM track_stats WHERE path = '/m/a.mp3'"), 5);
    EXPECT_FALSE(invoke(s.app, "set_track_rating", json{{"path", "/m/a.mp3"}, {"rating", 256}}).ok);
    EXPECT_EQ(invoke(s.app, "get_track_rank", json{{"path", "/m/a.mp3"}}).text, "null");
    add_track(*s.db, "/m/b.mp3", 4);
    add_track(*s.db, "/m/c.mp3", 4);
    EXPECT_EQ(invoke(s.app, "get_track_rank", json{{"path", "/m/c.mp3"}}).text, "[1,2]");
    EXPECT_EQ(invoke(s.app, "get_track_stats", json{{"path", "/nowhere"}}).text, "null");
    EXPECT_EQ(invoke(s.app, "get_track_stats_batch", json{{"paths", json::array()}}).text, "{}");
    EXPECT_EQ(invoke(s.app, "get_track_stats_batch", json{{"paths", {"/m/b.mp3"}}}).text,
              R"({"/m/b.mp3":[4,0,0.0,0,0,0,0]})");
    ASSERT_TRUE(invoke(s.app, "record_playback_event",
                       json{{"path", "/m/b.mp3"}, {"eventType", "seek"}, {"trackPosition", 10.0},
                            {"valueBefore", 10.0}, {"valueAfter", 50.0}})
                    .ok);
    EXPECT_EQ(count(*s.db, "SELECT seek_forward_count FROM track_stats WHERE path = '/m/b.mp3'"), 1);
}

TEST(StatsCommands, QueryCommandsAnswerTheirShapes) {
    StoreApp s;
    EXPECT_EQ(invoke(s.app, "get_hourly_stats").value().size(), 24u);
    EXPECT_EQ(invoke(s.app, "get_weekday_stats").text, "[0,0,0,0,0,0,0]");
    auto grid = invoke(s.app, "get_listening_heatmap").value();
    ASSERT_EQ(grid.size(), 7u);
    EXPECT_EQ(grid[6].size(), 24u);
    EXPECT_EQ(invoke(s.app, "get_time_of_day_stats").text, "[0,0,0,0]");
    EXPECT_EQ(invoke(s.app, "get_daily_play_counts", json{{"days", 0}}).text, "[0]");
    EXPECT_EQ(invoke(s.app, "get_daily_play_counts", json{{"days", -4}}).value().size(), 1u);
    EXPECT_EQ(invoke(s.app, "get_daily_play_counts", json{{"days", 1000}}).value().size(), 365u);
    EXPECT_EQ(invoke(s.app, "get_daily_play_counts", json{{"days", 30}}).value().size(), 30u);
    EXPECT_EQ(invoke(s.app, "get_top_tracks_last_n_days", json{{"days", 7}, {"limit", 10}}).text, "[]");
    EXPECT_EQ(invoke(s.app, "get_top_tracks_last_n_days", json{{"days", 4294967295u}, {"limit", 10}}).error(),
              "Failed to get recent top tracks: a window of 4294967295 days reaches before the first "
              "representable date");
    EXPECT_EQ(invoke(s.app, "get_recent_metadata_changes", json{{"limit", 0}}).text, "[]");
    EXPECT_EQ(invoke(s.app, "find_duplicate_tracks").text, "[]");
    EXPECT_EQ(invoke(s.app, "merge_duplicate_tracks").text, "0");
    EXPECT_EQ(invoke(s.app, "purge_tracks", json{{"paths", json::array()}}).text, "[]");
    EXPECT_EQ(invoke(s.app, "rebuild_featured_artists").text, "0");
    EXPECT_EQ(invoke(s.app, "get_top_featured_artists", json{{"limit", 12}}).text, "[]");
    EXPECT_EQ(invoke(s.app, "get_tracks_featuring", json{{"name", "x"}}).text, "[]");
    EXPECT_EQ(invoke(s.app, "get_top_artists_last_n_days", json{{"days", 30}, {"limit", 5}}).text, "[]");
    EXPECT_EQ(invoke(s.app, "get_global_stats").value()["most_played_track"], nullptr);
}

TEST(StatsCommands, PurgeStopsAtTheFirstFailingPath) {
    StoreApp s;
    add_track(*s.db, "/m/a.mp3", 1);
    add_track(*s.db, "/m/b.mp3", 1);
    auto ok = invoke(s.app, "purge_tracks", json{{"paths", {"/m/a.mp3"}}});
    ASSERT_TRUE(ok.ok) << ok.text;
    EXPECT_EQ(ok.value()[0]["paths"], json::array({"/m/a.mp3"}));
    EXPECT_GE(ok.value()[0]["rows"].get<int>(), 1);
    poison_lock(*s.db);
    EXPECT_EQ(invoke(s.app, "purge_tracks", json{{"paths", {"/m/b.mp3"}}}).error(),
              "Purge failed for /m/b.mp3: Lock poisoned");
}

// The permanent delete of the track that is playing: its play was begun before it, and its
// end finds nothing to count. The track stays out of the statistics until it is played again.
TEST(StatsCommands, ATrackPurgedWhilePlayingStaysPurgedWhenItsPlayEnds) {
    StoreApp s;
    add_track(*s.db, "/m/other.mp3", 1);
    const auto start = [&](const char* path) {
        return invoke(s.app, "record_play_start_full", json{{"path", path}, {"title", "A"}, {"duration", 200.0}});
    };
    ASSERT_TRUE(start("/m/a.mp3").ok);
    ASSERT_TRUE(invoke(s.app, "purge_tracks", json{{"paths", {"/m/a.mp3"}}}).ok);
    EXPECT_FALSE(invoke(s.app, "record_play_end",
                        json{{"path", "/m/a.mp3"}, {"playedDuration", 190.0}, {"totalDuration", 200.0},
                             {"wasSkipped", false}, {"naturallyEnded", true}})
                     .ok);
    EXPECT_EQ(count(*s.db, "SELECT COUNT(*) FROM track_stats WHERE path = '/m/a.mp3'"), 0);
    EXPECT_EQ(count(*s.db, "SELECT COUNT(*) FROM play_sessions WHERE path = '/m/a.mp3'"), 0);
    // Played again afterwards, it is a new track with this one play.
    ASSERT_TRUE(start("/m/a.mp3").ok);
    ASSERT_TRUE(invoke(s.app, "record_play_end",
                       json{{"path", "/m/a.mp3"}, {"playedDuration", 190.0}, {"totalDuration", 200.0},
                            {"wasSkipped", false}, {"naturallyEnded", true}})
                    .ok);
    EXPECT_EQ(text(*s.db, "SELECT play_count || ',' || complete_count FROM track_stats WHERE path = '/m/a.mp3'"),
              "1,1");
    EXPECT_EQ(count(*s.db, "SELECT COUNT(*) FROM track_stats WHERE path = '/m/other.mp3'"), 1);
}

TEST(StatsCommands, FailuresCarryTheirPrefixes) {
    StoreApp s;
    poison_lock(*s.db);
    struct Case {
        const char* name;
        json args;
        const char* error;
    } cases[] = {
        {"get_top_artists", {{"limit", 8}}, "Failed to get top artists: Database lock poisoned"},
        {"get_top_albums", {{"limit", 5}}, "Failed to get top albums: Database lock poisoned"},
        {"get_genre_stats", {{"limit", 8}}, "Failed to get genre stats: Database lock poisoned"},
        {"get_year_stats", json::object(), "Failed to get year stats: Database lock poisoned"},
        {"get_quality_stats", json::object(), "Failed to get quality stats: Database lock poisoned"},
        {"get_most_skipped", {{"limit", 6}}, "Failed to get most skipped: Database lock poisoned"},
        {"get_track_stats_batch", {{"paths", {"/a"}}}, "Failed to load batch stats: Lock poisoned"},
        {"get_global_stats", json::object(), "Failed to get global stats: Database lock poisoned"},
        {"get_hourly_stats", json::object(), "Failed to get hourly stats: Database lock poisoned"},
        {"get_weekday_stats", json::object(), "Failed to get weekday stats: Database lock poisoned"},
        {"get_listening_heatmap", json::object(), "Failed to get listening heatmap: Database lock poisoned"},
        {"get_daily_play_counts", {{"days", 30}}, "Failed to get daily play counts: Database lock poisoned"},
        {"get_time_of_day_stats", json::object(), "Failed to get time of day stats: Database lock poisoned"},
        {"get_discovery_stats", json::object(), "Failed to get discovery stats: Database lock poisoned"},
        {"get_top_tracks_last_n_days", {{"days", 7}, {"limit", 5}},
         "Failed to get recent top tracks: Database lock poisoned"},
        {"get_top_artists_last_n_days", {{"days", 7}, {"limit", 5}}, "DB: Database lock poisoned"},
        {"find_duplicate_tracks", json::object(), "Duplicate scan failed: Lock poisoned"},
        {"merge_duplicate_tracks", json::object(), "Merge failed: Lock poisoned"},
        {"get_recent_metadata_changes", {{"limit", 1}}, "DB: Database lock poisoned"},
        {"rebuild_featured_artists", json::object(), "DB: Database lock poisoned"},
        {"get_top_featured_artists", {{"limit", 12}}, "DB: Database lock poisoned"},
        {"get_tracks_featuring", {{"name", "x"}}, "DB: Database lock poisoned"},
        {"record_play_start_full", {{"path", "/a"}, {"duration", 1.0}},
         "Failed to record play start: Database lock poisoned"},
        {"record_play_end", {{"path", "/a"}, {"playedDuration", 1.0}, {"totalDuration", 1.0}, {"wasSkipped", false}},
         "Failed to record play end: Database lock poisoned"},
        {"set_track_rating", {{"path", "/a"}, {"rating", 3}}, "Failed to ensure track stats: Database lock poisoned"},
        {"record_playback_event", {{"path", "/a"}, {"eventType", "pause"}, {"trackPosition", 1.0}},
         "Failed to record event: Database lock poisoned"},
        {"get_track_stats", {{"path", "/a"}}, "Failed to get track stats: Database lock poisoned"},
    };
    for (const auto& c : cases) EXPECT_EQ(invoke(s.app, c.name, std::optional<json>(std::in_place, c.args)).error(), c.error) << c.name;
}

// A remote source's signed address handed in as a track's path is kept as the track's
// reference, or without its credentials: none reaches stats.db (and so the report), and
// the later calls for the same signed address find the same row.
TEST(StatsCommands, SignedAddressesAreKeptWithoutTheirCredentials) {
    StoreApp s;
    const std::string subsonic = "http://nas:4533/rest/stream.view?u=alice&t=0123abcd&s=salt99&v=1.16.1&c=mavelin&id=tr-7";
    const std::string plex = "https://bob:hunter2@plex.local:32400/library/parts/9/file.flac?X-Plex-Token=sekrit&x=1";
    for (const auto& path : {subsonic, plex}) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(invoke(s.app, "record_play_start_full", json{{"path", path}, {"duration", 200}}).ok);
        ASSERT_TRUE(invoke(s.app, "record_play_end",
                           json{{"path", path}, {"playedDuration", 200}, {"totalDuration", 200}, {"wasSkipped", false}})
                        .ok);
        ASSERT_TRUE(invoke(s.app, "set_track_rating", json{{"path", path}, {"rating", 4}}).ok);
        ASSERT_TRUE(invoke(s.app, "record_playback_event",
                           json{{"path", path}, {"eventType", "pause"}, {"trackPosition", 1.0}})
                        .ok);
    }
    for (const char* secret : {"alice", "0123abcd", "salt99", "bob", "hunter2", "sekrit"})
        for (const char* table : {"track_stats", "play_sessions", "playback_events"})
            EXPECT_EQ(count(*s.db, std::string("SELECT COUNT(*) FROM ") + table + " WHERE instr(path, '" + secret + "') > 0"), 0)
                << secret << " in " << table;
    EXPECT_EQ(count(*s.db, "SELECT COUNT(*) FROM track_stats WHERE path = 'source://subsonic/tr-7' AND rating = 4 "
                           "AND play_count = 1"),
              1);
    EXPECT_EQ(count(*s.db, "SELECT COUNT(*) FROM track_stats WHERE path = "
                           "'https://plex.local:32400/library/parts/9/file.flac?x=1' AND play_count = 1"),
              1);
    auto stats = invoke(s.app, "get_track_stats", json{{"path", subsonic}});
    ASSERT_TRUE(stats.ok) << stats.text;
    EXPECT_EQ(stats.value()["rating"], 4);
}

}  // namespace
}  // namespace mavelin::stats

namespace mavelin::stats {
namespace {

// A step of a play's recording that takes the whole transaction with it (SQLite ends it by
// itself on an I/O error of a vanishing disk, or a full one) ends the recording: the rest
// is not written statement by statement, so a start leaves no session that was never
// counted, and an end leaves its play open and uncounted, to be closed by the next try.
TEST(StatsCommands, AStepThatEndsTheTransactionLeavesThePlayAsItWas) {
    StoreApp s;
    add_track(*s.db, "/m/a.mp3", 0, 0, ", audio_hash", ", 'h1'");
    add_track(*s.db, "/m/copy.mp3", 0, 0, ", audio_hash", ", 'h1'");
    const auto lost = [&] {
        exec(*s.db, "CREATE TEMP TRIGGER vanishing_disk BEFORE UPDATE ON track_stats WHEN NEW.path = '/m/copy.mp3' "
                    "BEGIN SELECT RAISE(ROLLBACK, 'disk I/O error'); END");
    };
    const auto back = [&] { exec(*s.db, "DROP TRIGGER vanishing_disk"); };
    const std::optional<json> start(std::in_place, json{{"path", "/m/a.mp3"}, {"duration", 200.0}});
    const std::optional<json> end(std::in_place, json{{"path", "/m/a.mp3"}, {"playedDuration", 190.0},
                                                      {"totalDuration", 200.0}, {"wasSkipped", false}});
    const auto state = [&] {
        return text(*s.db, "SELECT (SELECT play_count || '/' || complete_count FROM track_stats WHERE path = "
                           "'/m/a.mp3') || ' sessions=' || (SELECT COUNT(*) FROM play_sessions) || ' open=' || "
                           "(SELECT COUNT(*) FROM play_sessions WHERE ended_at IS NULL) || ' positions=' || "
                           "(SELECT COUNT(*) FROM open_play_positions)")
            .value_or("-");
    };

    lost();
    EXPECT_EQ(invoke(s.app, "record_play_start_full", start).error(), "Failed to record play start: disk I/O error");
    EXPECT_EQ(state(), "0/0 sessions=0 open=0 positions=0");
    back();
    ASSERT_TRUE(invoke(s.app, "record_play_start_full", start).ok);
    EXPECT_EQ(state(), "1/0 sessions=1 open=1 positions=1");

    lost();
    EXPECT_EQ(invoke(s.app, "record_play_end", end).error(), "Failed to record play end: disk I/O error");
    EXPECT_EQ(state(), "1/0 sessions=1 open=1 positions=1");
    back();
    ASSERT_TRUE(invoke(s.app, "record_play_end", end).ok);
    EXPECT_EQ(state(), "1/1 sessions=1 open=0 positions=0");
    EXPECT_EQ(text(*s.db, "SELECT play_count || '/' || complete_count FROM track_stats WHERE path = '/m/copy.mp3'"),
              "1/1");
}

}  // namespace
}  // namespace mavelin::stats
