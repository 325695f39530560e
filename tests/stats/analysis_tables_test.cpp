// Feature, weight and release-cache rows; volume engagement; the recommendation tables.
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "stats/analysis_tables.hpp"
#include "stats/play_fixture.hpp"
#include "stats/recommendation_tables.hpp"
#include "stats/stand_in_build.hpp"

namespace mavelin::stats {
namespace {

using mavelin::test::TempDir;
using namespace mavelin::stats::test;
using namespace std::chrono;

TEST(AnalysisTables, FeaturesAndWeightsRoundTrip) {
    TempDir dir;
    auto db = open_store(dir);
    TrackFeatures f{.version = 2, .bpm = 120, .chroma = "[1]", .mfcc = "[2]", .mood_label = "calm"};
    save_track_features(*db, "/a", f);
    EXPECT_FALSE(has_feature_version(*db, "/none", 1));
    EXPECT_TRUE(has_feature_version(*db, "/a", 2));
    EXPECT_FALSE(has_feature_version(*db, "/a", 3));
    f.mood_label.reset();
    save_track_features(*db, "/a", f);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM track_features WHERE mood_label IS NULL"), 1);
    save_track_features(*db, "/b", TrackFeatures{.version = 1, .chroma = "[]", .mfcc = "[]"});
    EXPECT_EQ(count_features_at_version(*db, 1), 2);
    EXPECT_EQ(count_features_at_version(*db, 2), 1);
    EXPECT_EQ(feature_vector_for_path(*db, "/a")->bpm, 120.0);
    EXPECT_EQ(all_feature_vectors(*db).size(), 2u);

    EXPECT_FALSE(load_model_weights(*db, kScoringWeightsName));
    save_model_weights(*db, kScoringWeightsName, R"({"w":1})", 0, std::nullopt);
    auto w = load_model_weights(*db, kScoringWeightsName);
    ASSERT_TRUE(w);
    EXPECT_FALSE(w->accuracy);
    EXPECT_TRUE(parse_rfc3339(w->trained_at));
}

TEST(AnalysisTables, ReleaseCacheJoinsLists) {
    TempDir dir;
    auto db = open_store(dir);
    add_track(*db, "/a");
    EnrichedMetadata m;
    m.genres = std::vector<std::string>{"Rock", "Pop"};
    m.styles = std::vector<std::string>{};
    m.youtube_urls = std::vector<std::string>{"u1", "u2"};
    m.discogs_release_id = 1234567890123;
    save_discogs_cache(*db, "/a", m);
    EXPECT_EQ(text(*db, "SELECT genres || '|' || styles || '|' || youtube_urls || '|' || discogs_release_id || '|' || "
                        "COALESCE(producers, 'null') FROM discogs_cache"),
              "Rock, Pop||u1\nu2|1234567890123|null");
}

// What the analysis, the training and an online lookup computed, stored beside the background
// build of the query structures (a stand-in on a second connection), waits for its step
// under way: unannounced, each polled for the lock until the busy time-out and was refused.
TEST(AnalysisTables, WritesBesideTheBackgroundBuildGoBeforeItsNextStep) {
    TempDir dir;
    auto db = open_store(dir);
    add_track(*db, "/a");
    StandInBuild build(*db, dir.path());
    build.expect_within_a_few_steps("features", [&] {
        save_track_features(*db, "/a", TrackFeatures{.version = 2, .chroma = "[]", .mfcc = "[]"});
    });
    build.expect_within_a_few_steps("weights",
                                    [&] { save_model_weights(*db, kScoringWeightsName, "{}", 12, 0.75); });
    build.expect_within_a_few_steps("release", [&] {
        EnrichedMetadata m;
        m.label = "L";
        save_discogs_cache(*db, "/a", m);
    });
    build.stop();
    EXPECT_TRUE(has_feature_version(*db, "/a", 2));
    EXPECT_EQ(load_model_weights(*db, kScoringWeightsName)->samples, 12);
    EXPECT_EQ(text(*db, "SELECT label FROM discogs_cache WHERE path = '/a'"), "L");
}

TEST(AnalysisTables, VolumeEngagementNeedsThreeChanges) {
    TempDir dir;
    auto db = open_store(dir);
    add_track(*db, "/two");
    add_track(*db, "/up");
    add_track(*db, "/flat");
    auto change = [&](const char* path, const char* before, const char* after) {
        exec(*db, std::string("INSERT INTO playback_events (path, event_type, event_time, track_position, "
                              "value_before, value_after) VALUES ('") +
                      path + "', 'volume_change', 't', 0, " + before + ", " + after + ")");
    };
    change("/two", "0.1", "0.5");
    change("/two", "0.5", "0.6");
    change("/up", "0.2", "0.4");
    change("/up", "0.4", "0.6");
    change("/up", "0.6", "0.5");
    change("/up", "NULL", "0.9");  // not counted
    for (int i = 0; i < 3; ++i) change("/flat", "0.5", "0.5");
    // Read a batch of paths at a time: every batching gives the same answer, a batch that
    // ends on a path with too few changes included.
    for (const std::int64_t batch : {2000, 1, 2}) {
        auto e = volume_engagement_by_path(*db, batch);
        EXPECT_EQ(e.size(), 2u) << batch;
        EXPECT_FALSE(e.count("/two"));
        EXPECT_NEAR(e.at("/up"), 0.8, 1e-9);
        EXPECT_EQ(e.at("/flat"), 0.5);
    }
}

// Volume values a client sent beyond any real range (a slider gone wrong) overflow the sums
// to infinity; the predictor ranks by this value, and a NaN would leave its list unsorted.
TEST(AnalysisTables, VolumeEngagementOfHugeChangesStaysWithinRange) {
    TempDir dir;
    auto db = open_store(dir);
    auto change = [&](const char* path, const char* before, const char* after) {
        exec(*db, std::string("INSERT INTO playback_events (path, event_type, event_time, track_position, "
                              "value_before, value_after) VALUES ('") +
                      path + "', 'volume_change', 't', 0, " + before + ", " + after + ")");
    };
    const struct {
        const char* path;
        std::vector<std::pair<const char*, const char*>> changes;
        double expected;
    } cases[] = {
        {"/up", {{"0", "1e308"}, {"0", "1e308"}, {"0.2", "0.3"}}, 1.0},
        {"/down", {{"1e308", "0"}, {"1e308", "0"}, {"0.3", "0.4"}}, 0.0},
        {"/both", {{"0", "1e308"}, {"0", "1e308"}, {"1e308", "0"}, {"1e308", "0"}}, 0.5},
    };
    for (const auto& c : cases) {
        add_track(*db, c.path);
        for (const auto& [before, after] : c.changes) change(c.path, before, after);
    }
    const auto e = volume_engagement_by_path(*db, 2000);
    for (const auto& c : cases) {
        ASSERT_TRUE(e.count(c.path)) << c.path;
        EXPECT_EQ(e.at(c.path), c.expected) << c.path;
    }
}

// Played through often, then rated one or two stars: the user dislikes it, and the discovery
// must not offer what sounds like it; three stars leave it to the plays.
TEST(RecommendationTables, SeedsLeaveOutTracksRatedLow) {
    TempDir dir;
    auto db = open_store(dir);
    add_track(*db, "/disliked", 20, 2);
    add_track(*db, "/hated", 30, 1);
    add_track(*db, "/middling", 6, 3);
    add_track(*db, "/unrated", 5, 0);
    for (const char* p : {"/disliked", "/hated", "/middling", "/unrated"}) save_track_features(*db, p, TrackFeatures{});
    EXPECT_EQ(favourite_candidates(*db, 10), (std::vector<std::string>{"/middling", "/unrated"}));
}

TEST(RecommendationTables, SeedsCountsAndAges) {
    TempDir dir;
    auto db = open_store(dir);
    add_track(*db, "/rated", 0, 4);
    add_track(*db, "/played", 5, 0);
    add_track(*db, "/neither", 4, 3);
    // Started often but skipped: only the plays that were not skipped make a favourite.
    add_track(*db, "/skipped", 9, 0, ", skip_count", ", 9");
    add_track(*db, "/mostly", 7, 0, ", skip_count", ", 2");
    add_track(*db, "/nearly", 7, 0, ", skip_count", ", 3");
    for (const char* p : {"/rated", "/played", "/neither", "/skipped", "/mostly", "/nearly"})
        save_track_features(*db, p, TrackFeatures{});
    // The best rated and most played, a remote server's track and a file that has gone:
    // neither analysed, so neither has any neighbours to seed the discovery with.
    add_track(*db, "source://jellyfin/7", 40, 5);
    add_track(*db, "/gone", 30, 5);
    EXPECT_EQ(favourite_candidates(*db, 10), (std::vector<std::string>{"/rated", "/mostly", "/played"}));
    EXPECT_EQ(favourite_candidates(*db, 2), (std::vector<std::string>{"/rated", "/mostly"}));

    std::vector<std::string> many;
    for (int i = 0; i < 1000; ++i) many.push_back("/p" + std::to_string(i));
    db->locked([&](Connection& c) {
        auto st = c.prepare("INSERT INTO track_stats (path, play_count) VALUES (?1, 2)");
        for (int i = 0; i < 1000; i += 3) {
            st.reset();
            st.bind(1, many[i]);
            st.run();
        }
    });
    auto counts = play_counts_for_paths(*db, many);
    EXPECT_EQ(counts.size(), 334u);
    EXPECT_EQ(counts.at("/p999"), 2u);

    const auto now = utc("2026-03-10T12:00:00+00:00");
    exec(*db,
         "INSERT INTO recommendation_impressions (rec_uuid, track_path, shown_at) VALUES "
         "('u', '/a', '2026-03-09T00:00:00+00:00'), ('u', '/a', '2026-01-01T00:00:00+00:00'), "
         "('u', '/b', '2026-03-09T16:00:00+00:00'), ('u', '/c', '2027-01-01T00:00:00+00:00'), ('u', '/d', 'junk')");
    auto ages = days_since_last_shown(*db, {"/a", "/b", "/c", "/d", "/never"}, now);
    EXPECT_EQ(ages, (std::map<std::string, std::int64_t>{{"/a", 1}, {"/b", 0}, {"/c", 0}}));
    // A failing statement is reported, not an empty answer.
    exec(*db, "DROP TABLE recommendation_impressions");
    EXPECT_THROW(days_since_last_shown(*db, {"/a"}, now), sqlite::Error);
}

TEST(RecommendationTables, IgnoresExtendPruneAndExpire) {
    TempDir dir;
    auto db = open_store(dir);
    const auto now = utc("2026-03-10T12:00:00+00:00");
    ignore_track_until(*db, "/a", now + hours(24), now - hours(1));
    ignore_track_until(*db, "/a", now + hours(48), now);
    EXPECT_EQ(text(*db, "SELECT ignore_until || '|' || created_at FROM recommendation_ignores"),
              "2026-03-12T12:00:00+00:00|2026-03-10T11:00:00+00:00");
    ignore_track_until(*db, "/b", now, now);
    EXPECT_EQ(ignored_paths(*db, now), (std::set<std::string>{"/a"}));
    EXPECT_EQ(prune_recommendation_ignores(*db, now), 1u);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM recommendation_ignores"), 1);
    EXPECT_TRUE(load_track_transitions(*db).empty());
}

TEST(RecommendationTables, EmptyBatchesNeedNoLock) {
    TempDir dir;
    auto db = open_store(dir);
    try {
        db->locked([](Connection&) -> int { throw std::runtime_error("crash"); });
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(play_counts_for_paths(*db, {}).empty());
    EXPECT_TRUE(days_since_last_shown(*db, {}).empty());
    EXPECT_THROW(ignored_paths(*db), sqlite::PoisonedError);
}

}  // namespace
}  // namespace mavelin::stats
