// The listening profile at chosen UTC times: the day totals and their window, returning
// favourites, the trending artist, the weighted sound profile and the milestones, and
// the four commands' answers and failure texts through the dispatch.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "profile/listening_timeline.hpp"
#include "profile/sound_profile.hpp"
#include "stats/audio_hash.hpp"
#include "stats/play_fixture.hpp"
#include "support/audio_fixtures.hpp"
#include "support/test_app.hpp"

namespace mavelin::profile {
namespace {

using namespace std::chrono;
using namespace mavelin::stats::test;
using mavelin::test::invoke;
using mavelin::test::TempDir;
using mavelin::test::TestApp;
using stats::Connection;

// Half a second past the minute, so every cut-off carries a fraction.
const Timestamp kNow = utc("2026-03-15T12:00:00.5+00:00");

std::string ago(double days_back) {
    return rfc3339_utc(kNow - duration_cast<nanoseconds>(duration<double, std::ratio<86400>>(days_back)));
}

struct Store {
    TempDir dir;
    std::shared_ptr<stats::StatsDatabase> db = open_store(dir);

    void track(const std::string& path, int plays, const std::string& artist_sql = "NULL",
               const std::string& last_played = "") {
        exec(*db, "INSERT INTO track_stats (path, title, artist, play_count, last_played) VALUES (" +
                      sqlite::quote_literal(path) + ", 'T', " + artist_sql + ", " + std::to_string(plays) + ", " +
                      (last_played.empty() ? "NULL" : sqlite::quote_literal(last_played)) + ")");
    }
    void session(const std::string& path, const std::string& started, const std::string& played_sql = "100.0",
                 int completed = 0) {
        exec(*db, "INSERT OR IGNORE INTO track_stats (path) VALUES (" + sqlite::quote_literal(path) + ")");
        exec(*db, "INSERT INTO play_sessions (path, started_at, played_duration, was_completed) VALUES (" +
                      sqlite::quote_literal(path) + ", " + sqlite::quote_literal(started) + ", " + played_sql +
                      ", " + std::to_string(completed) + ")");
    }
    // A session whose track has no statistics row, as stores written before the paths
    // were tied together can hold.
    void orphan_session(const std::string& path, const std::string& started) {
        exec(*db, "PRAGMA foreign_keys = OFF");
        exec(*db, "INSERT INTO play_sessions (path, started_at, played_duration) VALUES (" +
                      sqlite::quote_literal(path) + ", " + sqlite::quote_literal(started) + ", 100.0)");
        exec(*db, "PRAGMA foreign_keys = ON");
    }
    void features(const std::string& path, const std::string& bpm, double rms, double centroid, double flatness,
                  const std::string& chroma) {
        exec(*db, "INSERT INTO track_features (path, extracted_at, duration_analyzed, bpm, rms, zcr, centroid, "
                  "rolloff, flatness, chroma, mfcc) VALUES (" +
                      sqlite::quote_literal(path) + ", '2026-01-01T00:00:00+00:00', 30, " + bpm + ", " +
                      std::to_string(rms) + ", 0, " + std::to_string(centroid) + ", 0, " +
                      std::to_string(flatness) + ", " + sqlite::quote_literal(chroma) + ", '[]')");
    }
    void poison() { poison_lock(*db); }
};

// ------------------------------------------------------------------ timeline

TEST(ListeningTimeline, DaysAreClampedAndEndOnTodaysUtcDate) {
    Store s;
    struct Case {
        std::uint32_t asked;
        std::size_t entries;
        const char* first;
    };
    for (const Case c : {Case{0, 7, "2026-03-09"}, Case{7, 7, "2026-03-09"}, Case{90, 90, "2025-12-16"},
                         Case{400, 365, "2025-03-16"}}) {
        const auto t = listening_timeline(*s.db, c.asked, kNow);
        ASSERT_EQ(t.days.size(), c.entries) << c.asked;
        EXPECT_EQ(t.days.front().date, c.first) << c.asked;
        EXPECT_EQ(t.days.back().date, "2026-03-15") << c.asked;
        EXPECT_FALSE(t.biggest_day);
        EXPECT_TRUE(t.returning_favorites.empty());
    }
}

TEST(ListeningTimeline, DayTotalsFollowEachSessionsOwnDate) {
    Store s;
    s.session("/m/a.mp3", "2026-03-15T08:00:00+00:00", "120.0");
    s.session("/m/a.mp3", "2026-03-15T09:00:00.250+00:00", "60.0");
    s.session("/m/a.mp3", "2026-03-14T10:00:00+00:00", "0.0");   // open or unheard: a play, no time
    s.session("/m/a.mp3", "2026-03-13T10:00:00+00:00", "-50.0"); // a broken length adds no time
    // Late on the 12th in UTC, but the 13th where it was recorded.
    s.session("/m/a.mp3", "2026-03-13T01:00:00+02:00", "30.0");
    s.session("/m/a.mp3", "2026-03-14 10:00:00", "600.0");  // no offset: not a time, counts nowhere
    s.session("/m/a.mp3", "2026-03-01T10:00:00+00:00", "600.0");  // before the window

    const auto t = listening_timeline(*s.db, 7, kNow);
    ASSERT_EQ(t.days.size(), 7u);
    const auto& today = t.days[6];
    EXPECT_DOUBLE_EQ(today.minutes, 3.0);
    EXPECT_EQ(today.play_count, 2u);
    EXPECT_DOUBLE_EQ(t.days[5].minutes, 0.0);
    EXPECT_EQ(t.days[5].play_count, 1u);
    EXPECT_DOUBLE_EQ(t.days[4].minutes, 0.5);
    EXPECT_EQ(t.days[4].play_count, 2u);
    std::uint32_t plays = 0;
    for (const auto& d : t.days) plays += d.play_count;
    EXPECT_EQ(plays, 5u);
    ASSERT_TRUE(t.biggest_day);
    EXPECT_EQ(t.biggest_day->date, "2026-03-15");
}

TEST(ListeningTimeline, EqualLargestDaysGiveTheLaterOne) {
    Store s;
    s.session("/m/a.mp3", "2026-03-10T08:00:00+00:00", "300.0");
    s.session("/m/a.mp3", "2026-03-12T08:00:00+00:00", "300.0");
    s.session("/m/a.mp3", "2026-03-13T08:00:00+00:00", "60.0");
    const auto t = listening_timeline(*s.db, 7, kNow);
    ASSERT_TRUE(t.biggest_day);
    EXPECT_EQ(t.biggest_day->date, "2026-03-12");
    EXPECT_DOUBLE_EQ(t.biggest_day->minutes, 5.0);
    EXPECT_EQ(t.biggest_day->play_count, 1u);
}

TEST(ListeningTimeline, FavouritesNeedAGapOfThirtyWholeDays) {
    Store s;
    auto favourite = [&](const std::string& path, int plays, double gap, const std::string& last = ago(1)) {
        s.track(path, plays, "'X'", last);
        s.session(path, ago(1));
        s.session(path, ago(1 + gap));
    };
    favourite("/m/gap299.mp3", 5, 29.9);
    favourite("/m/gap300.mp3", 4, 30.0);
    favourite("/m/stale.mp3", 9, 60.0, ago(31));  // last played too long ago to be considered
    s.track("/m/single.mp3", 2, "'X'", ago(1));     // counted twice, but one session only
    s.session("/m/single.mp3", ago(1));
    s.track("/m/once.mp3", 1, "'X'", ago(1));  // played once: no candidate
    s.session("/m/once.mp3", ago(1));
    s.session("/m/once.mp3", ago(80));

    const auto t = listening_timeline(*s.db, 90, kNow);
    ASSERT_EQ(t.returning_favorites.size(), 1u);
    const auto& f = t.returning_favorites[0];
    EXPECT_EQ(f.path, "/m/gap300.mp3");
    EXPECT_EQ(f.title, "T");
    EXPECT_EQ(f.artist, "X");
    EXPECT_EQ(f.last_gap_days, 30u);
    EXPECT_EQ(f.play_count, 4u);
}

TEST(ListeningTimeline, APlayDatedAfterTodayIsNoReturn) {
    // Recorded while the clock read a later year: measured against it, a track played
    // yesterday "came back after 26,000 days", and one not played for months was listed.
    Store s;
    const std::string ahead = "2099-01-01T00:00:00+00:00";
    s.track("/m/back.mp3", 3, "'X'", ahead);
    for (const auto& at : {ago(1), ago(41), ahead}) s.session("/m/back.mp3", at);
    s.track("/m/old.mp3", 4, "'X'", ahead);
    for (const auto& at : {ago(100), ago(200), ahead}) s.session("/m/old.mp3", at);
    s.track("/m/steady.mp3", 2, "'X'", ahead);
    for (const auto& at : {ago(1), ahead}) s.session("/m/steady.mp3", at);

    const auto t = listening_timeline(*s.db, 30, kNow);
    ASSERT_EQ(t.returning_favorites.size(), 1u);
    EXPECT_EQ(t.returning_favorites[0].path, "/m/back.mp3");
    EXPECT_EQ(t.returning_favorites[0].last_gap_days, 40u);
}

TEST(ListeningTimeline, AtMostTenFavouritesMostPlayedFirst) {
    Store s;
    for (int i = 0; i < 11; ++i) {
        const std::string path = "/m/t" + std::to_string(i) + ".mp3";
        s.track(path, 10 + i, "'X'", ago(2));
        s.session(path, ago(2));
        s.session(path, ago(42 + i));
    }
    const auto t = listening_timeline(*s.db, 30, kNow);
    ASSERT_EQ(t.returning_favorites.size(), 10u);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(t.returning_favorites[i].path, "/m/t" + std::to_string(10 - i) + ".mp3");
        EXPECT_EQ(t.returning_favorites[i].last_gap_days, static_cast<std::uint32_t>(50 - i));
    }
}

// A day's seconds are summed in the order of the start-time index (latest first, equal
// starts by id), whichever way the sessions are read: written in the order of their starts
// or not, with a play recorded late, the days come out the same to the last bit (0.1 + 0.2
// + 0.3 is not 0.3 + 0.2 + 0.1).
TEST(ListeningTimeline, DayTotalsAreTheSameWhateverOrderTheSessionsWereWrittenIn) {
    struct Play {
        std::string started;
        const char* played;
    };
    std::vector<Play> plays;
    const char* lengths[] = {"0.1", "0.2", "0.3", "0.7", "1e-3", "123.456", "0.0", "33.3"};
    for (int i = 0; i < 48; ++i) {
        // three sessions share each start: the ties are added by id
        const std::string started = ago(6.5 - (i / 3) * 0.4);
        plays.push_back({started, lengths[(i * 5) % 8]});
    }
    plays.push_back({"2026-03-14 10:00:00", "5.0"});  // not a time: counts nowhere
    plays.push_back({ago(30), "9.9"});                 // before the window
    std::vector<json> answers;
    for (int order = 0; order < 4; ++order) {
        Store s;
        std::vector<std::size_t> at(plays.size());
        for (std::size_t i = 0; i < at.size(); ++i) at[i] = i;
        // 0 and 2: in the order of the starts, each tie's sessions in theirs; 3: the latest
        // start first, each tie's sessions still in theirs; 1: the starts out of order
        if (order == 0 || order == 2)
            std::stable_sort(at.begin(), at.end(),
                             [&](std::size_t a, std::size_t b) { return plays[a].started < plays[b].started; });
        else if (order == 3)
            std::stable_sort(at.begin(), at.end(),
                             [&](std::size_t a, std::size_t b) { return plays[a].started > plays[b].started; });
        else
            std::stable_sort(at.begin(), at.end(),
                             [](std::size_t a, std::size_t b) { return (a / 3 * 7) % 17 < (b / 3 * 7) % 17; });
        for (std::size_t i : at) s.session("/m/a.mp3", plays[i].started, plays[i].played);
        // 2: one more play of a day in the window, recorded after the later ones
        if (order == 2) s.session("/m/a.mp3", ago(6.2), "0.0");
        auto t = json(listening_timeline(*s.db, 7, kNow));
        if (order == 2) {
            for (auto& d : t["days"])
                if (d["date"] == date_text(floor<days>(utc(ago(6.2).c_str())))) d["play_count"] = d["play_count"].get<int>() - 1;
        }
        answers.push_back(std::move(t));
    }
    EXPECT_EQ(answers[0], answers[1]);
    EXPECT_EQ(answers[0], answers[2]);
    EXPECT_EQ(answers[0], answers[3]);
}

// A song kept here and on a paired phone is one recording of two rows (one audio hash, the
// same counters), each play stored under the path it was heard from: it came back when the
// recording did, measured over the plays of both, and is listed once, under the file here.
TEST(ListeningTimeline, ASongHeardHereAndOnAPhoneReturnsOnce) {
    Store s;
    auto copies = [&](const std::string& name, const std::string& hash, int plays,
                      std::initializer_list<double> here, std::initializer_list<double> phone) {
        const std::string local = "/m/" + name + ".mp3", peer = "peer://phone/%2Fm%2F" + name + ".mp3";
        for (const auto& path : {peer, local}) {
            s.track(path, plays, "'X'", ago(1));
            exec(*s.db, "UPDATE track_stats SET audio_hash = " + sqlite::quote_literal(hash) +
                            " WHERE path = " + sqlite::quote_literal(path));
        }
        for (double d : here) s.session(local, ago(d));
        for (double d : phone) s.session(peer, ago(d));
    };
    // Here 100 and 40 days ago, on the phone 80 days ago and yesterday: back after 39 days,
    // where each copy alone came back after 60 and 79.
    copies("song", "abcdef0123456789_5000", 4, {100, 40}, {80, 1});
    // Here 45 days ago, on the phone yesterday: each copy alone was heard once.
    copies("tune", "0123456789abcdef_4000", 2, {45}, {1});
    // Heard on the phone 10 days ago and here yesterday: no pause of 30 days.
    copies("hit", "fedcba9876543210_3000", 3, {1}, {10, 50});

    std::vector<std::pair<std::string, std::uint32_t>> got;
    for (const auto& f : listening_timeline(*s.db, 90, kNow).returning_favorites) got.emplace_back(f.path, f.last_gap_days);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::uint32_t>>{{"/m/song.mp3", 39}, {"/m/tune.mp3", 44}}));
}

// The candidates of equal play counts keep the order of their rows.
TEST(ListeningTimeline, FavouritesOfEqualCountsInTheOrderOfTheirRows) {
    Store s;
    for (int i : {7, 2, 11, 0, 5, 9, 1, 10, 3, 8, 4, 6}) {
        const std::string path = "/m/t" + std::to_string(i) + ".mp3";
        s.track(path, 5, "'X'", ago(2));
        s.session(path, ago(2));
        s.session(path, ago(40));
    }
    std::vector<std::string> paths;
    for (const auto& f : listening_timeline(*s.db, 30, kNow).returning_favorites) paths.push_back(f.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"/m/t7.mp3", "/m/t2.mp3", "/m/t11.mp3", "/m/t0.mp3", "/m/t5.mp3",
                                               "/m/t9.mp3", "/m/t1.mp3", "/m/t10.mp3", "/m/t3.mp3", "/m/t8.mp3"}));
}

TEST(ListeningTimeline, AnUnreadableSessionFailsTheWholeAnswer) {
    Store s;
    s.session("/m/a.mp3", ago(1), "'long'");
    EXPECT_THROW(listening_timeline(*s.db, 7, kNow), sqlite::RowError);
}

// ------------------------------------------------------------------ trending artist

TEST(TrendingArtist, GrowthAgainstTheWeekBefore) {
    Store s;
    s.track("/m/two.mp3", 0, "'Two'");
    s.track("/m/three.mp3", 0, "'Three'");
    s.track("/m/blank.mp3", 0, "''");
    s.track("/m/none.mp3", 0, "NULL");
    for (int i = 0; i < 2; ++i) s.session("/m/two.mp3", ago(1 + i));
    for (int i = 0; i < 3; ++i) s.session("/m/three.mp3", ago(1 + i));
    for (int i = 0; i < 9; ++i) {
        s.session("/m/blank.mp3", ago(1));
        s.session("/m/none.mp3", ago(1));
        s.orphan_session("/m/no-row.mp3", ago(1));
    }
    auto best = trending_artist(*s.db, kNow);
    ASSERT_TRUE(best);
    EXPECT_EQ(best->artist, "Three");
    EXPECT_EQ(best->plays_last_week, 3u);
    EXPECT_EQ(best->plays_week_before, 0u);
    EXPECT_DOUBLE_EQ(best->growth_factor, 3.0);

    // An artist with more plays and the same growth is listed first and stays.
    s.track("/m/six.mp3", 0, "'Six'");
    for (int i = 0; i < 6; ++i) s.session("/m/six.mp3", ago(2));
    s.session("/m/six.mp3", ago(10));
    s.session("/m/six.mp3", ago(15));  // before both weeks
    best = trending_artist(*s.db, kNow);
    ASSERT_TRUE(best);
    EXPECT_EQ(best->artist, "Six");
    EXPECT_EQ(best->plays_week_before, 1u);
    EXPECT_DOUBLE_EQ(best->growth_factor, 3.0);

    // A strictly greater growth replaces it.
    s.track("/m/four.mp3", 0, "'Four'");
    for (int i = 0; i < 4; ++i) s.session("/m/four.mp3", ago(3));
    EXPECT_EQ(trending_artist(*s.db, kNow)->artist, "Four");
}

TEST(TrendingArtist, NoneBelowThreePlays) {
    Store s;
    s.track("/m/two.mp3", 0, "'Two'");
    s.session("/m/two.mp3", ago(1));
    s.session("/m/two.mp3", ago(2));
    s.track("/m/blank.mp3", 0, "''");
    for (int i = 0; i < 5; ++i) s.session("/m/blank.mp3", ago(1));
    EXPECT_FALSE(trending_artist(*s.db, kNow));
}

TEST(TrendingArtist, PlaysDatedAfterTodayCountInNoWeek) {
    // Plays recorded while the clock read a later year: they would make their artist the
    // week's trend every week until that year came.
    Store s;
    s.track("/m/ahead.mp3", 0, "'Ahead'");
    s.track("/m/real.mp3", 0, "'Real'");
    for (const char* at : {"2099-06-01T08:00:00+00:00", "2099-06-02T08:00:00+00:00", "2026-03-16T00:00:01+00:00"})
        s.session("/m/ahead.mp3", at);
    s.session("/m/ahead.mp3", ago(1));
    for (int i = 0; i < 3; ++i) s.session("/m/real.mp3", ago(1 + i));
    s.session("/m/real.mp3", ago(9));
    const auto best = trending_artist(*s.db, kNow);
    ASSERT_TRUE(best);
    EXPECT_EQ(best->artist, "Real");
    EXPECT_EQ(best->plays_last_week, 3u);

    // A play later today is still one of this week's.
    for (int i = 0; i < 3; ++i) s.session("/m/ahead.mp3", "2026-03-15T23:00:00+00:00");
    const auto later = trending_artist(*s.db, kNow);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->artist, "Ahead");
    EXPECT_EQ(later->plays_last_week, 4u);
}

// ------------------------------------------------------------------ sound profile

TEST(SoundDna, WeightsFollowPlaysAndTempoZeroLowersTheMean) {
    Store s;
    s.track("/m/fast.mp3", 3);
    s.track("/m/still.mp3", 0);
    s.track("/m/unanalysed.mp3", 7);
    s.features("/m/fast.mp3", "120", 0.3, 2000, 0.2, "[1,0,0,0,0,0,0,0,0,0,0,0]");
    s.features("/m/still.mp3", "0", 0.6, 500, 0.5, "[0,0,1,0,0,0,0,0,0,0,0,0]");
    s.features("/m/no-row.mp3", "90", 0.0, 0, 0.0, "not json");  // no stats row: weight 1

    const auto d = sound_dna(*s.db);
    EXPECT_EQ(d.sample_count, 3u);
    EXPECT_EQ(d.unanalyzed_count, 1u);
    // Weights 2, 1 and 1: (240 + 90) / 4.
    ASSERT_TRUE(d.avg_bpm);
    EXPECT_DOUBLE_EQ(*d.avg_bpm, 82.5);
    EXPECT_DOUBLE_EQ(*d.avg_energy, (0.6 + 0.6) / 4);
    EXPECT_DOUBLE_EQ(*d.avg_brightness_hz, 4500.0 / 4);
    EXPECT_DOUBLE_EQ(*d.avg_flatness, 0.9 / 4);
    ASSERT_EQ(d.chroma_distribution.size(), 12u);
    EXPECT_DOUBLE_EQ(d.chroma_distribution[0], 2.0 / 3);
    EXPECT_DOUBLE_EQ(d.chroma_distribution[2], 1.0 / 3);
    EXPECT_EQ(d.dominant_key_index, 0u);
    EXPECT_EQ(d.dominant_key_name, "C");
}

// Copies of one recording (a file kept in two folders, a phone's copy of a file here) carry
// its counters: the recording is one analysed track of its plays' weight, and a copy left
// unanalysed (a phone's, which only the file here can be analysed for) is none still to do.
// Songs that only end in the same silence share a hash and stay apart.
TEST(SoundDna, CopiesOfARecordingCountOnce) {
    Store s;
    auto hashed = [&](const std::string& path, int plays, const std::string& hash) {
        s.track(path, plays);
        exec(*s.db, "UPDATE track_stats SET audio_hash = " + sqlite::quote_literal(hash) +
                        " WHERE path = " + sqlite::quote_literal(path));
    };
    const char* c_major = "[1,0,0,0,0,0,0,0,0,0,0,0]";
    for (const char* path : {"/m/song.mp3", "/comp/song.mp3", "peer://phone/%2Fm%2Fsong.mp3"})
        hashed(path, 3, "abcdef0123456789_5000");  // weight 2
    s.features("/m/song.mp3", "120", 0.3, 2000, 0.2, c_major);
    s.features("/comp/song.mp3", "120", 0.3, 2000, 0.2, c_major);
    s.track("/m/still.mp3", 0);  // weight 1
    s.features("/m/still.mp3", "90", 0.6, 500, 0.5, "[0,0,1,0,0,0,0,0,0,0,0,0]");
    for (const char* path : {"peer://phone/%2Fm%2Fnew.mp3", "/m/new.mp3"}) hashed(path, 1, "0123456789abcdef_4000");
    const std::string silence = mavelin::test::silence_audio_hash(s.dir.path());
    ASSERT_TRUE(stats::audio_hash_of_uniform_block(silence));
    hashed("/m/quiet-a.wav", 0, silence);
    hashed("/m/quiet-b.wav", 0, silence);
    s.features("/m/quiet-a.wav", "60", 0.0, 0, 0.0, "[]");

    const auto d = sound_dna(*s.db);
    EXPECT_EQ(d.sample_count, 3u);
    EXPECT_EQ(d.unanalyzed_count, 2u);  // the new song and the second quiet one
    // Weights 2, 1 and 1: (240 + 90 + 60) / 4.
    ASSERT_TRUE(d.avg_bpm);
    EXPECT_DOUBLE_EQ(*d.avg_bpm, 97.5);
    ASSERT_EQ(d.chroma_distribution.size(), 12u);
    EXPECT_DOUBLE_EQ(d.chroma_distribution[0], 2.0 / 3);
}

TEST(SoundDna, EdgesOfTheMeansAndTheDominantKey) {
    struct Row {
        const char* bpm;
        double rms, flatness;
        const char* chroma;
    };
    struct Case {
        const char* name;
        std::vector<Row> rows;
        std::optional<double> bpm;
        double energy, flatness;
        std::uint32_t key;
        const char* key_name;
    };
    const char* tie = "[0, 0, 0.5, 0, 0, 0, 0, 0, 0, 0.5, 0, 0]";
    const std::vector<Case> cases = {
        {"bpm 120 weight 2 beside bpm 0 weight 1", {{"120", 0.1, 0.1, tie}, {"0", 0.1, 0.1, tie}}, 80.0, 0.1, 0.1,
         9, "A"},
        {"a mean tempo of exactly 30 is no tempo", {{"30", 0.1, 0.1, tie}}, std::nullopt, 0.1, 0.1, 9, "A"},
        {"energy and flatness are held to 0..1", {{"100", 1.4, -0.3, tie}}, 100.0, 1.0, 0.0, 9, "A"},
        {"unusable chroma is uniform and names B",
         {{"100", 0.2, 0.2, "[1,2,3]"}, {"100", 0.2, 0.2, "[0,0,0,0,0,0,0,0,0,0,0,0]"}, {"100", 0.2, 0.2, "[\"a\"]"}},
         100.0, 0.2, 0.2, 11, "B"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Store s;
        for (std::size_t i = 0; i < c.rows.size(); ++i) {
            const std::string path = "/m/" + std::to_string(i) + ".mp3";
            // The first row is played 3 times (weight 2), the others never (weight 1).
            s.track(path, i == 0 ? 3 : 0);
            s.features(path, c.rows[i].bpm, c.rows[i].rms, 1000, c.rows[i].flatness, c.rows[i].chroma);
        }
        const auto d = sound_dna(*s.db);
        EXPECT_EQ(d.avg_bpm, c.bpm);
        EXPECT_DOUBLE_EQ(d.avg_energy.value_or(-1), c.energy);
        EXPECT_DOUBLE_EQ(d.avg_flatness.value_or(-1), c.flatness);
        EXPECT_EQ(d.dominant_key_index, c.key);
        EXPECT_EQ(d.dominant_key_name, c.key_name);
        double sum = 0;
        for (double v : d.chroma_distribution) sum += v;
        EXPECT_NEAR(sum, 1.0, 1e-12);
    }
}

TEST(SoundDna, ANegativePlayCountWeighsLikeNone) {
    Store s;
    s.track("/m/a.mp3", -4);
    s.track("/m/b.mp3", 0);
    s.features("/m/a.mp3", "200", 0, 0, 0, "[]");
    s.features("/m/b.mp3", "100", 0, 0, 0, "[]");
    EXPECT_DOUBLE_EQ(sound_dna(*s.db).avg_bpm.value_or(0), 150.0);
}

TEST(SoundDna, StatisticsWithoutFeaturesAndUnreadableRows) {
    Store s;
    s.track("/m/a.mp3", 3);
    s.track("/m/b.mp3", 0);
    auto d = sound_dna(*s.db);
    EXPECT_EQ(d.sample_count, 0u);
    EXPECT_EQ(d.unanalyzed_count, 2u);
    EXPECT_FALSE(d.avg_bpm || d.avg_energy || d.avg_brightness_hz || d.avg_flatness || d.dominant_key_index ||
                 d.dominant_key_name);
    EXPECT_TRUE(d.chroma_distribution.empty());

    s.features("/m/a.mp3", "'fast'", 0.1, 0, 0, "[]");
    EXPECT_THROW(sound_dna(*s.db), sqlite::RowError);
}

// ------------------------------------------------------------------ milestones

// The report's figure of the same name: the longest single play, however many plays one
// listening session holds.
TEST(ListeningMilestones, TheLongestSessionIsTheLongestSinglePlay) {
    Store s;
    // Five plays of about a minute in one listening session (305 s together), then a lone
    // longer play.
    for (int i = 0; i < 5; ++i) {
        s.session("/m/a.mp3", ago(1), "61.0");
        exec(*s.db, "UPDATE play_sessions SET listening_session_id = 'ls-1' WHERE id = last_insert_rowid()");
    }
    s.session("/m/b.mp3", ago(2), "200.0");
    s.session("/m/c.mp3", ago(3), "150.0");
    exec(*s.db, "UPDATE play_sessions SET listening_session_id = 'ls-0' WHERE id = last_insert_rowid()");
    EXPECT_DOUBLE_EQ(listening_milestones(*s.db, kNow).longest_session_seconds, 200.0);
}

TEST(ListeningMilestones, LifetimeFiguresAndDaysSinceTheFirstPlay) {
    Store s;
    exec(*s.db, "INSERT INTO track_stats (path, play_count, total_play_time) VALUES "
                "('/m/a.mp3', 3, 5400.0), ('/m/b.mp3', 0, 1800.0), ('/m/c.mp3', 2, 0)");
    const std::string first = ago(2 + 5.0 / 24);
    s.session("/m/a.mp3", first, "250.5", 1);
    s.session("/m/a.mp3", ago(1), "90.0", 1);
    s.session("/m/c.mp3", rfc3339_utc(kNow - hours(1)), "30.0", 0);

    const auto m = listening_milestones(*s.db, kNow);
    EXPECT_DOUBLE_EQ(m.total_hours, 2.0);
    EXPECT_DOUBLE_EQ(m.longest_session_seconds, 250.5);
    EXPECT_EQ(m.completed_tracks, 2);
    EXPECT_EQ(m.streak_days, 3u);
    EXPECT_EQ(m.streak_best, 3u);
    EXPECT_EQ(m.total_unique_tracks, 2u);
    EXPECT_EQ(m.total_plays, 5u);
    EXPECT_EQ(m.first_play_date, first);
    EXPECT_EQ(m.days_since_first_play, 2u);
}

TEST(ListeningMilestones, FirstPlayInTheFutureOrNotATime) {
    struct Case {
        std::string started;
        std::optional<std::uint32_t> days;
        bool first = true;
    };
    // Before 2000 (a clock not yet set, far outside the nanosecond clock's range too): no
    // first play at all.
    for (const auto& c : {Case{ago(-3), 0u}, Case{"2026-03-01 10:00", std::nullopt},
                          Case{"2026-03-14T12:00:00.5+00:00", 1u},
                          Case{"1700-01-01T00:00:00+00:00", std::nullopt, false}}) {
        SCOPED_TRACE(c.started);
        Store s;
        s.session("/m/a.mp3", c.started);
        const auto m = listening_milestones(*s.db, kNow);
        EXPECT_EQ(m.first_play_date, c.first ? std::optional(c.started) : std::nullopt);
        EXPECT_EQ(m.days_since_first_play, c.days);
    }
}

// ------------------------------------------------------------------ commands

struct CommandStore : Store {
    TestApp app;
    CommandStore() { app.state().manage(db); }
};

TEST(ProfileCommands, AnEmptyStoreAnswersAllFour) {
    CommandStore s;
    auto timeline = invoke(s.app, "profile_get_timeline", json{{"days", 90}});
    ASSERT_TRUE(timeline.ok) << timeline.text;
    const json t = timeline.value();
    ASSERT_EQ(t["days"].size(), 90u);
    EXPECT_EQ(t["days"].back().dump(), R"({"date":")" + date_text(floor<days>(now_utc())) +
                                           R"(","minutes":0.0,"play_count":0})");
    EXPECT_TRUE(t["biggest_day"].is_null());
    EXPECT_EQ(t["returning_favorites"], json::array());
    std::vector<std::string> keys;
    for (const auto& [key, value] : t.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"days", "biggest_day", "returning_favorites"}));

    auto trending = invoke(s.app, "profile_get_trending_artist");
    ASSERT_TRUE(trending.ok) << trending.text;
    EXPECT_EQ(trending.text, "null");

    auto dna = invoke(s.app, "profile_get_sound_dna");
    ASSERT_TRUE(dna.ok) << dna.text;
    EXPECT_EQ(dna.value().dump(),
              R"({"sample_count":0,"unanalyzed_count":0,"avg_bpm":null,"avg_energy":null,"avg_brightness_hz":null,)"
              R"("avg_flatness":null,"chroma_distribution":[],"dominant_key_index":null,"dominant_key_name":null})");

    auto milestones = invoke(s.app, "profile_get_milestones");
    ASSERT_TRUE(milestones.ok) << milestones.text;
    EXPECT_EQ(milestones.value().dump(),
              R"({"total_hours":0.0,"longest_session_seconds":0.0,"completed_tracks":0,"streak_days":0,)"
              R"("streak_best":0,"total_unique_tracks":0,"total_plays":0,"first_play_date":null,)"
              R"("days_since_first_play":null})");
}

TEST(ProfileCommands, FailureTexts) {
    CommandStore s;
    EXPECT_NE(invoke(s.app, "profile_get_timeline", json::object()).error().find("invalid args `days`"),
              std::string::npos);
    s.session("/m/a.mp3", now_rfc3339(), "'long'");
    const auto bad = invoke(s.app, "profile_get_timeline", json{{"days", 7}});
    EXPECT_FALSE(bad.ok);
    EXPECT_FALSE(bad.error().empty());

    s.poison();
    EXPECT_EQ(invoke(s.app, "profile_get_timeline", json{{"days", 7}}).error(), "lock poisoned");
    EXPECT_EQ(invoke(s.app, "profile_get_trending_artist").error(), "lock poisoned");
    EXPECT_EQ(invoke(s.app, "profile_get_sound_dna").error(), "lock poisoned");
    EXPECT_EQ(invoke(s.app, "profile_get_milestones").error(), "Database lock poisoned");
}

}  // namespace
}  // namespace mavelin::profile
