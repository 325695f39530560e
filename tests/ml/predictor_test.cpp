#include "ml/predictor.hpp"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/path_policy.hpp"

#include "ml/prediction_stats.hpp"
#include "ml/recommendations.hpp"
#include "ml/smart_mix.hpp"
#include "stats/analysis_tables.hpp"
#include "stats/recommendation_tables.hpp"
#include "stats/play_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

namespace mavelin::ml {
namespace {

using mavelin::test::TempDir;
using stats::test::add_track;
using stats::test::exec;

struct PredictorTest : ::testing::Test {
    TempDir dir;
    std::shared_ptr<stats::StatsDatabase> db = stats::test::open_store(dir);
    std::shared_ptr<SharedFeatureStore> features = std::make_shared<SharedFeatureStore>();
    ScoringClock clock{*parse_rfc3339("2026-03-02T10:15:00Z"), std::chrono::steady_clock::now()};

    MusicPredictor make() { return MusicPredictor(db, features); }
    // Every track's score with no track playing, by its path.
    std::map<std::string, ScoredTrack> scored_by_path(MusicPredictor& p) {
        std::map<std::string, ScoredTrack> by_path;
        for (auto& t : predict_top_tracks(p, 10, std::nullopt, clock)) by_path[t.path] = t;
        return by_path;
    }
    // The path of a file in the test's music folder, created empty: the lists offer only
    // tracks whose file is there.
    std::string song(std::string_view name) {
        const auto p = dir / ("music" + std::string(name));
        std::filesystem::create_directories(p.parent_path());
        if (!std::filesystem::exists(p)) mavelin::test::write_file(p, "");
        return p.string();
    }
    void counters(const std::string& path, int plays, int completes, int skips, int rating = 0) {
        add_track(*db, path, plays, rating, ", complete_count, skip_count, total_play_time",
                  ", " + std::to_string(completes) + ", " + std::to_string(skips) + ", " + std::to_string(plays * 100));
    }
};

TEST(ScoringWeightsTest, ReadingRulesAndJsonOrder) {
    EXPECT_EQ(dump(json(ScoringWeights{})),
              R"({"time":1.5,"weekday":1.0,"sequence":2.0,"completion":1.5,"frequency":1.0,"rating":2.5,)"
              R"("similarity":1.8,"volume_engagement":0.7})");
    const auto w = read_scoring_weights(
        R"({"time":0,"weekday":0,"sequence":0,"completion":1,"frequency":1,"rating":1,"extra":5})");
    EXPECT_EQ(w.similarity, 1.8);
    EXPECT_EQ(w.volume_engagement, 0.7);
    EXPECT_EQ(w.completion, 1.0);
    for (const char* bad : {R"({"time":0,"weekday":0,"sequence":0,"completion":1,"frequency":1})",
                            R"({"time":0,"time":1,"weekday":0,"sequence":0,"completion":1,"frequency":1,"rating":1})",
                            "[1,2]", "not json"})
        EXPECT_THROW(read_scoring_weights(bad), Error) << bad;
    try {
        read_scoring_weights(R"({"time":0,"weekday":0,"sequence":0,"completion":1,"frequency":1})");
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "missing field `rating`");
    }
}

TEST_F(PredictorTest, StoredWeightsAreReadAndUnreadableOnesGiveDefaults) {
    stats::save_model_weights(*db, "scoring_weights_v1", R"({"time":0,"weekday":0,"sequence":0,"completion":1,"frequency":1,"rating":1})", 5, 0.5);
    EXPECT_EQ(make().current_weights().completion, 1.0);
    stats::save_model_weights(*db, "scoring_weights_v1", R"({"time":0,"weekday":0})", 5, 0.5);
    EXPECT_EQ(make().current_weights(), ScoringWeights{});
    stats::save_model_weights(*db, "scoring_weights_v1", "{broken", 5, 0.5);
    EXPECT_EQ(make().current_weights(), ScoringWeights{});
}

// The sample count, accuracy and time beside the weights only describe the training: one of
// them damaged must not throw the trained weights away at the next start.
TEST_F(PredictorTest, StoredWeightsSurviveADamagedDescriptionOfTheirTraining) {
    const ScoringWeights trained{0, 0, 0, 2, 0.5, 1.25, 0, 0};
    for (const char* damage : {"accuracy = 'hoch'", "samples = 'viele'", "samples = 1e30", "trained_at = x'00ff'"}) {
        stats::save_model_weights(*db, "scoring_weights_v1", dump(json(trained)), 40, 0.75);
        exec(*db, std::string("UPDATE model_weights SET ") + damage);
        EXPECT_EQ(make().current_weights(), trained) << damage;
    }
}

TEST(ReasonTest, RulesAndTieOrder) {
    struct Case {
        ScoreBreakdown f;
        bool favourite_track;
        PredictionReason want;
    };
    // The one track of a young library, unrated and played once to its end: its frequency is
    // the highest there is, but that makes it no favourite.
    const ScoreBreakdown played_once{0.3, 0.3, 0, 1, 1, 0, 0, 0.5};
    const std::vector<Case> cases = {
        // Rated 5: rating + frequency is at least 1 and no factor exceeds 1.
        {{1, 1, 1, 1, 0, 1, 1, 1}, true, PredictionReason::Favorite},
        {{0.9, 0.9, 0.9, 0.9, 0.1, 0.4, 0.9, 1.0}, true, PredictionReason::TurnsItUp},
        {{0.5, 0.5, 0.5, 0.5, 0.2, 0.3, 0.5, 0.5}, true, PredictionReason::Combined},
        {{0.2, 0.3, 0, 0.8, 0.1, 0, 0, 0.5}, true, PredictionReason::HighCompletion},
        {{0.7, 0.7, 0, 0.6, 0.1, 0, 0.3, 0.5}, true, PredictionReason::WeekdayPattern},
        {{0.7, 0.6, 0, 0.6, 0.1, 0, 0.7, 0.5}, true, PredictionReason::TimeOfDay},
        {{0.1, 0.1, 0.5, 0.1, 0.1, 0, 0.8, 0.5}, true, PredictionReason::SimilarSound},
        {{0.1, 0.1, 0.8, 0.1, 0.1, 0, 0.8, 0.5}, true, PredictionReason::SequentialPattern},
        {played_once, true, PredictionReason::Favorite},
        {played_once, false, PredictionReason::HighCompletion},
        {{0.3, 0.3, 0, 0.2, 1, 0, 0, 0.5}, false, PredictionReason::Combined},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(choose_reason(cases[i].f, cases[i].favourite_track), cases[i].want) << i;
    EXPECT_TRUE(stats::is_favourite(4, 0, 0));
    EXPECT_TRUE(stats::is_favourite(0, 5, 0));
    EXPECT_FALSE(stats::is_favourite(3, 4, 0));
    EXPECT_FALSE(stats::is_favourite(0, 9, 5));
    EXPECT_TRUE(stats::is_favourite(5, 9, 9));
    // Rated one or two stars, a track is no favourite however often it was played through;
    // three stars leave it to the plays.
    EXPECT_FALSE(stats::is_favourite(1, 30, 0));
    EXPECT_FALSE(stats::is_favourite(2, 30, 0));
    EXPECT_TRUE(stats::is_favourite(3, 30, 0));
    EXPECT_EQ(reason_description(PredictionReason::SimilarSound), "Klingt wie Songs, die du liebst");
    EXPECT_EQ(reason_label(PredictionReason::Combined), "Mehrere Faktoren");
}

TEST(ClockTest, UtcHourAndMondayZero) {
    EXPECT_EQ(utc_hour_and_weekday(*parse_rfc3339("2026-03-02T10:15:00Z")), std::make_pair(10u, 0u));
    EXPECT_EQ(utc_hour_and_weekday(*parse_rfc3339("2026-03-08T23:59:59+00:00")), std::make_pair(23u, 6u));
    EXPECT_EQ(utc_hour_and_weekday(*parse_rfc3339("2026-03-09T00:30:00+02:00")), std::make_pair(22u, 6u));
}

// A damaged row must not rank backwards or by nothing: a negative weight puts the tracks the
// user dislikes first, an infinite one or a sum past the largest double makes every score
// NaN; every weight 0 (stored by a training that learned nothing) scores every track 0. Such
// a row is as unusable as one that does not parse.
TEST_F(PredictorTest, StoredWeightsNoScoringRunCanUseGiveDefaults) {
    counters("/liked", 5, 5, 0, 5);
    counters("/disliked", 5, 0, 5, 1);
    const std::string six = R"("weekday":1,"sequence":1,"completion":1,"frequency":1,"rating":)";
    for (const std::string& bad : {R"({"time":1,)" + six + "-2.5}",
                                  R"({"time":1e999,)" + six + "1}",
                                  R"({"time":-1e999,)" + six + "1}",
                                  R"({"time":1e308,)" + six + R"(1,"similarity":1e308})",
                                  std::string(R"({"time":0,"weekday":0,"sequence":0,"completion":0,"frequency":0,)"
                                              R"("rating":0,"similarity":0,"volume_engagement":0})")}) {
        stats::save_model_weights(*db, "scoring_weights_v1", bad, 5, 0.5);
        auto p = make();
        EXPECT_EQ(p.current_weights(), ScoringWeights{}) << bad;
        const auto ranked = predict_top_tracks(p, 10, std::nullopt, clock);
        ASSERT_EQ(ranked.size(), 2u) << bad;
        EXPECT_EQ(ranked[0].path, "/liked") << bad;
        for (const auto& t : ranked) EXPECT_TRUE(t.score >= 0.0 && t.score <= 1.0) << bad << " " << t.score;
    }
    // A weight at 0 is a trained answer (its factor was flat), not damage.
    stats::save_model_weights(*db, "scoring_weights_v1", R"({"time":0,)" + six + "0}", 5, 0.5);
    EXPECT_EQ(make().current_weights().rating, 0.0);
}

TEST_F(PredictorTest, EmptyHistoryAndZeroLimitGiveEmptyLists) {
    auto p = make();
    EXPECT_TRUE(predict_top_tracks(p, 10, std::nullopt, clock).empty());
    counters("/a", 3, 2, 0);
    EXPECT_TRUE(predict_top_tracks(p, 0, std::nullopt, clock).empty());
}

TEST_F(PredictorTest, FactorsScoreAndSequenceFromTransitions) {
    for (const char* t : {"/a", "/b", "/c", "/d"}) counters(t, 4, 2, 1);
    counters("/fav", 2, 2, 0, 5);
    exec(*db, "INSERT INTO track_transitions (from_path, to_path, count, last_seen) VALUES ('/a','/b',3,'x'), ('/a','/c',1,'x')");
    stats::test::add_play(*db, "/a", "2026-03-02T10:00:00+00:00");
    auto p = make();
    const auto ranked = predict_top_tracks(p, 10, "/a", clock);
    ASSERT_EQ(ranked.size(), 5u);
    std::map<std::string, ScoredTrack> by_path;
    for (const auto& t : ranked) by_path[t.path] = t;
    EXPECT_DOUBLE_EQ(by_path["/b"].factors.sequence_score, 0.75);
    EXPECT_DOUBLE_EQ(by_path["/c"].factors.sequence_score, 0.25);
    EXPECT_DOUBLE_EQ(by_path["/d"].factors.sequence_score, 0.0);
    EXPECT_EQ(by_path["/fav"].reason, PredictionReason::Favorite);
    const auto& f = by_path["/d"].factors;
    EXPECT_DOUBLE_EQ(f.time_score, 0.6);  // one play at the present hour, none beside it
    EXPECT_DOUBLE_EQ(f.weekday_score, 1.0);
    EXPECT_DOUBLE_EQ(f.completion_score, 0.5);
    EXPECT_DOUBLE_EQ(f.volume_engagement_score, 0.5);
    const ScoringWeights w;
    const double sum = 1.5 + 1.0 + 2.0 + 1.5 + 1.0 + 2.5 + 1.8 + 0.7;
    const double expected = (0.6 * w.time + 1.0 * w.weekday + 0.5 * w.completion + f.frequency_score * w.frequency +
                             0.5 * w.volume_engagement) / sum;
    EXPECT_NEAR(by_path["/d"].score, expected, 1e-12);
    for (std::size_t i = 1; i < ranked.size(); ++i) EXPECT_GE(ranked[i - 1].score, ranked[i].score);
}

TEST_F(PredictorTest, TransitionsAreCachedFor300SecondsAndFallBackToHistory) {
    for (const char* t : {"/a", "/b", "/c"}) counters(t, 3, 2, 0);
    // No transitions table rows: the history decides (oldest /a, then /b, then /c).
    stats::test::add_play(*db, "/a", "2026-03-01T10:00:00+00:00");
    stats::test::add_play(*db, "/b", "2026-03-01T10:05:00+00:00");
    stats::test::add_play(*db, "/c", "2026-03-01T10:10:00+00:00");
    auto p = make();
    auto seq = [&](const ScoringClock& c, const std::string& path) {
        for (const auto& t : predict_top_tracks(p, 10, "/a", c))
            if (t.path == path) return t.factors.sequence_score;
        return -1.0;
    };
    EXPECT_DOUBLE_EQ(seq(clock, "/b"), 1.0);
    exec(*db, "INSERT INTO track_transitions (from_path, to_path, count, last_seen) VALUES ('/a','/c',1,'x')");
    auto later = clock;
    later.mono += std::chrono::seconds(299);
    EXPECT_DOUBLE_EQ(seq(later, "/b"), 1.0);
    later.mono += std::chrono::seconds(1);
    EXPECT_DOUBLE_EQ(seq(later, "/b"), 0.0);
    EXPECT_DOUBLE_EQ(seq(later, "/c"), 1.0);
}

TEST_F(PredictorTest, UnplayedTracksNeedAFeatureVectorAndAnIntactStore) {
    counters("/played", 3, 3, 0);
    counters("/fresh", 0, 0, 0);
    counters("/novector", 0, 0, 0);
    features->write([](FeatureStore& s) {
        s.assign({{"/fresh", std::vector<float>(31, 1.0f)}, {"/played", std::vector<float>(31, 1.0f)}});
    });
    auto p = make();
    auto paths = [&] {
        std::set<std::string> out;
        for (const auto& t : predict_top_tracks(p, 10, std::nullopt, clock)) out.insert(t.path);
        return out;
    };
    EXPECT_EQ(paths(), (std::set<std::string>{"/played", "/fresh"}));
    EXPECT_THROW(features->write([](FeatureStore&) -> int { throw std::runtime_error("crash"); }), std::runtime_error);
    EXPECT_EQ(paths(), (std::set<std::string>{"/played"}));
}

// Another program may have stored its own scale in the rating column (ten stars, a byte):
// such a track is rated at most five stars here, so its score stays within 0..1 and equals
// that of a twin rated five.
TEST_F(PredictorTest, ARatingStoredAboveFiveStarsCountsAsFive) {
    for (const int stored : {10, 255}) {
        SCOPED_TRACE(stored);
        exec(*db, "DELETE FROM track_stats");
        counters("/five", 4, 3, 0, 5);
        counters("/foreign", 4, 3, 0, stored);
        auto p = make();
        auto by_path = scored_by_path(p);
        ASSERT_EQ(by_path.size(), 2u);
        EXPECT_EQ(by_path["/foreign"].factors.rating_score, 1.0);
        EXPECT_LE(by_path["/foreign"].score, 1.0);
        EXPECT_DOUBLE_EQ(by_path["/foreign"].score, by_path["/five"].score);
        EXPECT_EQ(by_path["/foreign"].reason, PredictionReason::Favorite);
    }
}

// A rating an upgrade or an import left NULL, or one below the scale, is no rating: the
// track scores as its unrated twin, and the others are ranked as ever. One such row made
// the whole ranking fail ("Für Dich" and the console's evaluation empty with an error).
TEST_F(PredictorTest, ARatingStoredAsNullOrBelowTheScaleCountsAsUnrated) {
    for (const std::string stored : {"NULL", "-3"}) {
        SCOPED_TRACE(stored);
        exec(*db, "DELETE FROM track_stats");
        counters("/unrated", 4, 3, 0, 0);
        counters("/rated", 4, 3, 0, 5);
        counters("/odd", 4, 3, 0, 0);
        exec(*db, "UPDATE track_stats SET rating = " + stored + " WHERE path = '/odd'");
        auto p = make();
        auto by_path = scored_by_path(p);
        ASSERT_EQ(by_path.size(), 3u);
        EXPECT_EQ(by_path["/odd"].factors.rating_score, 0.0);
        EXPECT_DOUBLE_EQ(by_path["/odd"].score, by_path["/unrated"].score);
        EXPECT_EQ(by_path["/rated"].factors.rating_score, 1.0);
    }
}

// A listening time a damaged store holds as infinite or below none is none: read as it
// stood, one such row took the share of listening time from every other track's frequency
// (or scored itself below zero), and its own score was not a number.
TEST_F(PredictorTest, AListeningTimeThatIsInfiniteOrNegativeCountsAsNone) {
    for (const std::string stored : {"1e999", "-1e999", "-500"}) {
        SCOPED_TRACE(stored);
        exec(*db, "DELETE FROM track_stats");
        counters("/a", 4, 3, 0);
        counters("/odd", 4, 3, 0);
        exec(*db, "UPDATE track_stats SET total_play_time = " + stored + " WHERE path = '/odd'");
        auto p = make();
        auto by_path = scored_by_path(p);
        ASSERT_EQ(by_path.size(), 2u);
        EXPECT_EQ(by_path["/a"].factors.frequency_score, 1.0);
        EXPECT_EQ(by_path["/odd"].factors.frequency_score, 0.5);
        EXPECT_TRUE(std::isfinite(by_path["/odd"].score));
    }
}

// A track the user skipped every time it came up is the most played of the history, but it
// is not called one of the user's favourites; one played through as often is.
TEST_F(PredictorTest, ATrackAlwaysSkippedIsNoFavourite) {
    counters(song("/skipped"), 12, 0, 12);
    counters(song("/kept"), 12, 12, 0);
    counters(song("/other"), 1, 1, 0);
    auto p = make();
    std::map<std::string, std::string> reasons;
    for (const auto& r : for_you_recommendations(p, 24, clock)) reasons[r.path] = r.reason;
    ASSERT_EQ(reasons.size(), 3u);
    EXPECT_EQ(reasons[song("/kept")], "Einer deiner Favoriten");
    EXPECT_NE(reasons[song("/skipped")], "Einer deiner Favoriten");
}

// A song played through again and again, then given one star: its card must not call it
// one of the user's favourites, while an unrated one played as often still is.
TEST_F(PredictorTest, ATrackRatedLowIsNoFavouriteHoweverOftenPlayed) {
    counters(song("/tired"), 40, 40, 0, 1);
    counters(song("/loved"), 40, 40, 0);
    counters(song("/other"), 1, 1, 0);
    auto p = make();
    std::map<std::string, std::string> reasons;
    for (const auto& r : for_you_recommendations(p, 24, clock)) reasons[r.path] = r.reason;
    ASSERT_EQ(reasons.size(), 3u);
    EXPECT_EQ(reasons[song("/loved")], "Einer deiner Favoriten");
    EXPECT_NE(reasons[song("/tired")], "Einer deiner Favoriten");
}

// The reference tracks stand for the songs the user loves ("Klingt wie Songs, die du
// liebst"): one heard to the end every time and then given one or two stars is none of them,
// and its stars must not lift it above the unrated; three stars still count.
TEST(ReferenceTracksTest, LeaveOutTracksRatedLow) {
    const auto row = [](std::string path, std::uint32_t plays, std::uint32_t completes, std::uint8_t rating) {
        stats::TrackStatsRow r;
        r.path = std::move(path);
        r.play_count = plays;
        r.complete_count = completes;
        r.rating = rating;
        return r;
    };
    const std::vector<stats::TrackStatsRow> rows{row("/hated", 10, 10, 1), row("/meh", 10, 10, 2),
                                                 row("/middling", 10, 5, 3), row("/plain", 10, 10, 0),
                                                 row("/never", 0, 0, 5)};
    EXPECT_EQ(reference_tracks(rows), (std::vector<std::string>{"/middling", "/plain"}));
}

TEST_F(PredictorTest, AllWeightsZeroKeepPlayCountOrder) {
    counters("/few", 3, 0, 3);
    counters("/many", 9, 9, 0, 5);
    auto p = make();
    p.set_scoring_weights({0, 0, 0, 0, 0, 0, 0, 0});
    const auto ranked = predict_top_tracks(p, 10, std::nullopt, clock);
    ASSERT_EQ(ranked.size(), 2u);
    EXPECT_EQ(ranked[0].path, "/many");
    EXPECT_EQ(ranked[0].score, 0.0);
    EXPECT_EQ(ranked[0].reason, PredictionReason::Favorite);
}

TEST(PersonaTest, Rules) {
    auto hours = [](std::initializer_list<std::pair<int, std::uint32_t>> set) {
        stats::HourCounts h{};
        for (auto [i, n] : set) h[i] = n;
        return h;
    };
    const stats::WeekdayCounts weekdays{4, 4, 4, 4, 4, 0, 0}, weekend{0, 0, 0, 0, 0, 10, 10};
    EXPECT_EQ(listener_persona(hours({{8, 19}}), weekdays), ListenerPersona::Unknown);
    EXPECT_EQ(listener_persona(hours({{8, 20}}), weekdays), ListenerPersona::EarlyBird);
    EXPECT_EQ(listener_persona(hours({{8, 20}}), weekend), ListenerPersona::WeekendWarrior);
    stats::HourCounts even;
    even.fill(1);
    EXPECT_EQ(listener_persona(even, {3, 3, 3, 3, 3, 3, 3}), ListenerPersona::AllDayListener);
    EXPECT_EQ(listener_persona(hours({{8, 10}, {14, 10}}), weekdays), ListenerPersona::EarlyBird);
    EXPECT_EQ(listener_persona(hours({{14, 20}}), weekdays), ListenerPersona::WorkdayListener);
    EXPECT_EQ(listener_persona(hours({{23, 20}}), weekdays), ListenerPersona::NightOwl);
}

TEST_F(PredictorTest, PredictionStatsOfAnEmptyStoreAndTheHitRate) {
    auto p = make();
    EXPECT_EQ(dump(json(predictor_stats(p))),
              R"({"confidence":0.0,"patterns_learned":0,"peak_hour":23,"peak_weekday":6,"avg_session_length":0.0,)"
              R"("persona":"Unknown","recommendation_hit_rate":0.0})");
    exec(*db, "INSERT INTO recommendation_events (path, reason, shown_at, played_to_completion) VALUES "
              "('/a','r','1',1), ('/b','r','2',1), ('/c','r','3',1), ('/d','r','4',0)");
    counters("/a", 10, 5, 0);
    for (int i = 0; i < 10; ++i) stats::test::add_play(*db, "/a", "2026-03-0" + std::to_string(2 + i % 3) + "T08:00:00+00:00", 150);
    const auto s = predictor_stats(p);
    EXPECT_DOUBLE_EQ(s.recommendation_hit_rate, 75.0);
    EXPECT_DOUBLE_EQ(s.confidence, 75.0);
    EXPECT_EQ(s.peak_hour, 8);
    EXPECT_EQ(s.patterns_learned, 4u);  // one hour, three days
    // A missing table counts as no hit rate, silently.
    exec(*db, "DROP TABLE recommendation_events");
    EXPECT_DOUBLE_EQ(predictor_stats(p).recommendation_hit_rate, 0.0);
}

TEST_F(PredictorTest, DampingReordersOnlyWhenSomethingWasShown) {
    EXPECT_EQ(shown_damping(0), 0.35);
    EXPECT_EQ(shown_damping(-2), 0.35);
    EXPECT_EQ(shown_damping(1), 0.5);
    EXPECT_EQ(shown_damping(3), 0.75);
    EXPECT_EQ(shown_damping(5), 0.8999999761581421);
    EXPECT_EQ(shown_damping(7), 1.0);
    counters(song("/top"), 4, 4, 0, 1);
    counters(song("/low"), 3, 3, 0);
    auto p = make();
    auto before = for_you_recommendations(p, 24, clock);
    ASSERT_EQ(before.size(), 2u);
    EXPECT_EQ(before[0].path, song("/top"));
    // rated 1 and played 4 times: most played here, but no favourite
    EXPECT_EQ(before[0].reason, "Du hörst diesen Song meist zu Ende");
    EXPECT_EQ(before[0].rating, 1);
    EXPECT_EQ(before[1].rating, std::nullopt);
    EXPECT_EQ(before[0].plays, 4u);
    EXPECT_EQ(before[1].reason, "Du hörst diesen Song meist zu Ende");
    ASSERT_LT(before[0].score * 0.35, before[1].score);
    exec(*db, "INSERT INTO recommendation_impressions (rec_uuid, track_path, source, shown_at) VALUES "
              "('u', " + sqlite::quote_literal(song("/top")) + ", 'card', '2026-03-02T09:00:00+00:00')");
    auto after = for_you_recommendations(p, 24, clock);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].path, song("/low"));
    EXPECT_DOUBLE_EQ(after[1].score, before[0].score * 0.35);
    // The ignore list is filtered out, and the limit is kept.
    exec(*db, "INSERT INTO recommendation_ignores (path, ignore_until, created_at) VALUES "
              "(" + sqlite::quote_literal(song("/low")) + ", '2027-01-01T00:00:00+00:00', 'x')");
    auto ignored = for_you_recommendations(p, 24, clock);
    ASSERT_EQ(ignored.size(), 1u);
    EXPECT_EQ(ignored[0].path, song("/top"));
    EXPECT_TRUE(for_you_recommendations(p, 0, clock).empty());
}

TEST_F(PredictorTest, SmartMixMeanScoreAndTimeText) {
    auto track = [](double s) {
        ScoredTrack t;
        t.score = s;
        return t;
    };
    const auto mix = make_mix_result({track(0.9), track(0.6), track(0.3)}, *parse_rfc3339("2026-03-02T10:15:00.5Z"));
    EXPECT_NEAR(mix.confidence, 0.6, 1e-12);
    EXPECT_EQ(mix.generated_at, "2026-03-02T10:15:00.500+00:00");
    EXPECT_EQ(mix.name, "Smart Mix");
    EXPECT_EQ(make_mix_result({}).confidence, 0.0);
    counters(song("/a"), 3, 3, 0);
    counters(song("/b"), 4, 3, 0);
    auto p = make();
    EXPECT_TRUE(generate_smart_mix(p, 0, clock).tracks.empty());
    const auto two = generate_smart_mix(p, 5, clock);
    ASSERT_EQ(two.tracks.size(), 2u);
    EXPECT_DOUBLE_EQ(two.confidence, (two.tracks[0].score + two.tracks[1].score) / 2);
    // A size whose six-fold wraps still asks for everything.
    EXPECT_EQ(generate_smart_mix(p, SIZE_MAX, clock).tracks.size(), 2u);
}

TEST_F(PredictorTest, SmartMixLeavesOutTheTracksTheUserHid) {
    counters(song("/best"), 9, 9, 0, 5);
    counters(song("/next"), 6, 6, 0);
    counters(song("/last"), 3, 1, 2);
    auto p = make();
    const auto paths = [](const MixResult& m) {
        std::vector<std::string> out;
        for (const auto& t : m.tracks) out.push_back(t.path);
        return out;
    };
    ASSERT_EQ(paths(generate_smart_mix(p, 2, clock)), (std::vector<std::string>{song("/best"), song("/next")}));

    // Hidden until after the clock's time; an ignore that has run out hides nothing.
    exec(*db, "INSERT INTO recommendation_ignores (path, ignore_until, created_at) VALUES "
              "(" + sqlite::quote_literal(song("/best")) + ", '2026-03-09T10:15:00+00:00', 'x'), (" +
                  sqlite::quote_literal(song("/next")) + ", '2026-03-02T10:14:59+00:00', 'x')");
    const auto mix = generate_smart_mix(p, 2, clock);
    EXPECT_EQ(paths(mix), (std::vector<std::string>{song("/next"), song("/last")}));
    EXPECT_DOUBLE_EQ(mix.confidence, (mix.tracks[0].score + mix.tracks[1].score) / 2);
    EXPECT_EQ(paths(generate_smart_mix(p, 1, clock)), std::vector<std::string>{song("/next")});

    // An ignore list that cannot be read hides nothing and fails nothing.
    exec(*db, "DROP TABLE recommendation_ignores");
    EXPECT_EQ(paths(generate_smart_mix(p, 1, clock)), std::vector<std::string>{song("/best")});
}

// The same song under two paths (a copy in another folder, a second rip) ranks twice, close
// together: the mix would play it twice, and hiding one copy left the other in every list.
TEST_F(PredictorTest, ListsOfferOneCopyOfASongAndHideTheCopiesOfAHiddenOne) {
    const auto named = [&](const std::string& path, int plays, const char* artist, const char* title) {
        add_track(*db, path, plays, 0, ", complete_count, total_play_time, artist, title",
                  ", " + std::to_string(plays) + ", " + std::to_string(plays * 100) + ", '" + artist + "', '" + title + "'");
    };
    named(song("/a/song.flac"), 9, "Björk", "Jóga");
    named(song("/b/song.mp3"), 8, "BJÖRK", "JÓGA");
    named(song("/c/other.flac"), 7, "Björk", "Hyperballad");
    named(song("/d/untitled.flac"), 6, "", "Jóga");
    named(song("/e/untitled.flac"), 5, "", "Jóga");
    auto p = make();
    const auto paths = [](const auto& list) {
        std::vector<std::string> out;
        for (const auto& t : list) out.push_back(t.path);
        return out;
    };
    // Rows without an artist are never taken for each other's copy.
    const std::vector<std::string> one_each{song("/a/song.flac"), song("/c/other.flac"), song("/d/untitled.flac"), song("/e/untitled.flac")};
    EXPECT_EQ(paths(generate_smart_mix(p, 25, clock).tracks), one_each);
    EXPECT_EQ(paths(generate_smart_mix(p, 2, clock).tracks), (std::vector<std::string>{song("/a/song.flac"), song("/c/other.flac")}));
    EXPECT_EQ(paths(for_you_recommendations(p, 24, clock)), one_each);

    // Hiding the copy ranked second hides the song.
    exec(*db, "INSERT INTO recommendation_ignores (path, ignore_until, created_at) VALUES "
              "(" + sqlite::quote_literal(song("/b/song.mp3")) + ", '2026-03-09T10:15:00+00:00', 'x')");
    const std::vector<std::string> without{song("/c/other.flac"), song("/d/untitled.flac"), song("/e/untitled.flac")};
    EXPECT_EQ(paths(generate_smart_mix(p, 25, clock).tracks), without);
    EXPECT_EQ(paths(for_you_recommendations(p, 24, clock)), without);
}

// Rows an earlier build wrote keep a name as the file's tag spelt it, decomposed where the
// file came from a Mac; a copy of the song recorded since is named composed. One song still.
TEST_F(PredictorTest, CopiesWhoseNamesDifferOnlyInUnicodeFormAreOneSong) {
    const auto named = [&](const std::string& path, int plays, const std::string& artist, const std::string& title) {
        add_track(*db, path, plays, 0, ", complete_count, total_play_time, artist, title",
                  ", " + std::to_string(plays) + ", " + std::to_string(plays * 100) + ", " +
                      sqlite::quote_literal(artist) + ", " + sqlite::quote_literal(title));
    };
    named(song("/mac/joga.flac"), 9, "Bjo\u0308rk", "Jo\u0301ga");
    named(song("/copy/joga.flac"), 8, "Bj\u00f6rk", "J\u00f3ga");
    named(song("/mac/hyper.flac"), 7, "Bjo\u0308rk", "Hyperballad");
    auto p = make();
    const auto paths = [](const auto& list) {
        std::vector<std::string> out;
        for (const auto& t : list) out.push_back(t.path);
        return out;
    };
    const std::vector<std::string> one_each{song("/mac/joga.flac"), song("/mac/hyper.flac")};
    EXPECT_EQ(paths(generate_smart_mix(p, 25, clock).tracks), one_each);
    EXPECT_EQ(paths(for_you_recommendations(p, 24, clock)), one_each);
}

// An artist's "Intro" (or "Interlude", "Outro") of each album shares its artist and title with
// the others' and is still another song: taken for copies, all but one were left out of every
// list, and hiding one hid them all. Rows of one song with lengths within 2 s stay copies.
TEST_F(PredictorTest, TracksOfOneTitleButAnotherLengthAreDifferentSongs) {
    const auto named = [&](const std::string& path, int plays, const char* title, double length) {
        add_track(*db, path, plays, 0, ", complete_count, total_play_time, artist, title, duration",
                  fmt::format(", {}, {}, 'MC', '{}', {}", plays, plays * 100, title, length));
    };
    named(song("/first/intro.flac"), 9, "Intro", 65.0);
    named(song("/second/intro.flac"), 8, "Intro", 151.0);
    named(song("/best-of/intro.flac"), 7, "INTRO", 66.5);  // the first album's, once more
    named(song("/first/song.flac"), 6, "Song", 200.0);
    auto p = make();
    const auto paths = [](const auto& list) {
        std::vector<std::string> out;
        for (const auto& t : list) out.push_back(t.path);
        return out;
    };
    const std::vector<std::string> all{song("/first/intro.flac"), song("/second/intro.flac"), song("/first/song.flac")};
    EXPECT_EQ(paths(for_you_recommendations(p, 24, clock)), all);
    EXPECT_EQ(paths(generate_smart_mix(p, 25, clock).tracks), all);

    // Hiding the second album's hides it alone; hiding the first album's hides its copy too.
    exec(*db, "INSERT INTO recommendation_ignores (path, ignore_until, created_at) VALUES "
              "(" + sqlite::quote_literal(song("/second/intro.flac")) + ", '2026-03-09T10:15:00+00:00', 'x')");
    EXPECT_EQ(paths(for_you_recommendations(p, 24, clock)),
              (std::vector<std::string>{song("/first/intro.flac"), song("/first/song.flac")}));
    exec(*db, "UPDATE recommendation_ignores SET path = " + sqlite::quote_literal(song("/first/intro.flac")));
    EXPECT_EQ(paths(for_you_recommendations(p, 24, clock)),
              (std::vector<std::string>{song("/second/intro.flac"), song("/first/song.flac")}));
}

// The history of a deleted file stays in the statistics: the mix played it first and failed,
// and Für Dich offered it. So did a track on a disk that is away (its history kept for its
// return). A copy of it elsewhere, and a track of another device, still count.
TEST_F(PredictorTest, ListsOfferNoTrackWhoseFileWasDeleted) {
    const auto named = [&](const std::string& path, int plays, const char* title) {
        add_track(*db, path, plays, 0, ", complete_count, total_play_time, artist, title",
                  fmt::format(", {}, {}, 'A', '{}'", plays, plays * 100, title));
    };
    const auto deleted = song("/deleted.flac");
    named(deleted, 9, "Song");
    named(song("/copy/deleted.flac"), 8, "Song");
    named(song("/kept.flac"), 7, "Kept");
    named("peer://phone/42", 6, "Remote");
    std::filesystem::remove(deleted);
    // A disk mounted on a folder of the user's: while it is away the folder stands empty.
    const auto disk = dir / "disk";
    std::filesystem::create_directories(disk);
    platform::note_possible_mount_point(disk.string());
    named((disk / "away.flac").string(), 10, "Away");
    auto p = make();
    const auto paths = [](const auto& list) {
        std::vector<std::string> out;
        for (const auto& t : list) out.push_back(t.path);
        return out;
    };
    const std::vector<std::string> there{song("/copy/deleted.flac"), song("/kept.flac"), "peer://phone/42"};
    EXPECT_EQ(paths(generate_smart_mix(p, 25, clock).tracks), there);
    EXPECT_EQ(paths(generate_smart_mix(p, 1, clock).tracks), std::vector<std::string>{there[0]});
    EXPECT_EQ(paths(for_you_recommendations(p, 24, clock)), there);
}

TEST_F(PredictorTest, CommandsThroughTheDispatch) {
    mavelin::test::TestApp app;
    auto p = std::make_shared<MusicPredictor>(db, features);
    app.state().manage(db);
    app.state().manage(features);
    app.state().manage(p);
    p->set_scoring_weights({0, 0, 0, 0, 0, 0, 0, 0});
    auto reset = mavelin::test::invoke(app, "reset_scoring_weights");
    ASSERT_TRUE(reset.ok) << reset.text;
    EXPECT_EQ(reset.text, dump(json(ScoringWeights{})));
    const auto row = stats::load_model_weights(*db, "scoring_weights_v1");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->weights, reset.text);
    EXPECT_EQ(row->samples, 0);
    EXPECT_EQ(row->accuracy, std::nullopt);
    EXPECT_EQ(mavelin::test::invoke(app, "get_scoring_weights").text, reset.text);
    EXPECT_FALSE(mavelin::test::invoke(app, "get_recommendations", json::object()).ok);
    EXPECT_EQ(mavelin::test::invoke(app, "get_recommendations", json{{"mode", "anything"}}).text, "[]");
    const auto mix = mavelin::test::invoke(app, "generate_smart_playlist", json{{"size", 3}});
    ASSERT_TRUE(mix.ok) << mix.text;
    EXPECT_TRUE(mix.value()["generated_at"].get<std::string>().ends_with("+00:00"));
    EXPECT_FALSE(mavelin::test::invoke(app, "generate_smart_playlist", json{{"size", -1}}).ok);
}

}  // namespace
}  // namespace mavelin::ml
