#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "core/time.hpp"
#include "stats/kept_tables.hpp"
#include "stats/recent_plays.hpp"
#include "stats/time_stats.hpp"
#include "sync/change_feed.hpp"
#include "sync/feed_rows.hpp"
#include "sync/feed_store.hpp"
#include "sync/local_hooks.hpp"
#include "sync/seeding.hpp"
#include "sync_fixture.hpp"

namespace mavelin::sync {
namespace {

using test::Store;

ChangeSet page(Store& s, std::int64_t since = 0, std::int64_t limit = 2000) {
    return s.with([&](sqlite::Connection& c) { return build_change_set(c, s.device_id, since, limit); });
}
// A page without a device is device b's: its rows speak for the device that sent it.
ApplyReport apply(Store& s, ChangeSet cs, const std::vector<std::string>& paired = {}) {
    if (cs.device_id.empty()) cs.device_id = "b";
    return s.with([&](sqlite::Connection& c) { return apply_change_set(c, *s.ctx, cs, paired); });
}

TEST(LocalHooks, FirstPlaySeedsThenCountsOnce) {
    Store s("a");
    s.add_track("/x.mp3", "h", 7);
    s.with([&](sqlite::Connection& c) {
        on_play_started(c, *s.ctx, "/X.mp3", "2024-01-01T00:00:00+00:00");
        on_play_ended(c, *s.ctx, "/x.mp3", true, true, 12.5);
        on_play_ended(c, *s.ctx, "/x.mp3", false, false, std::nan(""));
        on_play_started(c, *s.ctx, "/none.mp3", "2024-01-01T00:00:00+00:00");
        auto row = read_counter_row(c, "h", "a");
        ASSERT_TRUE(row);
        EXPECT_EQ(row->plays, 8);
        EXPECT_EQ(row->skips, 1);
        EXPECT_EQ(row->completes, 1);
        EXPECT_DOUBLE_EQ(row->play_time, 12.5);
        EXPECT_EQ(row->last_played, "2024-01-01T00:00:00+00:00");
    });
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM sync_counters"), 1);
}

TEST(LocalHooks, RatingsTagsAndPurge) {
    Store s("a");
    s.add_track("/x.mp3", "h");
    s.add_track("/y.mp3", "h");
    s.with([&](sqlite::Connection& c) {
        on_rating_changed(c, *s.ctx, "/x.mp3", 4);
        const auto first = c.query_text("SELECT hlc || '/' || seq FROM sync_ratings");
        on_rating_changed(c, *s.ctx, "/x.mp3", 4);
        EXPECT_NE(c.query_text("SELECT hlc || '/' || seq FROM sync_ratings"), first);
        on_tag_changed(c, *s.ctx, "/x.mp3", " Rock ", false);
        on_tag_changed(c, *s.ctx, "/x.mp3", "rock", true);
        EXPECT_EQ(c.query_text("SELECT tag || deleted FROM sync_tags"), "rock1");
        c.exec("DELETE FROM track_stats WHERE path = '/x.mp3'");
        on_track_purged(c, *s.ctx, "h");
        EXPECT_EQ(c.query_int("SELECT COUNT(*) FROM sync_ratings"), 1);
        c.exec("DELETE FROM track_stats");
        on_track_purged(c, *s.ctx, "h");
        EXPECT_EQ(*c.query_int("SELECT COUNT(*) FROM sync_ratings") + *c.query_int("SELECT COUNT(*) FROM sync_tags"), 0);
    });
}

// A file not yet hashed beside a case variant that is (another file where names keep their
// case): its rating, tags and plays go to no recording, least of all the variant's.
TEST(LocalHooks, AnUnhashedRowNeverSpeaksForItsCaseVariant) {
    Store s("a");
    s.exec("INSERT INTO track_stats (path, play_count) VALUES ('/m/Intro.mp3', 3)");
    s.add_track("/m/intro.mp3", "h", 2);
    s.with([&](sqlite::Connection& c) {
        on_rating_changed(c, *s.ctx, "/m/Intro.mp3", 5);
        on_tag_changed(c, *s.ctx, "/m/Intro.mp3", "rock", false);
        on_play_started(c, *s.ctx, "/m/Intro.mp3", "2024-01-01T00:00:00Z");
        // Without a row of its own a path still finds the one that differs in case alone.
        on_play_started(c, *s.ctx, "/m/INTRO.mp3", "2024-01-01T00:00:00Z");
    });
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM sync_ratings") + s.count("SELECT COUNT(*) FROM sync_tags"), 0);
    EXPECT_EQ(s.count("SELECT plays FROM sync_counters WHERE track_key = 'h' AND device_id = 'a'"), 3);
}

// Only the rows of the track that got the hash were passed over; the other rows of the
// recording were sent all along, and a new copy of it (a paired device's track, a second
// file) sends none of them again.
TEST(LocalHooks, RowsClosedBeforeTheirHashAreRenumbered) {
    Store s("a");
    s.exec("INSERT INTO track_stats (path) VALUES ('/x.mp3')");
    s.add_track("/y.mp3", "h");
    s.exec("INSERT INTO play_sessions (path, started_at, ended_at) VALUES ('/x.mp3', 's', 'e'), ('/y.mp3', 's', 'e')");
    auto before = page(s);
    ASSERT_EQ(before.sessions.size(), 1u);
    EXPECT_EQ(before.sessions[0].path_hint, "/y.mp3");
    s.exec("UPDATE track_stats SET audio_hash = 'h' WHERE path = '/x.mp3'");
    s.with([&](sqlite::Connection& c) { on_hash_assigned(c, *s.ctx, "h", "/x.mp3"); });
    auto after = page(s, before.seq_to);
    ASSERT_EQ(after.sessions.size(), 1u);
    EXPECT_EQ(after.sessions[0].path_hint, "/x.mp3");
    EXPECT_EQ(after.sessions[0].key, "h");
    EXPECT_EQ(after.sessions[0].origin_device, "a");
    s.add_track("peer://b/z.mp3", "h");
    s.with([&](sqlite::Connection& c) { on_hash_assigned(c, *s.ctx, "h", "peer://b/z.mp3"); });
    EXPECT_TRUE(page(s, after.seq_to).sessions.empty());
}

TEST(Apply, MergesCountersAndSaturates) {
    Store s("a");
    *s.wall = 1'717'200'000'000ULL;  // 2024-06-01
    s.add_track("/x.mp3", "h", 2);
    ChangeSet cs;
    cs.counters = {CounterRow{"h", "b", 3, 0, 1, 10, "2024-01-01T00:00:00Z", "2024-01-02T00:00:00Z"},
                   CounterRow{"h", "a", 100, 0, 0, 0}};
    auto rep = apply(s, cs);
    EXPECT_EQ(rep.counters, 1u);
    EXPECT_EQ(rep.tracks_updated, 1u);
    EXPECT_EQ(s.count("SELECT play_count FROM track_stats"), 5);  // own 2 + other 3
    EXPECT_EQ(apply(s, cs).counters, 0u);                          // nothing new
    // Absurd counts kept from two peers by an earlier version: sums saturate, later applies
    // still work.
    s.exec("INSERT INTO sync_counters (track_key, device_id, plays, seq) VALUES ('h', 'b2', 9223372036854775807, 90), "
           "('h', 'c2', 9223372036854775807, 91)");
    cs.device_id = "d";
    cs.counters = {CounterRow{"h", "d", 1, 0, 0, 0}};
    EXPECT_EQ(apply(s, cs).counters, 1u);
    EXPECT_EQ(s.count("SELECT play_count FROM track_stats"), INT64_MAX);
}

// Devices in other time zones write their times with their own offsets: the track's first
// and last play are the earliest and latest instants, whatever their texts sort as.
TEST(Apply, FirstAndLastPlayOfDevicesInOtherZonesAreTheirInstants) {
    Store s("a");
    *s.wall = 1'717'200'000'000ULL;  // 2024-06-01
    s.add_track("/x.mp3", "h");
    ChangeSet berlin;
    berlin.device_id = "b";
    // 09:30 and 10:30 UTC.
    berlin.counters = {CounterRow{"h", "b", 1, 0, 0, 0, "2024-05-01T11:30:00+02:00", "2024-05-31T12:30:00+02:00"}};
    ChangeSet london;
    london.device_id = "c";
    // 10:00 and 11:00 UTC.
    london.counters = {CounterRow{"h", "c", 1, 0, 0, 0, "2024-05-01T10:00:00Z", "2024-05-31T11:00:00Z"}};
    apply(s, berlin, {"b", "c"});
    apply(s, london, {"b", "c"});
    EXPECT_EQ(s.text("SELECT first_played FROM track_stats"), "2024-05-01T09:30:00+00:00");
    EXPECT_EQ(s.text("SELECT last_played FROM track_stats"), "2024-05-31T11:00:00+00:00");
}

// The last plays heard on devices in other zones list in the order they were heard, among
// this device's own: the track's times are kept in the store's UTC form, whose text order
// is time order, and not in the offset the other device wrote them with.
TEST(Apply, PlaysOfDevicesInOtherZonesListInTheOrderTheyWereHeard) {
    Store s("a");
    *s.wall = 1'717'200'000'000ULL;  // 2024-06-01
    s.add_track("/berlin.mp3", "hb");
    s.add_track("/new-york.mp3", "hn");
    s.exec("INSERT INTO track_stats (path, play_count, first_played, last_played) "
           "VALUES ('/here.mp3', 1, '2024-05-31T10:40:00+00:00', '2024-05-31T10:40:00+00:00')");
    ChangeSet berlin;
    berlin.device_id = "b";
    // First heard 23:30 UTC the day before it says, last at 10:30 UTC.
    berlin.counters = {CounterRow{"hb", "b", 2, 0, 0, 0, "2024-05-31T01:30:00+02:00", "2024-05-31T12:30:00+02:00"}};
    ChangeSet new_york;
    new_york.device_id = "c";
    // 10:50 UTC, a quarter of an hour after the Berlin play.
    new_york.counters = {CounterRow{"hn", "c", 1, 0, 0, 0, "2024-05-31T06:50:00-04:00", "2024-05-31T06:50:00-04:00"}};
    apply(s, berlin, {"b", "c"});
    apply(s, new_york, {"b", "c"});
    std::vector<std::string> order;
    for (const auto& row : stats::recent_tracks(*s.db, 3)) order.push_back(row.path);
    EXPECT_EQ(order, (std::vector<std::string>{"/new-york.mp3", "/here.mp3", "/berlin.mp3"}));
    EXPECT_EQ(s.text("SELECT first_played || ' ' || last_played FROM track_stats WHERE path = '/berlin.mp3'"),
              "2024-05-30T23:30:00+00:00 2024-05-31T10:30:00+00:00");
}

// A play of this device's own at 10:40 UTC, and device b's two plays in Berlin (10:30 UTC,
// and 23:30 UTC on the day before the one their text names) with a thumb at the second; the
// clock late on that day, 2024-05-31T23:45:00Z.
void with_own_and_berlin_plays(Store& s, ChangeSet& cs) {
    *s.wall = 1'717'199'100'000ULL;
    s.add_track("/berlin.mp3", "hb");
    s.add_track("/here.mp3", "hh");
    s.exec("INSERT INTO play_sessions (path, started_at, ended_at, played_duration) VALUES "
           "('/here.mp3', '2024-05-31T10:40:00+00:00', '2024-05-31T10:43:00+00:00', 180)");
    cs.device_id = "b";
    cs.sessions = {
        SessionRow{"b1", "hb", "b", "/m/berlin.mp3", "2024-05-31T12:30:00+02:00", "2024-05-31T12:33:00+02:00", 180},
        SessionRow{"b2", "hb", "b", "/m/berlin.mp3", "2024-05-31T01:30:00+02:00", "2024-05-31T01:33:00+02:00", 180}};
    cs.feedback = {FeedbackRow{"f1", "hb", "b", "/m/berlin.mp3", "up", std::nullopt, "2024-05-31T01:30:00+02:00"}};
}

// The recent plays, newest first, as their paths and starts.
std::vector<std::string> recent_order(Store& s) {
    std::vector<std::string> order;
    for (const auto& p : stats::recent_plays(*s.db, 10, 0)) order.push_back(p.path + " " + p.started_at);
    return order;
}

// The plays of each track in the last day before the store's clock.
std::map<std::string, std::uint32_t> plays_of_the_last_day(Store& s) {
    const auto now = Timestamp{std::chrono::milliseconds(*s.wall)};
    std::map<std::string, std::uint32_t> plays;
    for (const auto& row : stats::get_top_tracks_last_n_days(*s.db, 1, 10, now)) plays[row.path] = row.play_count;
    return plays;
}

// The plays themselves of devices in other zones, taken at once or attached once the track
// is known here, list in the order they were heard and fall in the windows of the instants
// they were heard at: the statistics order and window plays by the text of their start,
// which is time order only in the store's UTC form.
TEST(Apply, PlaysOfDevicesInOtherZonesCountInTheWindowTheyWereHeardIn) {
    Store s("a");
    ChangeSet cs;
    with_own_and_berlin_plays(s, cs);
    s.add_track("/new-york.mp3", "hn");
    cs.sessions.insert(cs.sessions.end(), {
        // 10:50 UTC, and the first minute of the day after the one it names.
        SessionRow{"n1", "hn", "b", "/m/new-york.mp3", "2024-05-31T06:50:00-04:00", "2024-05-31T06:53:00-04:00", 180},
        SessionRow{"n2", "hn", "b", "/m/new-york.mp3", "2024-05-30T20:00:00-04:00", "2024-05-30T20:03:00-04:00", 180},
        // Waits for its track, then attaches: 10:35 UTC.
        SessionRow{"w1", "hw", "b", "/m/later.mp3", "2024-05-31T12:35:00+02:00", "2024-05-31T12:38:00+02:00", 180}});
    apply(s, cs, {"b"});
    s.add_track("/later.mp3", "hw");
    s.with([&](sqlite::Connection& c) { on_hash_assigned(c, *s.ctx, "hw"); });

    EXPECT_EQ(recent_order(s), (std::vector<std::string>{"/new-york.mp3 2024-05-31T10:50:00+00:00",
                                               "/here.mp3 2024-05-31T10:40:00+00:00",
                                               "/later.mp3 2024-05-31T10:35:00+00:00",
                                               "/berlin.mp3 2024-05-31T10:30:00+00:00",
                                               "/new-york.mp3 2024-05-31T00:00:00+00:00",
                                               "/berlin.mp3 2024-05-30T23:30:00+00:00"}));
    EXPECT_EQ(s.text("SELECT ended_at FROM play_sessions WHERE uuid = 'b2'"), "2024-05-30T23:33:00+00:00");
    EXPECT_EQ(s.text("SELECT created_at FROM track_feedback WHERE uuid = 'f1'"), "2024-05-30T23:30:00+00:00");

    // The last day, from 23:45 UTC yesterday: the 23:30 UTC play in Berlin is not in it, the
    // first minute of today in New York is.
    EXPECT_EQ(plays_of_the_last_day(s), (std::map<std::string, std::uint32_t>{
                                          {"/berlin.mp3", 1}, {"/new-york.mp3", 2}, {"/here.mp3", 1}, {"/later.mp3", 1}}));
}

// A store an earlier version left holds the times of paired devices with their offsets: the
// opening writes them once in the UTC form, so the old plays list and count as they were
// heard, and a later sync of the same plays finds them by their names and adds none.
TEST(Apply, TimesKeptWithTheOffsetsOfAnEarlierVersionAreWrittenInTheUtcFormOnce) {
    Store s("a");
    ChangeSet cs;
    with_own_and_berlin_plays(s, cs);
    apply(s, cs, {"b"});
    // As the earlier version stored them, at its last version.
    s.exec("UPDATE play_sessions SET started_at = '2024-05-31T12:30:00+02:00', ended_at = '2024-05-31T12:33:00+02:00' "
           "WHERE uuid = 'b1';"
           "UPDATE play_sessions SET started_at = '2024-05-31T01:30:00+02:00', ended_at = '2024-05-31T01:33:00+02:00' "
           "WHERE uuid = 'b2';"
           "UPDATE track_feedback SET created_at = '2024-05-31T01:30:00+02:00' WHERE uuid = 'f1';"
           "UPDATE track_stats SET first_played = '2024-05-31T01:30:00+02:00', "
           "last_played = '2024-05-31T12:33:00+02:00' WHERE path = '/berlin.mp3';"
           "PRAGMA user_version = 6");
    const std::string kTimes =
        "SELECT (SELECT group_concat(IIF(origin_device IS NULL, 'own', uuid) || ' ' || started_at || ' ' || ended_at, ', ') FROM (SELECT * FROM "
        "play_sessions ORDER BY id)) || ' / ' || (SELECT group_concat(uuid || ' ' || created_at) FROM track_feedback) "
        "|| ' / ' || (SELECT first_played || ' ' || last_played FROM track_stats WHERE path = '/berlin.mp3')";
    const std::string kRewritten =
        "own 2024-05-31T10:40:00+00:00 2024-05-31T10:43:00+00:00, "
        "b1 2024-05-31T10:30:00+00:00 2024-05-31T10:33:00+00:00, "
        "b2 2024-05-30T23:30:00+00:00 2024-05-30T23:33:00+00:00 / f1 2024-05-30T23:30:00+00:00 / "
        "2024-05-30T23:30:00+00:00 2024-05-31T10:33:00+00:00";
    auto reopen = [&] {
        s.ctx.reset();
        s.db.reset();
        testing::internal::CaptureStdout();
        s.db = stats::create_stats_database(s.dir.path(), stats::OpenStatsOptions{.start_maintenance = false});
        s.with([&](sqlite::Connection& c) { s.ctx = sync_context_new(c, s.device_id, [&s] { return *s.wall; }); });
        return testing::internal::GetCapturedStdout();
    };

    EXPECT_NE(reopen().find("[Mavelin] Wrote the times of 4 rows of paired devices in this store's UTC form "
                            "(user_version 7).\n"),
              std::string::npos);
    EXPECT_EQ(s.text(kTimes), kRewritten);
    EXPECT_EQ(recent_order(s), (std::vector<std::string>{"/here.mp3 2024-05-31T10:40:00+00:00",
                                               "/berlin.mp3 2024-05-31T10:30:00+00:00",
                                               "/berlin.mp3 2024-05-30T23:30:00+00:00"}));
    EXPECT_EQ(plays_of_the_last_day(s), (std::map<std::string, std::uint32_t>{{"/berlin.mp3", 1}, {"/here.mp3", 1}}));

    // Once: a second opening rewrites nothing, and the same page again adds no play or thumb.
    EXPECT_EQ(reopen().find("Wrote the times"), std::string::npos);
    EXPECT_EQ(s.count("PRAGMA user_version"), 7);
    apply(s, cs, {"b"});
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM play_sessions"), 3);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM track_feedback"), 1);
    EXPECT_EQ(s.text(kTimes), kRewritten);
}

TEST(Apply, CounterRowsOutsideSaneBoundsAreRefused) {
    Store s("a");
    *s.wall = 1'717'200'000'000ULL;  // 2024-06-01T00:00:00Z
    s.add_track("/x.mp3", "h", 2);
    s.exec("UPDATE track_stats SET duration = 200");
    s.add_track("/y.mp3", "unknown-length");
    struct Case {
        CounterRow row;
        bool kept;
    };
    const Case cases[] = {
        {{"h", "b", 3, 1, 1, 550, "2024-01-01T00:00:00Z", "2024-06-01T12:00:00Z"}, true},
        {{"h", "b", -5, 0, 0, 0}, false},
        {{"h", "b", 3, -1, 0, 0}, false},
        {{"h", "b", 3, 0, -1, 0}, false},
        {{"h", "b", INT64_MAX, 0, 0, 0}, false},
        {{"h", "b", 3, 0, 0, -1}, false},
        {{"h", "b", 3, 0, 0, 3 * 200 * 1.9}, true},    // plays sought back: each under twice the track
        {{"h", "b", 3, 0, 0, 3 * 200 * 2.2}, false},   // longer than three plays sought back
        {{"h", "b", 0, 0, 0, 10}, false},              // play time without a play
        {{"h", "b", 3, 0, 0, std::numeric_limits<double>::infinity()}, false},
        {{"h", "b", 3, 0, 0, std::nan("")}, false},    // a null time
        {{"unknown-length", "b", 2, 0, 0, 3600}, true},
        {{"unknown-length", "b", 2, 0, 0, 3 * 86400.0}, false},
        // A time no clock can have read right: the plays count, the time is left out.
        {{"h", "b", 3, 0, 0, 0, "2024-06-03T00:00:00Z", std::nullopt}, true},  // after now + a day
        {{"h", "b", 3, 0, 0, 0, std::nullopt, "9999-12-31T00:00:00Z"}, true},
        {{"h", "b", 3, 0, 0, 0, "1970-01-01T00:00:00Z", "not a time"}, true},
    };
    for (const auto& c : cases) {
        s.exec("DELETE FROM sync_counters WHERE device_id = 'b'");
        s.exec("UPDATE track_stats SET play_count = 2");
        ChangeSet cs;
        cs.counters = {c.row};
        const auto rep = apply(s, cs);
        const auto trace = serialize_change_set(cs, KeyOrder::Declaration);
        EXPECT_EQ(rep.counters, c.kept ? 1u : 0u) << trace;
        EXPECT_EQ(s.count("SELECT COUNT(*) FROM sync_counters WHERE device_id = 'b'"), c.kept ? 1 : 0) << trace;
        if (!c.kept) { EXPECT_EQ(s.count("SELECT MIN(play_count) FROM track_stats"), 2) << trace; }
        EXPECT_EQ(s.count("SELECT COUNT(*) FROM sync_counters WHERE first_played IN ('2024-06-03T00:00:00Z', "
                          "'1970-01-01T00:00:00Z') OR last_played IN ('9999-12-31T00:00:00Z', 'not a time')"),
                  0)
            << trace;
    }
}

TEST(Apply, RegistersByHlcAndPlaylistsByUnicodeName) {
    Store s("a");
    s.add_track("/x.mp3", "h");
    s.exec("INSERT INTO smart_playlists (name, rules_json, order_by, created_at, updated_at) "
           "VALUES ('Ärger', '{}', 'random', 'c', 'c')");
    ChangeSet cs;
    cs.ratings = {RatingRow{"h", 7, "0000000002000-000000-b"}, RatingRow{"h", 2, "0000000001000-000000-b"},
                  RatingRow{"h", 3, "garbage"}};
    cs.tags = {TagRow{"h", " Jazz ", false, "0000000002000-000000-b"}};
    cs.playlists = {PlaylistRow{"ärger", "{\"r\":1}", 10, "plays", false, "0000000003000-000000-b"}};
    auto rep = apply(s, cs);
    EXPECT_EQ(rep.ratings, 1u);
    EXPECT_EQ(rep.tags, 1u);
    EXPECT_EQ(rep.playlists, 1u);
    EXPECT_EQ(s.count("SELECT rating FROM track_stats"), 5);
    EXPECT_EQ(s.text("SELECT tag FROM track_tags"), "jazz");
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM smart_playlists"), 1);
    EXPECT_EQ(s.text("SELECT name || limit_n FROM smart_playlists"), "ärger10");
    cs.playlists = {PlaylistRow{"ÄRGER", "null", std::nullopt, "random", true, "0000000004000-000000-b"}};
    cs.ratings.clear();
    cs.tags.clear();
    apply(s, cs);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM smart_playlists"), 0);
    EXPECT_GE(s.ctx->clock.current().ms, 4000u);
}

// A tag as the tag commands take it, 1 to 64 characters once trimmed: a paired device's
// empty or overlong tag would otherwise sit on the track where no command could have put it.
TEST(Apply, TagRowsOutsideTheTagLengthAreRefused) {
    Store s("a");
    s.add_track("/x.mp3", "h");
    std::string umlauts;
    for (int i = 0; i < 64; ++i) umlauts += "Ä";
    const std::pair<std::string, bool> cases[] = {
        {"", false}, {" \t ", false}, {std::string(65, 'x'), false}, {" " + std::string(64, 'x') + " ", true},
        {umlauts, true}, {umlauts + "x", false},
    };
    for (const auto& [tag, kept] : cases) {
        SCOPED_TRACE(tag);
        s.exec("DELETE FROM sync_tags; DELETE FROM track_tags");
        ChangeSet cs;
        cs.tags = {TagRow{"h", tag, false, "0000000002000-000000-b"}};
        EXPECT_EQ(apply(s, cs).tags, kept ? 1u : 0u);
        EXPECT_EQ(s.count("SELECT COUNT(*) FROM track_tags"), kept ? 1 : 0);
    }
}

// Names saved here may differ in case or spaces alone and still share one register key. A
// received value of that key changes one of them, the same name first: renaming them all to
// one name broke the UNIQUE name, and the page then failed on every later sync.
TEST(Apply, PlaylistsSharingOneKeyHereTakeTheReceivedValueOnce) {
    Store s("a");
    s.exec("INSERT INTO smart_playlists (name, rules_json, order_by, created_at, updated_at) "
           "VALUES ('Rock', '{}', 'random', 'c', 'c'), ('rock ', '{}', 'random', 'c', 'c'), "
           "(' rock', '{}', 'random', 'c', 'c')");
    const auto names = [&] { return s.text("SELECT group_concat(name || '=' || COALESCE(limit_n, '-'), ';') "
                                           "FROM (SELECT name, limit_n FROM smart_playlists ORDER BY id)"); };
    ChangeSet cs;
    cs.playlists = {PlaylistRow{"rock ", "{\"r\":1}", 5, "plays", false, "0000000001000-000000-b"}};
    EXPECT_EQ(apply(s, cs).playlists, 1u);
    EXPECT_EQ(names(), "Rock=-;rock =5; rock=-");
    cs.playlists = {PlaylistRow{"ROCK", "{\"r\":2}", 7, "plays", false, "0000000002000-000000-b"}};
    EXPECT_EQ(apply(s, cs).playlists, 1u);
    EXPECT_EQ(names(), "ROCK=7;rock =5; rock=-");
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM sync_playlists"), 1);
}

TEST(Apply, SessionsParkAndAttachAndBadPagesChangeNothing) {
    Store s("a");
    *s.wall = 1'717'200'000'000ULL;  // 2024-06-01: the play below lies before it
    ChangeSet cs;
    SessionRow r{"u1", "h", "b", "/their.mp3", "2024-01-01T00:00:00+00:00", "2024-01-01T00:03:00+00:00", 180};
    r.data_quality_flag = "";
    cs.sessions = {r};
    EXPECT_EQ(apply(s, cs).sessions, 1u);
    EXPECT_EQ(apply(s, cs).sessions, 1u);  // parked again, still one row
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM sync_pending"), 1);
    s.exec("INSERT INTO sync_pending (uuid, kind, track_key, payload) VALUES ('bad', 'session', 'h', '{}')");
    s.add_track("/mine.mp3", "h");
    s.with([&](sqlite::Connection& c) { on_hash_assigned(c, *s.ctx, "h"); });
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM sync_pending"), 0);
    EXPECT_EQ(s.text("SELECT path || '|' || origin_device || '|' || COALESCE(data_quality_flag, 'NULL') FROM play_sessions"),
              "/mine.mp3|b|NULL");
    EXPECT_EQ(apply(s, cs).sessions, 0u);

    // A failing write late in the page leaves none of the earlier ones.
    const auto seq = s.text("SELECT value FROM sync_meta WHERE key = 'seq'");
    s.exec("CREATE TRIGGER boom BEFORE INSERT ON track_feedback BEGIN SELECT RAISE(ABORT, 'boom'); END");
    ChangeSet bad;
    bad.counters = {CounterRow{"h", "b", 9, 0, 0, 0}};
    bad.ratings = {RatingRow{"h", 4, "0000000009000-000000-b"}};
    bad.feedback = {FeedbackRow{"f1", "h", "b", "/p", "up", std::nullopt, "2024-01-01T00:00:00Z"}};
    EXPECT_THROW(apply(s, bad), sqlite::Error);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM sync_counters"), 0);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM sync_ratings"), 0);
    EXPECT_EQ(s.text("SELECT value FROM sync_meta WHERE key = 'seq'"), seq);
}

// Plays and counters of a paired device, taken at once or attached once the track is known
// here, move the kept summaries as plays of this device do.
TEST(Apply, PlaysOfAPairedDeviceKeepTheSummariesAsAFreshFill) {
    Store s("a");
    *s.wall = 1'717'200'000'000ULL;
    s.exec("INSERT INTO track_stats (path, audio_hash, artist, album, play_count) VALUES "
           "('/Mine.mp3', 'h1', 'Band', 'First', 1), ('/mine.MP3', 'h3', 'BAND', 'First', 0)");
    s.exec("INSERT INTO play_sessions (path, started_at, played_duration, play_hour, play_weekday) VALUES "
           "('/mine.MP3', '2024-01-02T10:00:00+00:00', 100, 10, 1)");
    ChangeSet cs;
    cs.sessions = {SessionRow{"u1", "h1", "b", "/their.mp3", "2024-01-01T00:00:00+00:00", "2024-01-01T00:03:00+00:00",
                              180, false, true, true, 0, 0},
                   SessionRow{"u2", "h1", "b", "/their.mp3", "2024-02-01T23:30:00-01:00", "2024-02-01T23:30:05-01:00", 5},
                   SessionRow{"u3", "h2", "b", "/other.mp3", "2024-03-01T08:00:00+00:00", "2024-03-01T08:03:00+00:00",
                              170, false, false, false, 8, 4}};
    cs.counters = {CounterRow{"h1", "b", 2, 0, 1, 180.0, "2024-01-01T00:00:00+00:00", "2024-02-02T00:30:00+00:00"}};
    apply(s, cs);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM play_sessions WHERE origin_device = 'b'"), 2);
    stats::test::expect_kept_as_filled(*s.db, "taken");
    s.exec("INSERT INTO track_stats (path, audio_hash, artist, album) VALUES ('/found.mp3', 'h2', 'Solo', 'Alone')");
    s.with([&](sqlite::Connection& c) { on_hash_assigned(c, *s.ctx, "h2"); });
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM play_sessions WHERE origin_device = 'b'"), 3);
    stats::test::expect_kept_as_filled(*s.db, "attached");
}

// A paired device may send a play without its hour and weekday: the play still counts in
// the hour and on the day it was heard, those of its start in UTC as for this device's
// own plays (01:30 in Berlin on a Sunday morning is 23:30 UTC on the Saturday), and one
// that names them keeps its own.
TEST(Apply, PlaysOfAPairedDeviceWithoutTheirHourCountInTheHourTheyWereHeard) {
    Store s("a");
    *s.wall = 1'748'822'400'000ULL;  // 2025-06-02
    s.add_track("/x.mp3", "h");
    ChangeSet cs;
    cs.sessions = {SessionRow{"u1", "h", "b", "/x.mp3", "2025-06-01T01:30:00+02:00", "2025-06-01T01:33:00+02:00", 180},
                   SessionRow{"u2", "h", "b", "/x.mp3", "2025-06-01T10:00:00Z", "2025-06-01T10:03:00Z", 180, false,
                              false, false, 9, 6}};
    apply(s, cs);
    EXPECT_EQ(s.text("SELECT group_concat(uuid || ' ' || play_hour || ' ' || play_weekday, ', ') FROM "
                     "(SELECT * FROM play_sessions ORDER BY uuid)"),
              "u1 23 5, u2 9 6");
    const auto hours = stats::get_hourly_stats(*s.db);
    EXPECT_EQ(hours[23], 1u);
    EXPECT_EQ(stats::get_listening_heatmap(*s.db)[5][23], 1u);
}

// A page passes on the rows of devices further away: their plays and thumbs are taken once
// by uuid, their counters only while the track's counts of all other devices stay within one
// device's. Rows naming this device or another device paired here come from that device
// itself, so a copy passed on changes nothing, whatever it holds.
TEST(Apply, RowsOfDevicesFurtherAwayPassOnThoseOfThisAndPairedDevicesDoNot) {
    Store s("a");
    *s.wall = 1'717'200'000'000ULL;
    s.add_track("/x.mp3", "h", 1);
    const std::string at = "2024-01-01T00:00:00Z";
    const std::vector<std::string> paired = {"b", "c"};
    ChangeSet cs;
    cs.device_id = "b";
    cs.counters = {CounterRow{"h", "b", 2, 0, 0, 0}, CounterRow{"h", "far-1", 1'000'000, 0, 0, 0},
                   CounterRow{"h", "far-2", 5, 0, 0, 0}, CounterRow{"h", "c", 7, 0, 0, 0},
                   CounterRow{"h", "a", 100, 0, 0, 0}};
    for (const char* device : {"b", "far-1", "c", "a"}) {
        cs.sessions.push_back(SessionRow{std::string("s-") + device, "h", device, "/p", at, at, 10});
        cs.sessions.push_back(SessionRow{std::string("sp-") + device, "elsewhere", device, "/p", at, at, 10});
        cs.feedback.push_back(FeedbackRow{std::string("f-") + device, "h", device, "/p", "up", std::nullopt, at});
    }
    cs.sessions.push_back(SessionRow{"s-far-long", "h", "far-1", "/p", at, at, 1e6});
    const auto rep = apply(s, cs, paired);
    EXPECT_EQ(rep.counters, 2u);
    EXPECT_EQ(rep.sessions, 4u);
    EXPECT_EQ(rep.feedback, 2u);
    EXPECT_EQ(s.count("SELECT play_count FROM track_stats"), 1 + 2 + 5);
    EXPECT_EQ(s.text("SELECT group_concat(device_id) FROM (SELECT device_id FROM sync_counters WHERE device_id != 'a' "
                     "ORDER BY device_id)"),
              "b,far-2");
    EXPECT_EQ(s.text("SELECT group_concat(uuid || '/' || origin_device) FROM play_sessions"), "s-b/b,s-far-1/far-1");
    EXPECT_EQ(s.text("SELECT group_concat(uuid || '/' || parked_by) FROM sync_pending"), "sp-b/b,sp-far-1/b");
    EXPECT_EQ(s.text("SELECT group_concat(uuid) FROM track_feedback"), "f-b,f-far-1");

    // The same page from the other paired device: only its own rows are new.
    cs.device_id = "c";
    const auto again = apply(s, cs, paired);
    EXPECT_EQ(again.counters, 1u);
    EXPECT_EQ(s.text("SELECT group_concat(uuid) FROM (SELECT uuid FROM play_sessions ORDER BY id)"), "s-b,s-far-1,s-c");
    EXPECT_EQ(s.text("SELECT group_concat(uuid) FROM (SELECT uuid FROM track_feedback ORDER BY id)"), "f-b,f-far-1,f-c");
    EXPECT_EQ(s.count("SELECT play_count FROM track_stats"), 1 + 2 + 5 + 7);

    // Unpaired, b's rows would be passed on by c like any device's further away.
    cs.counters = {CounterRow{"h", "b", 3, 0, 0, 0}};
    cs.sessions.clear();
    cs.feedback.clear();
    EXPECT_EQ(apply(s, cs, paired).counters, 0u);
    EXPECT_EQ(apply(s, cs, {"c"}).counters, 1u);
    EXPECT_EQ(s.count("SELECT play_count FROM track_stats"), 1 + 3 + 5 + 7);
}

// A device in the middle that lacks a track passes its plays and thumbs on all the same: the
// device further away that has it gets them once, and neither comes back to where it began.
TEST(Apply, RowsWaitingForTheirTrackPassOnToDevicesThatHaveIt) {
    Store a("a"), b("b"), c("c");
    for (auto* s : {&a, &b, &c}) *s->wall = 1'717'200'000'000ULL;
    a.add_track("/x.mp3", "h");
    c.add_track("/mine/x.mp3", "h");
    a.exec("INSERT INTO play_sessions (path, started_at, ended_at, played_duration) VALUES "
           "('/x.mp3', '2024-05-01T10:00:00Z', '2024-05-01T10:03:00Z', 180)");
    a.exec("INSERT INTO track_feedback (path, thumb, created_at) VALUES ('/x.mp3', 'up', '2024-05-01T10:03:00Z')");
    const auto sent = a.text("SELECT uuid FROM play_sessions");

    apply(b, page(a), {"a", "c"});
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM sync_pending"), 2);
    // Taken up again (a cut-off run read on from an older cursor): still once.
    for (int i = 0; i < 2; ++i) apply(c, page(b), {"b"});
    EXPECT_EQ(c.text("SELECT uuid || '/' || origin_device || '/' || path FROM play_sessions"),
              *sent + "/a//mine/x.mp3");
    EXPECT_EQ(c.count("SELECT COUNT(*) FROM track_feedback WHERE origin_device = 'a'"), 1);

    const auto back = apply(a, page(c), {"c"});
    EXPECT_EQ(back.sessions + back.feedback, 0u);
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM play_sessions") + a.count("SELECT COUNT(*) FROM track_feedback"), 2);
    // Once b has the track, what it attaches goes out with a new number; c knows it already.
    b.add_track("/x.mp3", "h");
    const auto before = page(b).seq_to;
    b.with([&](sqlite::Connection& conn) { on_hash_assigned(conn, *b.ctx, "h"); });
    EXPECT_EQ(page(b, before).sessions.size(), 1u);
    EXPECT_EQ(apply(c, page(b, before), {"b"}).sessions, 0u);
}

// The waiting plays and thumbs of a device further away, mixed in their feed, leave in their
// order through pages of any length, each once, and a device that has the track ends with
// exactly what was sent, with the same times (written in the stores' UTC form).
TEST(Apply, WaitingPlaysAndThumbsLeaveInTheirOrderThroughPagesOfAnyLength) {
    Store b("b");
    *b.wall = 1'717'200'000'000ULL;
    std::vector<std::string> sent;
    for (int k = 0; k < 4; ++k) {
        ChangeSet cs;
        cs.device_id = "a";
        // Three plays of one second's start, a tie of time, then a thumb.
        for (int i = 0; i < 3; ++i) {
            cs.sessions.push_back(SessionRow{fmt::format("s{}-{}", k, i), "h", "a", "/x.mp3",
                                             fmt::format("2024-05-0{}T10:00:00+00:00", k + 1),
                                             fmt::format("2024-05-0{}T10:03:00+00:00", k + 1), 180});
            sent.push_back(cs.sessions.back().uuid);
        }
        cs.feedback.push_back(FeedbackRow{fmt::format("f{}", k), "h", "a", "/x.mp3", "up", std::nullopt,
                                          fmt::format("2024-05-0{}T10:03:00+00:00", k + 1)});
        sent.push_back(cs.feedback.back().uuid);
        apply(b, cs, {"a", "c"});
    }
    ASSERT_EQ(b.text("SELECT group_concat(uuid, ',') FROM (SELECT uuid FROM sync_pending ORDER BY seq)"),
              fmt::format("{}", fmt::join(sent, ",")));

    for (const std::int64_t limit : {1, 2, 3, 4, 5, 100}) {
        Store far("c");
        *far.wall = *b.wall;
        far.add_track("/mine/x.mp3", "h");
        std::vector<std::string> got;
        std::int64_t since = 0;
        for (int pages = 0; pages < 100; ++pages) {
            auto cs = page(b, since, limit);
            for (const auto& r : cs.sessions) got.push_back(r.uuid);
            for (const auto& r : cs.feedback) got.push_back(r.uuid);
            EXPECT_LE(static_cast<std::int64_t>(cs.rows()), limit);
            apply(far, cs, {"b"});
            since = cs.seq_to;
            if (!cs.more) break;
        }
        std::ranges::sort(got);
        auto expected = sent;
        std::ranges::sort(expected);
        EXPECT_EQ(got, expected) << limit;
        EXPECT_EQ(far.text("SELECT group_concat(uuid || '@' || started_at || '-' || ended_at, ',') FROM "
                           "(SELECT * FROM play_sessions ORDER BY uuid)"),
                  "s0-0@2024-05-01T10:00:00+00:00-2024-05-01T10:03:00+00:00,s0-1@2024-05-01T10:00:00+00:00-2024-05-01T10:03:00+00:00,"
                  "s0-2@2024-05-01T10:00:00+00:00-2024-05-01T10:03:00+00:00,s1-0@2024-05-02T10:00:00+00:00-2024-05-02T10:03:00+00:00,"
                  "s1-1@2024-05-02T10:00:00+00:00-2024-05-02T10:03:00+00:00,s1-2@2024-05-02T10:00:00+00:00-2024-05-02T10:03:00+00:00,"
                  "s2-0@2024-05-03T10:00:00+00:00-2024-05-03T10:03:00+00:00,s2-1@2024-05-03T10:00:00+00:00-2024-05-03T10:03:00+00:00,"
                  "s2-2@2024-05-03T10:00:00+00:00-2024-05-03T10:03:00+00:00,s3-0@2024-05-04T10:00:00+00:00-2024-05-04T10:03:00+00:00,"
                  "s3-1@2024-05-04T10:00:00+00:00-2024-05-04T10:03:00+00:00,s3-2@2024-05-04T10:00:00+00:00-2024-05-04T10:03:00+00:00")
            << limit;
        EXPECT_EQ(far.text("SELECT group_concat(uuid || '@' || created_at, ',') FROM "
                           "(SELECT * FROM track_feedback WHERE origin_device = 'a' ORDER BY uuid)"),
                  "f0@2024-05-01T10:03:00+00:00,f1@2024-05-02T10:03:00+00:00,f2@2024-05-03T10:03:00+00:00,f3@2024-05-04T10:03:00+00:00")
            << limit;
    }
}

// The plays of devices further away share one day's bound, whoever names them and whoever
// passes them on: invented devices cannot dodge it, and filling it leaves a paired device's
// own plays their own bound.
TEST(Apply, PlaysOfDevicesFurtherAwayShareOneDaysBound) {
    Store s("a");
    *s.wall = 1'717'200'000'000ULL;
    s.add_track("/x.mp3", "h");
    const std::vector<std::string> paired = {"b", "c"};
    int next = 0;
    auto plays = [&](const std::string& sender, std::int64_t n, bool invented) {
        ChangeSet cs;
        cs.device_id = sender;
        for (std::int64_t i = 0; i < n; ++i, ++next) {
            const auto origin = invented ? "far-" + std::to_string(next) : sender;
            cs.sessions.push_back(SessionRow{"p-" + std::to_string(next), "h", origin, "/p", "2024-01-02T10:00:00Z",
                                             "2024-01-02T10:00:10Z", 10});
        }
        return cs;
    };
    bool by_b = true;
    for (auto left = kMaxKnownSessionsPerDay; left > 0; left -= kMaxKnownSessionsPerPage, by_b = !by_b) {
        const auto n = std::min(left, kMaxKnownSessionsPerPage);
        EXPECT_EQ(apply(s, plays(by_b ? "b" : "c", n, true), paired).sessions, static_cast<std::uint64_t>(n));
    }
    for (const auto* sender : {"b", "c"}) {
        const auto r = apply(s, plays(sender, 1, true), paired);
        EXPECT_EQ(r.sessions, 0u);
        EXPECT_EQ(r.held_back,
                  "Zu viele Wiedergaben von diesem Gerät: höchstens 5000 je Seite und 10000 je Tag für Titel, die hier "
                  "bekannt sind");
    }
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM play_sessions"), kMaxKnownSessionsPerDay);
    EXPECT_EQ(apply(s, plays("b", 1, false), paired).sessions, 1u);
    EXPECT_EQ(apply(s, plays("c", 1, false), paired).sessions, 1u);
}

TEST(Apply, SessionAndFeedbackRowsOutsideTheirRangeAreRefused) {
    Store s("a");
    *s.wall = 1'717'200'000'000ULL;  // 2024-06-01T00:00:00Z
    s.add_track("/x.mp3", "h");
    s.exec("UPDATE track_stats SET duration = 200");
    const std::string at = "2024-05-01T00:00:00Z";
    auto session = [&](std::string key, double played) { return SessionRow{"s", std::move(key), "b", "/p", at, at, played}; };
    struct Case {
        const char* name;
        SessionRow row;
        bool kept;
    };
    std::vector<Case> cases = {
        {"a whole play", session("h", 200), true},
        // This program records up to twice the track's length for a play sought back.
        {"sought back, under twice the track", session("h", 390), true},
        {"longer than twice the track", session("h", 440), false},
        {"negative", session("h", -100), false},
        {"a trillion seconds", session("h", 1e12), false},
        {"unknown track, an hour", session("unknown", 3600), true},
        {"unknown track, two days", session("unknown", 2 * 86400.0), false},
    };
    auto with = [&](const char* name, auto change, bool kept) {
        auto r = session("h", 10);
        change(r);
        cases.push_back({name, r, kept});
    };
    with("started within a day ahead", [](SessionRow& r) { r.started_at = "2024-06-01T20:00:00Z"; }, true);
    with("started at the end of time", [](SessionRow& r) { r.started_at = "9999-12-31T00:00:00Z"; }, false);
    with("started at no time", [](SessionRow& r) { r.started_at = "gestern"; }, false);
    with("ended days ahead", [](SessionRow& r) { r.ended_at = "2024-06-05T00:00:00Z"; }, false);
    with("not ended", [](SessionRow& r) { r.ended_at.reset(); }, false);
    with("started in 1901", [](SessionRow& r) { r.started_at = "1901-01-01T00:00:00Z"; }, false);
    with("ended just before 2000", [](SessionRow& r) { r.ended_at = "1999-12-31T23:59:59+00:00"; }, false);
    with("started as 2000 began", [](SessionRow& r) { r.started_at = "2000-01-01T00:00:00Z"; }, true);
    with("hour 24", [](SessionRow& r) { r.play_hour = 24; }, false);
    with("weekday 7", [](SessionRow& r) { r.play_weekday = 7; }, false);
    with("hour and weekday in range", [](SessionRow& r) {
        r.play_hour = 23;
        r.play_weekday = 6;
    }, true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        s.exec("DELETE FROM play_sessions; DELETE FROM sync_pending");
        ChangeSet cs;
        cs.sessions = {c.row};
        EXPECT_EQ(apply(s, cs).sessions, c.kept ? 1u : 0u);
        EXPECT_EQ(s.count("SELECT (SELECT COUNT(*) FROM play_sessions) + (SELECT COUNT(*) FROM sync_pending)"),
                  c.kept ? 1 : 0);
    }

    const std::pair<FeedbackRow, bool> feedback[] = {
        {{"f1", "h", "b", "/p", "down", std::nullopt, at}, true},
        {{"f2", "h", "b", "/p", "sideways", std::nullopt, at}, false},
        {{"f3", "h", "b", "/p", "up", std::nullopt, "9999-12-31T00:00:00Z"}, false},
    };
    for (const auto& [row, kept] : feedback) {
        SCOPED_TRACE(row.uuid);
        ChangeSet cs;
        cs.feedback = {row};
        EXPECT_EQ(apply(s, cs).feedback, kept ? 1u : 0u);
    }
    EXPECT_EQ(s.text("SELECT group_concat(uuid) FROM track_feedback"), "f1");
}

// The wall clock set back days behind this device's last stamp: the plays, thumbs and
// counters of paired devices up to then are dated against the clock, not refused as lying
// days ahead, and lost with the cursor moving past them.
TEST(Apply, RowsDatedUpToTheClockAreTakenWhileTheWallClockLags) {
    Store s("a");
    *s.wall = 1'717'200'000'000ULL;  // 2024-06-01T00:00:00Z
    s.add_track("/x.mp3", "h");
    s.with([&](sqlite::Connection& c) { hlc_tick(*s.ctx, c); });
    *s.wall -= 3ULL * 24 * 60 * 60 * 1000;
    const std::string at = "2024-05-31T23:00:00Z";
    ChangeSet cs;
    cs.device_id = "b";
    cs.sessions = {SessionRow{"s1", "h", "b", "/p", at, "2024-05-31T23:00:10Z", 10},
                   SessionRow{"s2", "h", "b", "/p", "2024-06-02T01:00:00Z", "2024-06-02T01:00:10Z", 10}};
    cs.feedback = {FeedbackRow{"f1", "h", "b", "/p", "up", std::nullopt, at}};
    cs.counters = {CounterRow{"h", "b", 1, 0, 1, 10.0, at, at}};
    const auto report = apply(s, cs);
    EXPECT_EQ(report.sessions, 1u);
    EXPECT_EQ(report.feedback, 1u);
    EXPECT_EQ(report.counters, 1u);
    EXPECT_EQ(s.text("SELECT group_concat(uuid) FROM play_sessions"), "s1");
}

// Rows waiting for tracks this device lacks are bounded per sender: rows past the bound
// are left out with its reason, the page's other rows are still taken, rows already waiting
// take no room, other senders still park, and rows that found their track make room again.
TEST(Apply, ParkedRowsAreBoundedPerSender) {
    Store s("a");
    *s.wall = 1'717'200'000'000ULL;
    s.ctx->parking = {1'000, 1 << 20};
    const std::string at = "2024-01-01T00:00:00Z";
    auto sessions = [&](const std::string& from, std::int64_t first, std::int64_t n) {
        ChangeSet cs;
        cs.device_id = from;
        for (auto i = first; i < first + n; ++i)
            cs.sessions.push_back(SessionRow{from + std::to_string(i), "k" + std::to_string(i % 1000), from, "/p", at, at, 1});
        return cs;
    };
    const std::string full =
        "Zu viele wartende Einträge von diesem Gerät: höchstens 1000 Einträge und 1 MiB für Titel, die hier fehlen";
    auto first = apply(s, sessions("b", 0, 1'000));
    EXPECT_EQ(first.sessions, 1'000u);
    EXPECT_EQ(first.held_back, std::nullopt);
    auto again = apply(s, sessions("b", 0, 10));  // waiting already: no new row, nothing left out
    EXPECT_EQ(again.held_back, std::nullopt);

    auto over = sessions("b", 1'000, 3);
    over.counters = {CounterRow{"k1", "b", 1, 0, 0, 0}};
    const auto taken = apply(s, over);
    EXPECT_EQ(taken.sessions, 0u);
    EXPECT_EQ(taken.counters, 1u);
    EXPECT_EQ(taken.held_back, full);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM sync_counters WHERE device_id = 'b'"), 1);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM sync_pending"), 1'000);

    EXPECT_EQ(apply(s, sessions("c", 0, 5)).sessions, 5u);
    s.add_track("/k7.mp3", "k7");
    s.with([&](sqlite::Connection& c) { on_hash_assigned(c, *s.ctx, "k7"); });
    EXPECT_EQ(apply(s, over).sessions, 1u);  // k7's waiting row left, making room for one

    // One row larger than the byte bound alone waits not; a small one beside it does.
    auto big = sessions("d", 0, 2);
    big.sessions[0].path_hint.assign(1 << 20, 'p');
    const auto report = apply(s, big);
    EXPECT_EQ(report.sessions, 1u);
    EXPECT_EQ(report.held_back, full);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM sync_pending WHERE parked_by = 'd'"), 1);
}

// A desktop's long history met by a laptop that holds few of its tracks, page by page as a
// sync reads it: the page that reaches the bound and every page after it still take their
// plays of known tracks and counts; only the waiting rows past the bound are left out.
TEST(Apply, ALongHistoryPastTheWaitingBoundKeepsTakingEveryPage) {
    Store s("a");
    *s.wall = 1'717'200'000'000ULL;
    s.ctx->parking = {1'200, std::int64_t{1} << 30};
    for (int k = 0; k < 5; ++k) s.add_track("/known" + std::to_string(k) + ".mp3", "known" + std::to_string(k));
    int next = 0;
    std::uint64_t parked = 0, known = 0;
    for (int page = 0; page < 10; ++page) {
        ChangeSet cs;
        cs.device_id = "desktop";
        for (int i = 0; i < 500; ++i, ++next) {
            // One play in ten of a track the laptop holds; each of a new day.
            const bool held_here = next % 10 == 0;
            const auto at = date_text(std::chrono::sys_days{std::chrono::year{2010} / 1 / 1} + std::chrono::days{next / 50}) +
                            "T10:00:00Z";
            cs.sessions.push_back(SessionRow{"s" + std::to_string(next),
                                             held_here ? "known" + std::to_string(next % 5) : "far" + std::to_string(next % 997),
                                             "desktop", "/p", at, at, 1});
        }
        cs.counters = {CounterRow{"known" + std::to_string(page % 5), "desktop", page + 1, 0, 0, 0}};
        const auto r = apply(s, cs);
        EXPECT_EQ(r.counters, 1u) << page;
        known += 50;
        parked = std::min<std::uint64_t>(parked + 450, 1'200);
        EXPECT_EQ(r.held_back.has_value(), page >= 2) << page;
    }
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM play_sessions"), static_cast<std::int64_t>(known));
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM sync_pending"), static_cast<std::int64_t>(parked));
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM sync_counters WHERE device_id = 'desktop'"), 5);
}

// One page of many rows: each row gets its own place and number, a uuid seen earlier in the
// same page is skipped, and a key's rows all go to its most recently played path.
TEST(Apply, ManyRowsOfOnePage) {
    Store s("a");
    *s.wall = 1'717'200'000'000ULL;
    s.add_track("/old.mp3", "h1");
    s.add_track("/new.mp3", "h1");
    s.exec("UPDATE track_stats SET last_played = '2024-05-01T00:00:00+00:00' WHERE path = '/new.mp3'");
    s.add_track("/two.mp3", "h2");
    ChangeSet cs;
    for (int i = 0; i < 6; ++i)
        cs.sessions.push_back(SessionRow{"u" + std::to_string(i), i % 2 ? "h2" : "h1", "b", "/x.mp3",
                                         "2024-01-01T00:00:0" + std::to_string(i) + "+00:00",
                                         "2024-01-01T00:03:00+00:00", 100.0 + i});
    cs.sessions.push_back(cs.sessions[1]);                                        // again in the same page
    cs.sessions.push_back(SessionRow{"u9", "h9", "b", "/x.mp3", "2024-01-01T00:00:00+00:00",
                                     "2024-01-01T00:03:00+00:00", 9});            // no track here: parked
    cs.feedback = {FeedbackRow{"f1", "h2", "b", "/p", "up", std::nullopt, "2024-01-02T00:00:00Z"},
                   FeedbackRow{"f2", "h1", "b", "/p", "down", std::nullopt, "2024-01-03T00:00:00Z"}};
    const auto before = std::stoll(*s.text("SELECT value FROM sync_meta WHERE key = 'seq'"));

    const auto report = apply(s, cs);
    EXPECT_EQ(report.sessions, 7u);
    EXPECT_EQ(report.feedback, 2u);
    EXPECT_EQ(s.text("SELECT group_concat(uuid || '>' || path || '=' || CAST(played_duration AS INTEGER), ' ') FROM "
                     "(SELECT * FROM play_sessions ORDER BY uuid)"),
              "u0>/new.mp3=100 u1>/two.mp3=101 u2>/new.mp3=102 u3>/two.mp3=103 u4>/new.mp3=104 u5>/two.mp3=105");
    EXPECT_EQ(s.text("SELECT group_concat(uuid || '>' || path || '=' || thumb, ' ') FROM "
                     "(SELECT * FROM track_feedback ORDER BY uuid)"),
              "f1>/two.mp3=up f2>/new.mp3=down");
    EXPECT_EQ(s.text("SELECT uuid FROM sync_pending"), "u9");
    // Nine rows written, the parked one too, numbered one after another from where the feed
    // stood.
    const auto b = std::to_string(before);
    EXPECT_EQ(s.text("SELECT group_concat(n, ',') FROM (SELECT sync_seq - " + b +
                     " AS n FROM play_sessions UNION ALL SELECT sync_seq - " + b +
                     " FROM track_feedback UNION ALL SELECT seq - " + b + " FROM sync_pending ORDER BY n)"),
              "1,2,3,4,5,6,7,8,9");
    EXPECT_EQ(s.text("SELECT value FROM sync_meta WHERE key = 'seq'"), std::to_string(before + 9));
}

TEST(Build, PagesBySequenceAcrossKinds) {
    Store s("a");
    s.add_track("/x.mp3", "h");
    s.with([&](sqlite::Connection& c) {
        on_rating_changed(c, *s.ctx, "/x.mp3", 3);                           // 1
        on_tag_changed(c, *s.ctx, "/x.mp3", "a", false);                     // 2
        c.exec("INSERT INTO play_sessions (path, started_at, ended_at) VALUES ('/x.mp3', 's', 'e')");  // 3
        on_playlist_saved(c, *s.ctx, "  Mix  ", "{}", std::nullopt, "random");  // 4
    });
    auto empty = page(s, 4, 10);
    EXPECT_EQ(empty.seq_to, 4);
    EXPECT_FALSE(empty.more);
    auto p0 = page(s, 0, 0);
    EXPECT_TRUE(p0.more);
    EXPECT_EQ(p0.seq_to, 0);
    auto p1 = page(s, 0, 2);
    EXPECT_TRUE(p1.more);
    EXPECT_EQ(p1.seq_to, 2);
    EXPECT_EQ(p1.ratings.size() + p1.tags.size(), 2u);
    auto p2 = page(s, p1.seq_to, 2);
    EXPECT_FALSE(p2.more);
    ASSERT_EQ(p2.playlists.size(), 1u);
    EXPECT_EQ(p2.playlists[0].name, "Mix");
    EXPECT_EQ(s.text("SELECT name_key FROM sync_playlists"), "mix");
}

// Plays an older version, an import or a database editor left unfit to send (a length that
// is no number, a start stored as bytes): each is passed over in its place, so the rows after
// it still reach the paired devices, page by page as in one, instead of every sync failing
// on it for good. The rows stay stored.
TEST(Build, AnUnreadableRowIsPassedOverInItsPlace) {
    Store s("a");
    s.add_track("/x.mp3", "h");
    s.with([&](sqlite::Connection& c) {
        on_rating_changed(c, *s.ctx, "/x.mp3", 3);
        c.exec("INSERT INTO play_sessions (path, started_at, ended_at, played_duration) VALUES "
               "('/x.mp3', 's1', 'e', 'lang')");
        c.exec("INSERT INTO play_sessions (path, started_at, ended_at, played_duration) VALUES "
               "('/x.mp3', CAST('s2' AS BLOB), 'e', 5.0)");
        c.exec("INSERT INTO play_sessions (path, started_at, ended_at, played_duration) VALUES "
               "('/x.mp3', 's3', 'e', 10.0)");
        on_tag_changed(c, *s.ctx, "/x.mp3", "a", false);
    });
    const std::int64_t last = s.count("SELECT MAX(seq) FROM (SELECT seq FROM sync_tags UNION ALL "
                                      "SELECT sync_seq FROM play_sessions)");
    for (const std::int64_t limit : {2000, 1}) {
        std::size_t ratings = 0, tags = 0;
        std::vector<std::string> started;
        std::int64_t since = 0;
        ::testing::internal::CaptureStderr();
        for (int pages = 0; pages < 10; ++pages) {
            const auto p = page(s, since, limit);
            ratings += p.ratings.size();
            tags += p.tags.size();
            for (const auto& r : p.sessions) started.push_back(r.started_at);
            since = p.seq_to;
            if (!p.more) break;
        }
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(since, last) << limit;
        EXPECT_EQ(ratings, 1u) << limit;
        EXPECT_EQ(tags, 1u) << limit;
        EXPECT_EQ(started, std::vector<std::string>{"s3"}) << limit;
        EXPECT_NE(err.find("[sync] a row of the feed passed over: "), std::string::npos) << err;
    }
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM play_sessions"), 3);
}

TEST(Seeding, AdoptionAndRebase) {
    Store s("a");
    s.add_track("/x.mp3", "h", 5);
    s.exec("UPDATE track_stats SET rating = 4");
    s.exec("INSERT INTO sync_counters (track_key, device_id, plays, seq) VALUES ('h', 'b', 1, 1), ('h', 'c', 2, 2)");
    s.with([&](sqlite::Connection& c) {
        adopt_existing_counters(c, *s.ctx);
        EXPECT_EQ(read_counter_row(c, "h", "a")->plays, 2);
        EXPECT_EQ(c.query_text("SELECT hlc FROM sync_ratings"), "0000000000001-000000-a");
        EXPECT_EQ(rebase_local_counters(c, *s.ctx), 0u);
        c.exec("UPDATE track_stats SET play_count = 9");
        EXPECT_EQ(rebase_local_counters(c, *s.ctx), 1u);
        EXPECT_EQ(read_counter_row(c, "h", "a")->plays, 6);
        c.exec("DELETE FROM track_stats");
        EXPECT_EQ(rebase_local_counters(c, *s.ctx), 1u);  // the vanished key's own row emptied
        EXPECT_EQ(read_counter_row(c, "h", "a")->plays, 0);
    });
}

// A key that no track here carries any more (its tracks purged, or merged into another
// recording) takes this device's counts back on the paired devices: they get the own row
// emptied, once, where a deleted row would have left its last counts there for good.
TEST(LocalHooks, AKeyGoneHereTakesItsCountsBackOnPairedDevices) {
    struct Case {
        const char* name;
        std::function<void(sqlite::Connection&, SyncContext&)> gone;
    } cases[] = {
        {"purge", [](sqlite::Connection& c, SyncContext& ctx) { on_track_purged(c, ctx, "h"); }},
        {"rebase",
         [](sqlite::Connection& c, SyncContext& ctx) {
             c.exec("DELETE FROM sync_meta WHERE key = 'rebased_for'");
             rebase_local_counters(c, ctx);
         }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Store s("a");
        s.add_track("/x.mp3", "h", 5);
        s.with([&](sqlite::Connection& c) { on_play_started(c, *s.ctx, "/x.mp3", "2024-01-01T00:00:00Z"); });
        const auto sent = page(s).seq_to;
        s.exec("DELETE FROM track_stats");
        s.with([&](sqlite::Connection& c) { k.gone(c, *s.ctx); });
        const auto after = page(s, sent);
        ASSERT_EQ(after.counters.size(), 1u);
        EXPECT_EQ(after.counters[0].key, "h");
        EXPECT_EQ(after.counters[0].device, "a");
        EXPECT_EQ(after.counters[0].plays, 0);
        EXPECT_FALSE(after.counters[0].last_played);
        s.with([&](sqlite::Connection& c) { k.gone(c, *s.ctx); });
        EXPECT_EQ(page(s, after.seq_to).counters.size(), 0u);
    }
}

// Each key's own row is its local totals less the folded part: one that agrees stays, one
// that does not is rewritten, a key played here without a row gets one, an unplayed key
// none; own rows of vanished keys are emptied, other devices' rows stay, and a key whose own
// row does not read is left alone.
TEST(Seeding, RebaseComparesEveryKeyWithItsFoldedPartAndOwnRow) {
    Store s("a");
    s.add_track("/h1a", "h1", 5);
    s.add_track("/h1b", "h1", 3);
    s.add_track("/h2", "h2", 4);
    s.add_track("/h3", "h3", 0);
    s.add_track("/h4", "h4", 2);
    s.add_track("/h5", "h5", 7);
    s.exec("INSERT INTO sync_folded (track_key, plays, skips, completes, play_time) VALUES "
           "('h1', 2, 0, 0, 0.0), ('h2', 9, 0, 0, 0.0);"
           "INSERT INTO sync_counters (track_key, device_id, plays, seq) VALUES "
           "('h1', 'a', 3, 1), ('h2', 'a', 1, 2), ('hx', 'a', 4, 3), ('hx', 'b', 4, 4), ('h1', 'b', 2, 5), "
           "('h5', 'a', 1, 6);"
           "UPDATE sync_counters SET plays = 'many' WHERE track_key = 'h5'");
    s.with([&](sqlite::Connection& c) {
        EXPECT_EQ(rebase_local_counters(c, *s.ctx), 3u);  // h2 and h4 written, hx emptied
        EXPECT_EQ(read_counter_row(c, "h1", "a")->plays, 3);
        EXPECT_EQ(c.query_int("SELECT seq FROM sync_counters WHERE track_key = 'h1' AND device_id = 'a'"), 1);
        EXPECT_EQ(read_counter_row(c, "h2", "a")->plays, 0);
        EXPECT_EQ(read_counter_row(c, "h4", "a")->plays, 2);
        EXPECT_FALSE(read_counter_row(c, "h3", "a"));
        EXPECT_EQ(read_counter_row(c, "hx", "a")->plays, 0);
        EXPECT_EQ(read_counter_row(c, "hx", "b")->plays, 4);
        EXPECT_EQ(c.query_text("SELECT plays FROM sync_counters WHERE track_key = 'h5' AND device_id = 'a'"), "many");
        EXPECT_EQ(rebase_local_counters(c, *s.ctx), 0u);
    });
}

// Adoption that starts from no own rows leaves the rebase's marker, since a full rebase
// right after it would change nothing; with own rows already there, or a counter that does
// not read, it leaves the marker alone and the rebase does its full pass.
TEST(Seeding, AdoptionFromNothingLeavesNothingToRebase) {
    struct Case {
        const char* name;
        const char* before;  // run before the adoption
        bool marked;
    };
    const Case cases[] = {
        {"fresh", "", true},
        {"peer rows folded",
         "INSERT INTO sync_counters (track_key, device_id, plays, skips, play_time, seq) VALUES "
         "('h1', 'b', 2, 1, 30.5, 1), ('h2', 'c', 9, 0, 0, 2)",
         true},
        {"own rows before",
         "INSERT INTO sync_counters (track_key, device_id, plays, seq) VALUES ('h1', 'a', 1, 1), ('hx', 'a', 4, 2)",
         false},
        // Left out of the figures by adoption and rebase alike.
        {"counter that does not read", "UPDATE track_stats SET play_count = 'many' WHERE path = '/h2b'", true},
    };
    const std::string marker = "SELECT COUNT(*) FROM sync_meta WHERE key = 'rebased_for' AND value = 'a'";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Store s("a");
        s.add_track("/h1", "h1", 5);
        s.add_track("/h2a", "h2", 3);
        s.add_track("/h2b", "h2", 7);
        s.add_track("/h3", "h3", 0);
        s.exec("UPDATE track_stats SET skip_count = 2, total_play_time = 120.25 WHERE path = '/h2b'");
        if (*c.before) s.exec(c.before);
        s.with([&](sqlite::Connection& conn) { adopt_existing_counters(conn, *s.ctx); });
        EXPECT_EQ(s.count(marker), c.marked ? 1 : 0);
        if (!c.marked) continue;
        // The pass the marker spares finds every own row as it would write it.
        s.exec("DELETE FROM sync_meta WHERE key = 'rebased_for'");
        EXPECT_EQ(s.with([&](sqlite::Connection& conn) { return rebase_local_counters(conn, *s.ctx); }), 0u);
        // And a later change is met as after any rebase.
        s.exec("UPDATE track_stats SET play_count = 8 WHERE path = '/h1'");
        EXPECT_EQ(s.count(marker), 0);
        EXPECT_EQ(s.with([&](sqlite::Connection& conn) { return rebase_local_counters(conn, *s.ctx); }), 1u);
    }
}

// A rebase leaves a marker that every change it would read removes; while the marker
// names this device the next rebase reads nothing (a change hidden from the watch stays
// unseen), for another device it rebases in full, and a watch found missing at opening
// drops the marker.
TEST(Seeding, RebaseRunsAgainOnlyAfterAChangeItWouldRead) {
    Store s("a");
    s.add_track("/h1", "h1", 5);
    s.add_track("/h2", "h2", 3);
    s.exec("INSERT INTO track_stats (path, play_count) VALUES ('/plain', 2)");
    auto rebase = [&] { return s.with([&](sqlite::Connection& c) { return rebase_local_counters(c, *s.ctx); }); };
    const std::string marker = "SELECT value FROM sync_meta WHERE key = 'rebased_for'";
    EXPECT_EQ(rebase(), 2u);
    EXPECT_EQ(s.text(marker), "a");

    s.with([&](sqlite::Connection& c) {
        sqlite3_db_config(c.raw(), SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
        c.exec("UPDATE track_stats SET play_count = 9 WHERE audio_hash = 'h1'");
        sqlite3_db_config(c.raw(), SQLITE_DBCONFIG_ENABLE_TRIGGER, 1, nullptr);
    });
    EXPECT_EQ(rebase(), 0u);
    EXPECT_EQ(s.count("SELECT plays FROM sync_counters WHERE track_key = 'h1' AND device_id = 'a'"), 5);

    struct Case {
        const char* change;
        bool forgets;
    };
    const Case cases[] = {
        {"UPDATE track_stats SET play_count = play_count + 1 WHERE audio_hash = 'h2'", true},
        {"UPDATE track_stats SET skip_count = 1, complete_count = 1 WHERE audio_hash = 'h2'", true},
        {"UPDATE track_stats SET total_play_time = 12.5 WHERE audio_hash = 'h2'", true},
        {"UPDATE track_stats SET audio_hash = 'h3' WHERE path = '/h2'", true},
        {"UPDATE track_stats SET audio_hash = 'h4' WHERE path = '/plain'", true},
        {"INSERT INTO track_stats (path, audio_hash) VALUES ('/h5', 'h5')", true},
        {"DELETE FROM track_stats WHERE path = '/h5'", true},
        {"INSERT INTO sync_folded (track_key, plays) VALUES ('h1', 1)", true},
        {"UPDATE sync_folded SET plays = 2", true},
        {"DELETE FROM sync_folded", true},
        {"INSERT INTO sync_counters (track_key, device_id, plays, seq) VALUES ('h1', 'b', 1, 99)", true},
        {"UPDATE sync_counters SET plays = 7 WHERE device_id = 'a'", true},
        {"DELETE FROM sync_counters WHERE device_id = 'b'", true},
        {"UPDATE track_stats SET rating = 4, last_played = '2024-01-01T00:00:00Z'", false},
        {"INSERT INTO track_stats (path, play_count) VALUES ('/plain2', 1)", false},
        {"UPDATE track_stats SET play_count = 8 WHERE audio_hash IS NULL", false},
        {"DELETE FROM track_stats WHERE audio_hash IS NULL", false},
    };
    for (const auto& [change, forgets] : cases) {
        rebase();
        ASSERT_EQ(s.text(marker), "a") << change;
        s.exec(change);
        EXPECT_EQ(s.text(marker).has_value(), !forgets) << change;
    }
    // What the hidden change left behind is met by the first full rebase.
    s.exec("UPDATE track_stats SET play_count = 6 WHERE audio_hash = 'h1'");
    EXPECT_EQ(rebase(), 1u);
    EXPECT_EQ(s.count("SELECT plays FROM sync_counters WHERE track_key = 'h1' AND device_id = 'a'"), 6);

    // Another device id on the same store: its own rows are all still to write.
    auto other = s.with([&](sqlite::Connection& c) { return sync_context_new(c, "b", {}); });
    EXPECT_GT(s.with([&](sqlite::Connection& c) { return rebase_local_counters(c, *other); }), 0u);
    EXPECT_EQ(s.text(marker), "b");

    s.exec("DROP TRIGGER trg_sync_rebase_stats_update");
    stats::create_stats_database(s.dir.path(), stats::OpenStatsOptions{.start_maintenance = false});
    EXPECT_FALSE(s.text(marker));
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'trg_sync_rebase_stats_update'"), 1);
}

// The statistics of `fixture` in two stores: `adopted` adopts them at once, `seeded` seeds
// every key they hash in turn, as a start and a first play do.
void adopt_and_seed_each_key(const char* fixture, Store& adopted, Store& seeded) {
    adopted.exec(fixture);
    seeded.exec(fixture);
    adopted.with([&](sqlite::Connection& c) { adopt_existing_counters(c, *adopted.ctx); });
    seeded.with([&](sqlite::Connection& c) {
        sqlite::Transaction tx(c);
        std::vector<std::string> keys;
        auto st = c.prepare("SELECT DISTINCT audio_hash FROM track_stats WHERE audio_hash IS NOT NULL");
        while (st.step()) keys.push_back(st.text(0));
        for (const auto& k : keys) seed_key(c, *seeded.ctx, k);
        tx.commit();
    });
}

// Adoption publishes every key at once; what it writes is what seeding each key in turn
// writes: own rows only where none exist and something was played here, less the folded
// part; the rating of the row rated last unless the register is as new; each tag once per
// key, registers present left alone and unreadable ones replaced.
TEST(Seeding, AdoptionWritesWhatSeedingEachKeyWould) {
    const char* fixture =
        "INSERT INTO track_stats (path, audio_hash, play_count, skip_count, complete_count, total_play_time, "
        "first_played, last_played, rating, rating_updated_at) VALUES "
        "('/h1a', 'h1', 5, 1, 2, 50.0, '2024-01-02T00:00:00Z', '2024-03-01T00:00:00Z', 4, '2024-01-05T00:00:00Z'), "
        "('/h1b', 'h1', 3, 2, 0, 70.0, '2024-01-01T00:00:00Z', '2024-02-01T00:00:00Z', 2, '2024-02-05T00:00:00Z'), "
        "('/h2', 'h2', 0, 0, 0, 0.0, NULL, NULL, 0, NULL), "
        "('/h3', 'h3', 4, 0, 0, 10.0, NULL, NULL, 5, '2024-01-01T00:00:00Z'), "
        "('/h4', 'h4', 1, 0, 0, 1.0, NULL, NULL, 3, NULL), "
        "('/h5', 'h5', 2, 0, 0, 0.0, NULL, NULL, 1, '2024-06-01T00:00:00Z'), "
        "('/h6', 'h6', 2, 0, 0, 5.0, NULL, NULL, 0, NULL), "
        "('/nohash', NULL, 9, 0, 0, 9.0, NULL, NULL, 5, NULL);"
        "INSERT INTO sync_folded (track_key, plays, skips, completes, play_time) VALUES "
        "('h1', 3, 0, 5, 10.0), ('h6', 9, 9, 9, 9.0);"
        "INSERT INTO sync_counters (track_key, device_id, plays, seq) VALUES ('h3', 'a', 9, 1);"
        "INSERT INTO sync_ratings (track_key, rating, hlc, seq) VALUES "
        "('h3', 1, '9999999999999-000000-b', 2), ('h5', 2, '0000000000001-000000-b', 3);"
        "INSERT INTO sync_tags (track_key, tag, deleted, hlc, seq) VALUES "
        "('h3', 'kept', 0, '0000000000001-000000-b', 4), ('h5', 'bad', 0, 'not an hlc', 5);"
        "INSERT INTO track_tags (path, tag, created_at, deleted_at) VALUES "
        "('/h1a', 'rock', '2024-01-01T00:00:00Z', NULL), ('/h1b', 'rock', '2024-01-01T00:00:00Z', NULL), "
        "('/h1b', 'old', '2024-01-01T00:00:00Z', '2024-02-01T00:00:00Z'), ('/h3', 'kept', 'x', NULL), "
        "('/h3', 'new', 'not a time', NULL), ('/h5', 'bad', '2024-01-01T00:00:00Z', NULL), "
        "('/nohash', 'lost', '2024-01-01T00:00:00Z', NULL);"
        "UPDATE sync_meta SET value = '5' WHERE key = 'seq';";
    Store adopted("a"), seeded("a");
    adopt_and_seed_each_key(fixture, adopted, seeded);
    const char* tables[] = {
        "SELECT group_concat(r, ' ') FROM (SELECT track_key || ':' || device_id || ':' || plays || '/' || skips || "
        "'/' || completes || '/' || play_time || '/' || COALESCE(first_played, '-') || '/' || "
        "COALESCE(last_played, '-') AS r FROM sync_counters ORDER BY track_key, device_id)",
        "SELECT group_concat(r, ' ') FROM (SELECT track_key || ':' || rating || ':' || hlc AS r FROM sync_ratings "
        "ORDER BY track_key)",
        "SELECT group_concat(r, ' ') FROM (SELECT track_key || ':' || tag || ':' || deleted || ':' || hlc AS r "
        "FROM sync_tags ORDER BY track_key, tag)",
    };
    for (const char* sql : tables) EXPECT_EQ(adopted.text(sql), seeded.text(sql)) << sql;
    // Spelled out once, so that a fault shared by both paths shows too.
    EXPECT_EQ(adopted.text(tables[0]),
              "h1:a:2/2/0/60.0/2024-01-01T00:00:00Z/2024-03-01T00:00:00Z h3:a:9/0/0/0.0/-/- h4:a:1/0/0/1.0/-/- "
              "h5:a:2/0/0/0.0/-/-");
    EXPECT_EQ(adopted.text(tables[1]),
              "h1:2:1707091200000-000000-a h3:1:9999999999999-000000-b h4:3:0000000000001-000000-a "
              "h5:1:1717200000000-000000-a");
    EXPECT_EQ(adopted.text(tables[2]),
              "h1:old:1:1706745600000-000000-a h1:rock:0:1704067200000-000000-a "
              "h3:kept:0:0000000000001-000000-b h3:new:0:0000000000001-000000-a "
              "h5:bad:0:1704067200000-000000-a");
    // Every write took a number of its own above those before, and the feed stands at the last.
    EXPECT_EQ(adopted.count("SELECT COUNT(DISTINCT seq) FROM (SELECT seq FROM sync_counters UNION ALL SELECT seq "
                            "FROM sync_ratings UNION ALL SELECT seq FROM sync_tags)"),
              adopted.count("SELECT (SELECT COUNT(*) FROM sync_counters) + (SELECT COUNT(*) FROM sync_ratings) + "
                            "(SELECT COUNT(*) FROM sync_tags)"));
    EXPECT_EQ(adopted.text("SELECT value FROM sync_meta WHERE key = 'seq'"), seeded.text("SELECT value FROM sync_meta WHERE key = 'seq'"));
    EXPECT_EQ(adopted.count("SELECT MAX(seq) FROM (SELECT seq FROM sync_counters UNION ALL SELECT seq FROM "
                            "sync_ratings UNION ALL SELECT seq FROM sync_tags)"),
              adopted.count("SELECT CAST(value AS INTEGER) FROM sync_meta WHERE key = 'seq'"));
}

// A rating another writer left odd on the row rated last (NULL, a word, below none) is no
// rating, in adoption as in seeding each key; the rest of the library is adopted all the
// same. A NULL there ended the adoption, and no rating or tag reached the paired devices.
TEST(Seeding, AnOddRatingOnTheRowRatedLastIsNoRatingAndAdoptionGoesOn) {
    const char* fixture =
        "INSERT INTO track_stats (path, audio_hash, play_count, rating, rating_updated_at) VALUES "
        "('/n-old', 'n', 1, 4, '2024-01-01T00:00:00Z'), ('/n-new', 'n', 2, NULL, '2024-03-01T00:00:00Z'), "
        "('/w', 'w', 0, 'vier', '2024-02-01T00:00:00Z'), ('/m', 'm', 0, -1, '2024-02-01T00:00:00Z'), "
        "('/ok', 'ok', 3, 2, '2024-04-01T00:00:00Z');"
        "INSERT INTO track_tags (path, tag, created_at) VALUES ('/n-old', 'rock', '2024-01-01T00:00:00Z'), "
        "('/ok', 'jazz', '2024-01-01T00:00:00Z');";
    Store adopted("a"), seeded("a");
    adopt_and_seed_each_key(fixture, adopted, seeded);
    const char* ratings = "SELECT group_concat(track_key || ':' || rating, ' ') FROM (SELECT * FROM sync_ratings ORDER BY track_key)";
    const char* tags = "SELECT group_concat(track_key || ':' || tag, ' ') FROM (SELECT * FROM sync_tags ORDER BY track_key)";
    const char* counters =
        "SELECT group_concat(track_key || ':' || plays, ' ') FROM (SELECT * FROM sync_counters ORDER BY track_key)";
    EXPECT_EQ(adopted.text(ratings), "ok:2");
    EXPECT_EQ(adopted.text(tags), "n:rock ok:jazz");
    EXPECT_EQ(adopted.text(counters), "n:2 ok:3");
    for (const char* sql : {ratings, tags, counters}) EXPECT_EQ(adopted.text(sql), seeded.text(sql)) << sql;
    EXPECT_EQ(adopted.text("SELECT value FROM sync_meta WHERE key = 'adopted:a'"), "1");
}

// A counter another writer left as a word (an empty text of an import) on one path of a
// recording counts as absent, as the start's rebase counts it: SQL ranks a word above every
// number, the recording's plays here read as none, and the first plays of another device
// folded in were written over them.
TEST(Apply, AWordInOnePathsCountersKeepsTheRecordingsPlaysHere) {
    Store s("a");
    s.exec("INSERT INTO track_stats (path, audio_hash, play_count, skip_count, complete_count, total_play_time, "
           "first_played, last_played) VALUES "
           "('/a.mp3', 'h', 5, 2, 1, 50.0, '2024-01-01T00:00:00Z', '2024-01-03T00:00:00Z'), "
           "('/b.mp3', 'h', '', 'x', '', 'lang', NULL, X'00')");
    ChangeSet cs;
    cs.counters = {CounterRow{"h", "b", 3, 1, 1, 10, "2024-02-01T00:00:00Z", "2024-02-02T00:00:00Z"}};
    apply(s, cs);
    EXPECT_EQ(s.text("SELECT plays || '/' || skips || '/' || completes || '/' || play_time || '/' || first_played || "
                     "'/' || last_played FROM sync_counters WHERE device_id = 'a'"),
              "5/2/1/50.0/2024-01-01T00:00:00Z/2024-01-03T00:00:00Z");
    EXPECT_EQ(s.text("SELECT play_count || '/' || skip_count || '/' || complete_count || '/' || total_play_time "
                     "FROM track_stats WHERE path = '/a.mp3'"),
              "8/3/2/60.0");
}

// A key is taken up at the start for a rating no register holds only when seeding it would
// write one: a word in the rating of the row rated last is none, and that track's plays were
// numbered anew at every start and sent to every paired device again.
TEST(Seeding, AStartTakesUpARatedKeyOnceAndOneRatedWithAWordNever) {
    Store s("a");
    s.exec("INSERT INTO track_stats (path, audio_hash, rating, rating_updated_at) VALUES "
           "('/w.mp3', 'w', 'vier', '2024-02-01T00:00:00Z'), ('/r.mp3', 'r', 4, '2024-02-01T00:00:00Z');"
           "INSERT INTO play_sessions (path, started_at, ended_at, sync_seq) VALUES "
           "('/w.mp3', '2024-01-01T00:00:00Z', '2024-01-01T00:03:00Z', 1);"
           "UPDATE sync_meta SET value = '1' WHERE key = 'seq';");
    const auto attach = [&] { return s.with([&](sqlite::Connection& c) { return attach_unheard_hashes(c, *s.ctx); }); };
    EXPECT_EQ(attach(), 1u);
    EXPECT_EQ(s.text("SELECT group_concat(track_key || ':' || rating, ' ') FROM sync_ratings"), "r:4");
    const auto feed = s.text("SELECT value FROM sync_meta WHERE key = 'seq'");
    EXPECT_EQ(attach(), 0u);
    EXPECT_EQ(s.count("SELECT sync_seq FROM play_sessions"), 1);
    EXPECT_EQ(s.text("SELECT value FROM sync_meta WHERE key = 'seq'"), feed);
}

// A stamp that seeding gives a register is one this device has issued: a later change here
// sorts after it, also when the stored change time lay ahead of this clock (a rating or tag
// a phone pushed with its clock running ahead). The paired devices that took the seeded
// value kept it and passed over every later change.
TEST(Seeding, LaterChangesHereSortAfterTheSeededStamps) {
    for (bool adoption : {false, true}) {
        SCOPED_TRACE(adoption ? "adoption" : "seed_key");
        Store a("a"), b("b");
        a.add_track("/a.mp3", "h");
        b.add_track("/b.mp3", "h");
        const std::string ahead = "'2023-11-14T22:23:20+00:00'";  // ten minutes past a's clock
        a.exec("UPDATE track_stats SET rating = 2, rating_updated_at = " + ahead);
        a.exec("INSERT INTO track_tags (path, tag, created_at) VALUES ('/a.mp3', 'rock', " + ahead + ")");
        a.with([&](sqlite::Connection& c) {
            if (adoption)
                adopt_existing_counters(c, *a.ctx);
            else
                seed_key(c, *a.ctx, "h");
        });
        const auto first = page(a);
        apply(b, first);
        ASSERT_EQ(b.count("SELECT rating FROM track_stats"), 2);
        ASSERT_EQ(b.count("SELECT COUNT(*) FROM track_tags WHERE deleted_at IS NULL"), 1);

        // A minute later the user rates the track again here and removes the tag.
        *a.wall += 60'000;
        a.with([&](sqlite::Connection& c) {
            c.exec("UPDATE track_stats SET rating = 5");
            on_rating_changed(c, *a.ctx, "/a.mp3", 5);
            c.exec("UPDATE track_tags SET deleted_at = '2023-11-14T22:14:20+00:00'");
            on_tag_changed(c, *a.ctx, "/a.mp3", "rock", true);
        });
        apply(b, page(a, first.seq_to));
        EXPECT_EQ(b.count("SELECT rating FROM track_stats"), 5);
        EXPECT_EQ(b.count("SELECT COUNT(*) FROM track_tags WHERE deleted_at IS NULL"), 0);
    }
}

// One recording known under two paths, its tag taken off one copy and later put on the
// other: the later change is the tag's state, whichever row the store happens to list first.
// Seeded from the older removal, the tag went off the other copy too, here and on every
// paired device.
TEST(Seeding, ATagOnTwoPathsTakesItsLatestChange) {
    for (bool adoption : {false, true})
        for (bool removal_first : {true, false}) {
            SCOPED_TRACE(std::string(adoption ? "adoption" : "seed_key") + (removal_first ? ", removal listed first" : ""));
            Store a("a"), b("b");
            a.add_track("/album/song.mp3", "h");
            a.add_track("/best-of/song.mp3", "h");
            b.add_track("/b.mp3", "h");
            const std::string removed = "('/album/song.mp3', 'rock', '2023-01-01T00:00:00Z', '2023-06-01T00:00:00Z')";
            const std::string added = "('/best-of/song.mp3', 'rock', '2023-09-01T00:00:00+02:00', NULL)";
            a.exec("INSERT INTO track_tags (path, tag, created_at, deleted_at) VALUES " +
                   (removal_first ? removed + ", " + added : added + ", " + removed));
            a.with([&](sqlite::Connection& c) {
                if (adoption)
                    adopt_existing_counters(c, *a.ctx);
                else
                    seed_key(c, *a.ctx, "h");
            });
            EXPECT_EQ(a.text("SELECT deleted || ' ' || hlc FROM sync_tags"),
                      "0 " + hlc_text(Hlc{timestamp_to_ms("2023-08-31T22:00:00Z").value(), 0, "a"}));
            apply(b, page(a));
            EXPECT_EQ(b.count("SELECT COUNT(*) FROM track_tags WHERE tag = 'rock' AND deleted_at IS NULL"), 1);
            // A page of b naming the track folds the register back into both copies here.
            ChangeSet cs;
            cs.ratings = {RatingRow{"h", 3, hlc_text(Hlc{*a.wall, 0, "b"})}};
            apply(a, cs);
            EXPECT_EQ(a.count("SELECT COUNT(*) FROM track_tags WHERE deleted_at IS NULL"), 2);
        }
}

// A tag put on a new copy of a song before the copy had its hash, after the tag was taken
// off the song: the copy's later change is the tag's state once the hash comes, and the
// removal before it no longer takes the tag off the copy.
TEST(Seeding, ATagPutOnACopyBeforeItsHashOutlivesAnOlderRemoval) {
    Store a("a"), b("b");
    a.add_track("/album/song.mp3", "h");
    b.add_track("/b.mp3", "h");
    a.exec("INSERT INTO track_tags (path, tag, created_at, deleted_at) VALUES "
           "('/album/song.mp3', 'rock', '2023-01-01T00:00:00Z', '2023-06-01T00:00:00Z')");
    a.with([&](sqlite::Connection& c) { seed_key(c, *a.ctx, "h"); });
    ASSERT_EQ(a.count("SELECT deleted FROM sync_tags"), 1);
    const auto first = page(a);
    apply(b, first);

    a.exec("INSERT INTO track_stats (path) VALUES ('/best-of/song.mp3')");
    a.exec("INSERT INTO track_tags (path, tag, created_at) VALUES ('/best-of/song.mp3', 'rock', "
           "'2023-09-01T00:00:00+00:00')");
    a.with([&](sqlite::Connection& c) {
        c.exec("UPDATE track_stats SET audio_hash = 'h' WHERE path = '/best-of/song.mp3'");
        on_hash_assigned(c, *a.ctx, "h", "/best-of/song.mp3");
    });
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM track_tags WHERE path = '/best-of/song.mp3' AND deleted_at IS NULL"), 1);
    EXPECT_EQ(a.text("SELECT deleted || ' ' || hlc FROM sync_tags"),
              "0 " + hlc_text(Hlc{timestamp_to_ms("2023-09-01T00:00:00Z").value(), 0, "a"}));
    apply(b, page(a, first.seq_to));
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM track_tags WHERE tag = 'rock' AND deleted_at IS NULL"), 1);

    // The register's own time on a copy changes nothing: seeding again writes no new row.
    const auto seq = a.text("SELECT value FROM sync_meta WHERE key = 'seq'");
    a.with([&](sqlite::Connection& c) { seed_key(c, *a.ctx, "h"); });
    EXPECT_EQ(a.text("SELECT value FROM sync_meta WHERE key = 'seq'"), seq);
}

// An upgraded history gains its hashes one row at a time. A second path of a recording
// whose first path already syncs brings plays no feed has heard of: they become this
// device's own, and the fold that follows keeps them instead of writing the first path's
// smaller totals over them.
TEST(Seeding, AnOlderRowHashedLaterKeepsItsPlaysBesideAPairedDevicesOnes) {
    Store a("a"), b("b");
    a.add_track("/new.mp3", "h", 2);
    b.add_track("/b.mp3", "h", 3);
    for (Store* s : {&a, &b}) s->with([&](sqlite::Connection& c) { adopt_existing_counters(c, *s->ctx); });
    apply(a, page(b));
    ASSERT_EQ(a.count("SELECT play_count FROM track_stats WHERE path = '/new.mp3'"), 5);
    a.exec("INSERT INTO track_stats (path, play_count, skip_count) VALUES ('/old.mp3', 10, 1)");
    a.exec("UPDATE track_stats SET audio_hash = 'h' WHERE path = '/old.mp3'");
    a.with([&](sqlite::Connection& c) { on_hash_assigned(c, *a.ctx, "h"); });
    EXPECT_EQ(a.text("SELECT group_concat(play_count || '/' || skip_count, ' ') FROM track_stats"), "10/1 10/1");
    // The paired device counts the same, and the next start finds nothing to change.
    apply(b, page(a), {"a"});
    EXPECT_EQ(b.count("SELECT play_count FROM track_stats"), 10);
    EXPECT_EQ(a.with([&](sqlite::Connection& c) { return rebase_local_counters(c, *a.ctx); }), 0u);
    EXPECT_EQ(a.count("SELECT play_count FROM track_stats WHERE path = '/old.mp3'"), 10);
}

// A track played, rated and tagged while it had no hash (an upgraded history whose hashes
// the maintenance fills in one by one, after the adoption): once it has one, its plays,
// rating and tag enter the feed then, whether or not another device knows the track.
TEST(Seeding, ATrackHashedAfterTheAdoptionEntersTheFeedWithItsHistory) {
    Store a("a");
    a.exec("INSERT INTO track_stats (path, play_count, total_play_time, rating, rating_updated_at) VALUES "
           "('/x.mp3', 3, 540.0, 4, '2023-06-01T10:00:00Z'), ('/fresh.mp3', 0, 0.0, 0, NULL);"
           "INSERT INTO track_tags (path, tag, created_at) VALUES ('/x.mp3', 'rock', '2023-06-01T10:00:00Z')");
    a.with([&](sqlite::Connection& c) { adopt_existing_counters(c, *a.ctx); });
    const auto before = page(a);
    a.exec("UPDATE track_stats SET audio_hash = CASE path WHEN '/x.mp3' THEN 'h' ELSE 'f' END");
    a.with([&](sqlite::Connection& c) {
        on_hash_assigned(c, *a.ctx, "h");
        on_hash_assigned(c, *a.ctx, "f");
    });
    const auto after = page(a, before.seq_to);
    ASSERT_EQ(after.counters.size(), 1u);
    EXPECT_EQ(after.counters[0].key, "h");
    EXPECT_EQ(after.counters[0].plays, 3);
    EXPECT_DOUBLE_EQ(after.counters[0].play_time, 540.0);
    ASSERT_EQ(after.ratings.size(), 1u);
    EXPECT_EQ(after.ratings[0].rating, 4);
    ASSERT_EQ(after.tags.size(), 1u);
    EXPECT_EQ(after.tags[0].tag, "rock");

    // A paired device counts them as this device's, and the next start changes nothing.
    Store b("b");
    b.add_track("/b.mp3", "h", 0);
    apply(b, page(a), {"a"});
    EXPECT_EQ(b.count("SELECT play_count FROM track_stats"), 3);
    EXPECT_EQ(b.count("SELECT rating FROM track_stats"), 4);
    EXPECT_EQ(a.with([&](sqlite::Connection& c) { return rebase_local_counters(c, *a.ctx); }), 0u);
}

// Two and three stores take random local changes and exchange pages in random order with
// random limits (some twice); afterwards they hold the same feed state.
void converge(unsigned seed, int n_stores) {
    std::mt19937 rng(seed);
    std::vector<std::unique_ptr<Store>> stores;
    for (int i = 0; i < n_stores; ++i) {
        stores.push_back(std::make_unique<Store>(std::string(1, char('a' + i))));
        *stores.back()->wall = 1'720'000'000'000ULL;  // July 2024: the plays below lie before it
    }
    const std::vector<std::string> keys = {"k1", "k2", "k3"};
    for (auto& s : stores)
        for (std::size_t k = 0; k < 2; ++k) s->add_track("/" + s->device_id + keys[k], keys[k]);
    std::map<std::pair<int, int>, std::int64_t> cursor;
    auto exchange = [&](int from, int to, std::int64_t limit) {
        auto& c = cursor[{from, to}];
        while (true) {
            auto cs = page(*stores[from], c, limit);
            apply(*stores[to], cs);
            if (rng() % 4 == 0) apply(*stores[to], cs);
            c = cs.seq_to;
            if (!cs.more) break;
        }
    };
    for (int round = 0; round < 30; ++round) {
        auto& s = *stores[rng() % n_stores];
        *s.wall += rng() % 3;
        const auto& key = keys[rng() % 3];
        const std::string path = "/" + s.device_id + key;
        s.with([&](sqlite::Connection& c) {
            switch (rng() % 6) {
                case 0:
                    on_play_started(c, *s.ctx, path, "2024-01-0" + std::to_string(1 + rng() % 9) + "T00:00:00Z");
                    c.exec("UPDATE track_stats SET play_count = play_count + 1 WHERE audio_hash = " +
                           sqlite::quote_literal(key));
                    break;
                case 1: {
                    // As the statistics store does: the rating first, then the hook.
                    const auto r = static_cast<std::int64_t>(rng() % 6);
                    c.exec("UPDATE track_stats SET rating = " + std::to_string(r) + " WHERE audio_hash = " +
                           sqlite::quote_literal(key));
                    on_rating_changed(c, *s.ctx, path, r);
                    break;
                }
                case 2: on_tag_changed(c, *s.ctx, path, rng() % 2 ? "Rock" : "jazz", rng() % 2); break;
                case 3: on_playlist_saved(c, *s.ctx, rng() % 2 ? "Mix" : "Chill", "{}", std::nullopt, "random"); break;
                case 4: on_playlist_deleted(c, *s.ctx, rng() % 2 ? "mix" : "chill"); break;
                default:
                    if (c.query_int("SELECT COUNT(*) FROM track_stats WHERE path = " + sqlite::quote_literal(path)) == 0) {
                        c.exec("INSERT INTO track_stats (path, audio_hash) VALUES (" + sqlite::quote_literal(path) +
                               ", " + sqlite::quote_literal(key) + ")");  // a late track: parked rows attach
                        on_hash_assigned(c, *s.ctx, key);
                    }
            }
        });
        const int from = rng() % n_stores, to = rng() % n_stores;
        if (from != to) exchange(from, to, 1 + rng() % 4);
    }
    for (int pass = 0; pass < 2; ++pass)
        for (int i = 0; i < n_stores; ++i)
            for (int j = 0; j < n_stores; ++j)
                if (i != j) exchange(i, j, 1000);
    const std::string q[] = {
        "SELECT group_concat(x, ';') FROM (SELECT track_key || device_id || plays || skips || completes AS x "
        "FROM sync_counters ORDER BY 1)",
        "SELECT group_concat(x, ';') FROM (SELECT track_key || rating || hlc AS x FROM sync_ratings ORDER BY 1)",
        "SELECT group_concat(x, ';') FROM (SELECT track_key || tag || deleted || hlc AS x FROM sync_tags ORDER BY 1)",
        "SELECT group_concat(x, ';') FROM (SELECT name_key || deleted || hlc AS x FROM sync_playlists ORDER BY 1)",
        "SELECT group_concat(x, ';') FROM (SELECT audio_hash || play_count || rating AS x FROM track_stats "
        "WHERE audio_hash = 'k1' ORDER BY 1 LIMIT 1)",
    };
    for (const auto& sql : q)
        for (int i = 1; i < n_stores; ++i)
            EXPECT_EQ(stores[i]->text(sql), stores[0]->text(sql)) << "seed " << seed << ": " << sql;
}

TEST(Convergence, TwoAndThreeStores) {
    for (unsigned seed : {1u, 7u, 42u}) {
        converge(seed, 2);
        converge(seed, 3);
    }
}

}  // namespace
}  // namespace mavelin::sync
