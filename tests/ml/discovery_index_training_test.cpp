#include <atomic>
#include <cmath>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/path_policy.hpp"

#include "ml/discovery.hpp"
#include "ml/training.hpp"
#include "ml/vector_index.hpp"
#include "stats/analysis_tables.hpp"
#include "stats/recommendation_tables.hpp"
#include "stats/stand_in_build.hpp"
#include "stats/stats_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

namespace mavelin::ml {
namespace {

using mavelin::test::TempDir;
using stats::test::add_track;
using stats::test::exec;

std::string list(std::size_t n, double v) {
    std::string s = "[";
    for (std::size_t i = 0; i < n; ++i) s += (i ? "," : "") + fmt::format("{}", v + 0.01 * static_cast<double>(i));
    return s + "]";
}

void feature_row(stats::StatsDatabase& db, const std::string& path, double bpm, std::size_t chroma = 12,
                 double mfcc = 1.0) {
    exec(db, fmt::format("INSERT OR REPLACE INTO track_features (path, version, extracted_at, duration_analyzed, bpm, "
                         "rms, zcr, centroid, rolloff, flatness, chroma, mfcc) VALUES ('{}', 1, 'now', 60, {}, 0.2, "
                         "0.05, 2500, 5000, 0.1, '{}', '{}')",
                         path, bpm, list(chroma, 0.3), list(13, mfcc)));
}

struct Fixture : ::testing::Test {
    TempDir dir;
    std::shared_ptr<stats::StatsDatabase> db = stats::test::open_store(dir);
    std::shared_ptr<SharedFeatureStore> features = std::make_shared<SharedFeatureStore>();
    MusicPredictor predictor{db, features};
    void vectors(std::vector<std::pair<std::string, float>> rows) {
        std::vector<std::pair<std::string, std::vector<float>>> in;
        for (auto& [p, x] : rows) {
            std::vector<float> v(31, 0.0f);
            v[0] = 1.0f;
            v[1] = x;
            v[2] = 1.0f - x;
            in.emplace_back(p, v);
        }
        features->write([&](FeatureStore& s) { s.assign(std::move(in)); });
    }
    // The path of a file in the test's music folder, created empty: the lists offer only
    // tracks whose file is there.
    std::string song(std::string_view name) {
        const auto p = dir / ("music" + std::string(name));
        std::filesystem::create_directories(p.parent_path());
        if (!std::filesystem::exists(p)) mavelin::test::write_file(p, "");
        return p.string();
    }
};

TEST_F(Fixture, SimilarTracksAreScoredBySimilarity) {
    EXPECT_TRUE(similar_tracks(predictor, song("/a"), 5).empty());
    vectors({{song("/a"), 0.0f}, {song("/b"), 0.1f}, {song("/c"), 0.9f}});
    for (const auto& p : {song("/a"), song("/b"), song("/c")}) feature_row(*db, p, 120);
    add_track(*db, song("/b"), 1, 0, ", title", ", 'Bee'");
    const auto out = similar_tracks(predictor, song("/a"), 5);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].path, song("/b"));
    EXPECT_EQ(out[0].title, "Bee");
    EXPECT_EQ(out[0].reason, PredictionReason::SimilarSound);
    EXPECT_EQ(out[0].factors.similarity_score, out[0].score);
    EXPECT_EQ(out[0].factors.volume_engagement_score, 0.5);
    EXPECT_EQ(out[0].factors.rating_score, 0.0);
    EXPECT_TRUE(similar_tracks(predictor, song("/unknown"), 5).empty());

    mavelin::test::TestApp app;
    app.state().manage(std::shared_ptr<MusicPredictor>(&predictor, [](auto*) {}));
    EXPECT_EQ(mavelin::test::invoke(app, "find_similar_tracks", json{{"path", song("/a")}, {"limit", 0}}).value().size(), 1u);
    EXPECT_EQ(mavelin::test::invoke(app, "find_similar_tracks", json{{"path", song("/a")}, {"limit", 500}}).value().size(), 2u);
}

// A song kept twice (a second rip, a backup folder) sounds exactly like itself: its copy led
// the track's own similar tracks at 100 %, and another song's two copies took two places. An
// artist's "Intro" of another length is another song, and untagged tracks are no one's copies.
TEST_F(Fixture, SimilarTracksOfferNeitherTheTracksOwnCopyNorAnySongTwice) {
    const std::vector<std::pair<std::string, float>> rows{
        {song("/seed"), 0.0f},      {song("/backup/seed"), 0.0f}, {song("/other"), 0.05f},
        {song("/rip2/other"), 0.06f}, {song("/intro"), 0.07f},     {song("/album2/intro"), 0.08f},
        {song("/untagged"), 0.09f}, {song("/untagged2"), 0.1f}};
    vectors(rows);
    for (const auto& [path, x] : rows) feature_row(*db, path, 120);
    const auto named = [&](const std::string& path, const char* artist, const char* title, double length) {
        add_track(*db, path, 1, 0, ", artist, title, duration", fmt::format(", '{}', '{}', {}", artist, title, length));
    };
    named(song("/seed"), "Air", "Talisman", 256);
    named(song("/backup/seed"), "AIR", "TALISMAN", 0);
    named(song("/other"), "Air", "Kelly Watch the Stars", 225);
    named(song("/rip2/other"), "Air", "Kelly Watch the Stars", 226);
    named(song("/intro"), "Air", "Intro", 60);
    named(song("/album2/intro"), "Air", "Intro", 95);
    add_track(*db, song("/untagged"));
    add_track(*db, song("/untagged2"));
    std::vector<std::string> got;
    for (const auto& t : similar_tracks(predictor, song("/seed"), 10)) got.push_back(t.path);
    EXPECT_EQ(got, (std::vector<std::string>{song("/other"), song("/intro"), song("/album2/intro"), song("/untagged"),
                                             song("/untagged2")}));
}

// The list is asked for a number of tracks: a deleted file, an unanalysed one and a second
// copy of a song give their places to the next tracks instead of shortening the list.
TEST_F(Fixture, SimilarTracksKeepTheirLengthPastLeftOutTracks) {
    const std::vector<std::pair<std::string, float>> rows{
        {song("/seed"), 0.0f},  {song("/deleted"), 0.01f}, {song("/unanalysed"), 0.02f}, {song("/song"), 0.03f},
        {song("/copy"), 0.04f}, {song("/next"), 0.05f},    {song("/last"), 0.06f}};
    vectors(rows);
    for (const auto& [path, x] : rows)
        if (path != song("/unanalysed")) feature_row(*db, path, 120);
    for (const auto* p : {"/song", "/copy"}) add_track(*db, song(p), 1, 0, ", artist, title", ", 'Air', 'Talisman'");
    std::filesystem::remove(song("/deleted"));
    const auto paths = [&](std::size_t n) {
        std::vector<std::string> got;
        for (const auto& t : similar_tracks(predictor, rows[0].first, n)) got.push_back(t.path);
        return got;
    };
    EXPECT_EQ(paths(1), std::vector<std::string>{song("/song")});
    EXPECT_EQ(paths(2), (std::vector<std::string>{song("/song"), song("/next")}));
    EXPECT_EQ(paths(10), (std::vector<std::string>{song("/song"), song("/next"), song("/last")}));
}

// "Ähnliche Tracks" is one of the recommendation lists: a track the user hid, and another
// copy of it, stay out there as in the station and the discovery list, and the list keeps
// its length. The seed's own list is answered even when the seed is hidden itself.
TEST_F(Fixture, SimilarTracksLeaveOutHiddenTracksAndTheirCopies) {
    const std::vector<std::pair<std::string, float>> rows{{song("/seed"), 0.0f},        {song("/hidden"), 0.01f},
                                                          {song("/hidden-copy"), 0.02f}, {song("/intro"), 0.03f},
                                                          {song("/next"), 0.04f},       {song("/last"), 0.05f}};
    vectors(rows);
    const auto named = [&](const char* path, const char* title, int seconds) {
        add_track(*db, song(path), 1, 0, ", artist, title, duration", fmt::format(", 'Band', '{}', {}", title, seconds));
    };
    for (const auto& [path, x] : rows) feature_row(*db, path, 120);
    named("/hidden", "Song", 200);
    named("/hidden-copy", "song", 201);
    named("/intro", "Song", 95);  // the same name, another length: another song
    const auto now = now_utc();
    ignore_track_for_days(*db, song("/hidden"), 30, now);
    ignore_track_for_days(*db, song("/seed"), 30, now);
    mavelin::test::TestApp app;
    app.state().manage(std::shared_ptr<MusicPredictor>(&predictor, [](auto*) {}));
    const auto paths = [&](int limit) {
        const auto r = mavelin::test::invoke(app, "find_similar_tracks", json{{"path", song("/seed")}, {"limit", limit}});
        EXPECT_TRUE(r.ok) << r.text;
        std::vector<std::string> out;
        for (const auto& t : json::parse(r.text)) out.push_back(t.at("path").get<std::string>());
        return out;
    };
    EXPECT_EQ(paths(2), (std::vector<std::string>{song("/intro"), song("/next")}));
    EXPECT_EQ(paths(20), (std::vector<std::string>{song("/intro"), song("/next"), song("/last")}));
    // Once the ignore is undone the track is similar again.
    ignore_track_for_days(*db, song("/hidden"), 0, now);
    EXPECT_EQ(paths(1), std::vector<std::string>{song("/hidden")});
}

TEST(JitterTest, StaysWithinEightPercentAndFollowsTheSeed) {
    for (std::uint64_t seed : {0ull, 1ull, 1767225600000ull})
        for (const char* p : {"", "/a", "/music/ü.flac"}) {
            const float f = discovery_jitter(seed, p);
            EXPECT_GE(f, 0.92f);
            EXPECT_LE(f, 1.08f);
        }
    EXPECT_NE(discovery_jitter(1, "/a"), discovery_jitter(2, "/a"));
    EXPECT_EQ(discovery_jitter(7, "/a"), discovery_jitter(7, "/a"));
}

TEST_F(Fixture, DiscoveryLeavesOutSeedsIgnoredAndOftenPlayedTracks) {
    vectors({{song("/seed"), 0.0f}, {song("/twice"), 0.05f}, {song("/thrice"), 0.06f}, {song("/nostats"), 0.1f}, {song("/hidden"), 0.07f}});
    EXPECT_TRUE(discover_recommendations(predictor, 15, {}, 1).empty());  // no favourites yet
    add_track(*db, song("/seed"), 5, 5);
    add_track(*db, song("/twice"), 2);
    add_track(*db, song("/thrice"), 3);
    for (const auto& p : {song("/seed"), song("/twice"), song("/thrice"), song("/nostats"), song("/hidden")}) feature_row(*db, p, 120);
    for (std::uint64_t seed : {1ull, 2ull, 3ull}) {
        std::set<std::string> got;
        for (const auto& t : discover_recommendations(predictor, 15, {song("/hidden")}, seed)) got.insert(t.path);
        EXPECT_EQ(got, (std::set<std::string>{song("/twice"), song("/nostats")}));
    }
    EXPECT_EQ(discover_recommendations(predictor, 1, {}, 1).size(), 1u);
    // A limit whose triple wraps still asks every seed for its neighbours.
    EXPECT_EQ(discover_recommendations(predictor, SIZE_MAX, {}, 1).size(), 3u);
    const auto cards = recommendations_discover(predictor, 15);
    ASSERT_FALSE(cards.empty());
    EXPECT_EQ(cards[0].reason, "Klingt wie Songs, die du liebst");
    EXPECT_EQ(cards[0].year, std::nullopt);
}

// Ten years in, the tracks that sound most like a favourite have all been heard many times;
// the few heard once or twice lie further down its ranking. Each seed's share of the list
// used to be taken from the top of the ranking before the often played were dropped, so the
// discovery list came out empty while such tracks were there.
TEST_F(Fixture, DiscoveryReachesPastTheOftenPlayedNeighboursOfAFavourite) {
    std::vector<std::pair<std::string, float>> rows{{song("/fav"), 0.0f}, {song("/rare"), 0.5f}, {song("/unheard"), 1.0f}};
    for (int i = 0; i < 8; ++i) rows.emplace_back(song(fmt::format("/heard{}", i)), 0.01f * static_cast<float>(i + 1));
    vectors(rows);
    for (const auto& [path, x] : rows) feature_row(*db, path, 120);
    add_track(*db, song("/fav"), 9, 5);
    add_track(*db, song("/rare"), 1);
    for (int i = 0; i < 8; ++i) add_track(*db, song(fmt::format("/heard{}", i)), 3 + i);
    // Limit 1, one seed: a share of 5, fewer than the often played neighbours ahead.
    for (std::uint64_t seed : {1ull, 2ull}) {
        const auto one = discover_recommendations(predictor, 1, {}, seed);
        ASSERT_EQ(one.size(), 1u) << seed;
        EXPECT_EQ(one[0].path, song("/rare"));
    }
    std::set<std::string> got;
    for (const auto& t : discover_recommendations(predictor, 15, {}, 1)) got.insert(t.path);
    EXPECT_EQ(got, (std::set<std::string>{song("/rare"), song("/unheard")}));
}

// A track heard once and given one or two stars is one the user does not want: it is no
// discovery to offer, nor is its copy in another folder; three stars leave it in.
TEST_F(Fixture, DiscoveryOffersNoTrackTheUserRatedLow) {
    const std::vector<std::pair<std::string, float>> rows{{song("/seed"), 0.0f},     {song("/hated"), 0.02f},
                                                          {song("/copy/hated"), 0.03f}, {song("/meh"), 0.04f},
                                                          {song("/middling"), 0.05f}, {song("/new"), 0.06f}};
    vectors(rows);
    for (const auto& [path, x] : rows) feature_row(*db, path, 120);
    const auto named = [&](const std::string& path, int plays, int rating, const char* title) {
        add_track(*db, path, plays, rating, ", artist, title", fmt::format(", 'Band', '{}'", title));
    };
    named(song("/seed"), 9, 5, "Seed");
    named(song("/hated"), 1, 1, "Hated");
    named(song("/copy/hated"), 0, 0, "Hated");
    named(song("/meh"), 2, 2, "Meh");
    named(song("/middling"), 1, 3, "Middling");
    named(song("/new"), 0, 0, "New");
    for (std::uint64_t seed : {1ull, 2ull, 3ull}) {
        std::set<std::string> got;
        for (const auto& t : discover_recommendations(predictor, 15, {}, seed)) got.insert(t.path);
        EXPECT_EQ(got, (std::set<std::string>{song("/middling"), song("/new")})) << seed;
    }
}

// The vectors in memory outlive a purge and a relink until the next load: the purged copy
// of a favourite, or a track's path from before it moved, has no statistics row and would
// pass as never played, first of all the discovery list.
TEST_F(Fixture, SimilarAndDiscoveryOfferNoTrackWhoseAnalysisLeftTheStore) {
    vectors({{song("/fav"), 0.0f}, {song("/fav copy"), 0.0f}, {song("/old/place"), 0.02f}, {song("/fresh"), 0.05f}, {song("/few"), 0.06f}});
    add_track(*db, song("/fav"), 9, 5);
    add_track(*db, song("/few"), 1);
    for (const auto& p : {song("/fav"), song("/fresh"), song("/few"), song("/new/place")}) feature_row(*db, p, 120);
    std::vector<std::string> similar;
    for (const auto& t : similar_tracks(predictor, song("/fav"), 10)) similar.push_back(t.path);
    EXPECT_EQ(similar, (std::vector<std::string>{song("/fresh"), song("/few")}));
    std::set<std::string> got;
    for (const auto& t : discover_recommendations(predictor, 15, {}, 1)) got.insert(t.path);
    EXPECT_EQ(got, (std::set<std::string>{song("/fresh"), song("/few")}));
}

// A file replaced by other audio under its name loses its analysis in the store; until the
// vectors are loaded again the old audio's one is still in memory, and the tracks that
// sounded like the old audio were offered as sounding like the new one.
TEST_F(Fixture, SimilarTracksOfATrackWhoseAnalysisLeftTheStoreAreNone) {
    vectors({{song("/replaced"), 0.0f}, {song("/b"), 0.1f}, {song("/c"), 0.9f}});
    for (const auto& p : {song("/b"), song("/c")}) feature_row(*db, p, 120);
    EXPECT_TRUE(similar_tracks(predictor, song("/replaced"), 5).empty());
    EXPECT_EQ(similar_tracks(predictor, song("/b"), 5).size(), 1u);
}

// A copy of a favourite in another folder sounds exactly like it and has no plays of its
// own: it came first as a "discovery". Two copies of one new song took two places, a hidden
// song came back as its copy, and so did a song heard often under another path.
TEST_F(Fixture, DiscoveryOffersNoCopyOfAFavouriteNorOfAHiddenTrackAndEachSongOnce) {
    const std::vector<std::pair<std::string, float>> rows{{song("/fav"), 0.0f},      {song("/backup/fav"), 0.0f},
                                                          {song("/new"), 0.05f},     {song("/rip2/new"), 0.05f},
                                                          {song("/hidden"), 0.07f},  {song("/other/hidden"), 0.07f},
                                                          {song("/untagged"), 0.08f}, {song("/untagged2"), 0.08f},
                                                          {song("/heard"), 0.03f},     {song("/elsewhere/heard"), 0.03f}};
    vectors(rows);
    for (const auto& [path, x] : rows) feature_row(*db, path, 120);
    const auto named = [&](const std::string& path, int plays, int rating, const char* artist, const char* title) {
        add_track(*db, path, plays, rating, ", artist, title", fmt::format(", '{}', '{}'", artist, title));
    };
    named(song("/fav"), 9, 5, "Air", "La Femme d’Argent");
    named(song("/backup/fav"), 0, 0, "AIR", "LA FEMME D’ARGENT");
    named(song("/new"), 0, 0, "Air", "Talisman");
    named(song("/rip2/new"), 1, 0, "Air", "Talisman");
    named(song("/hidden"), 0, 0, "Air", "Ce Matin-Là");
    named(song("/other/hidden"), 0, 0, "Air", "Ce Matin-Là");
    // Played four times: no favourite, not new either, and neither is its copy.
    named(song("/heard"), 4, 0, "Air", "Playground Love");
    named(song("/elsewhere/heard"), 0, 0, "air", "playground love");
    add_track(*db, song("/untagged"));
    add_track(*db, song("/untagged2"));
    for (std::uint64_t seed : {1ull, 2ull, 3ull}) {
        std::vector<std::string> got;
        for (const auto& t : discover_recommendations(predictor, 15, {song("/hidden")}, seed)) got.push_back(t.path);
        std::set<std::string> songs(got.begin(), got.end());
        EXPECT_EQ(got.size(), songs.size());
        // Either copy of the new song, once; the untagged rows are no one's copies.
        EXPECT_EQ(songs.size(), 3u);
        EXPECT_TRUE(songs.contains(song("/new")) != songs.contains(song("/rip2/new")));
        EXPECT_TRUE(songs.contains(song("/untagged")) && songs.contains(song("/untagged2")));
    }
    EXPECT_EQ(discover_recommendations(predictor, 1, {song("/hidden")}, 1).size(), 1u);
}

// Each of an artist's albums may have its own "Intro": the same artist and title, another
// length, another song. Neither the favourite's, nor a hidden one's, nor one heard often keeps
// the others out of the discovery list; the copies of each still stay out.
TEST_F(Fixture, DiscoveryOffersASongOfTheSameNameButAnotherLength) {
    const std::vector<std::pair<std::string, float>> rows{
        {song("/fav/intro"), 0.0f},     {song("/new/intro"), 0.01f},    {song("/backup/fav/intro"), 0.015f},
        {song("/hidden/outro"), 0.02f}, {song("/new/outro"), 0.03f},    {song("/copy/hidden/outro"), 0.035f},
        {song("/heard/skit"), 0.04f},   {song("/new/skit"), 0.05f},     {song("/copy/heard/skit"), 0.055f}};
    vectors(rows);
    for (const auto& [path, x] : rows) feature_row(*db, path, 120);
    const auto named = [&](const std::string& path, int plays, int rating, const char* title, int seconds) {
        add_track(*db, path, plays, rating, ", artist, title, duration",
                  fmt::format(", 'Band', '{}', {}", title, seconds));
    };
    named(song("/fav/intro"), 9, 5, "Intro", 60);
    named(song("/new/intro"), 0, 0, "Intro", 95);
    named(song("/backup/fav/intro"), 0, 0, "intro", 61);
    named(song("/hidden/outro"), 0, 0, "Outro", 120);
    named(song("/new/outro"), 0, 0, "Outro", 200);
    named(song("/copy/hidden/outro"), 0, 0, "Outro", 121);
    named(song("/heard/skit"), 4, 0, "Skit", 30);
    named(song("/new/skit"), 0, 0, "Skit", 45);
    named(song("/copy/heard/skit"), 0, 0, "Skit", 31);
    std::set<std::string> got;
    for (const auto& t : discover_recommendations(predictor, 15, {song("/hidden/outro")}, 1)) got.insert(t.path);
    EXPECT_EQ(got, (std::set<std::string>{song("/new/intro"), song("/new/outro"), song("/new/skit")}));
}

// A deleted file keeps its analysis until the next purge, and one on a disk that is away
// keeps it for the disk's return: each was offered as similar and as a discovery, and could
// not be played.
TEST_F(Fixture, SimilarAndDiscoveryOfferNoDeletedFile) {
    const auto disk = dir / "disk";
    std::filesystem::create_directories(disk);
    platform::note_possible_mount_point(disk.string());
    const std::vector<std::pair<std::string, float>> rows{{song("/fav"), 0.0f},
                                                          {song("/deleted"), 0.01f},
                                                          {song("/there"), 0.02f},
                                                          {(disk / "away").string(), 0.005f}};
    vectors(rows);
    for (const auto& [path, x] : rows) feature_row(*db, path, 120);
    add_track(*db, song("/fav"), 9, 5);
    std::filesystem::remove(rows[1].first);
    std::vector<std::string> similar;
    for (const auto& t : similar_tracks(predictor, rows[0].first, 10)) similar.push_back(t.path);
    EXPECT_EQ(similar, std::vector<std::string>{rows[2].first});
    std::vector<std::string> found;
    for (const auto& t : discover_recommendations(predictor, 15, {}, 1)) found.push_back(t.path);
    EXPECT_EQ(found, std::vector<std::string>{rows[2].first});
}

TEST_F(Fixture, IgnoresAndImpressions) {
    const auto now = *parse_rfc3339("2026-03-02T10:00:00Z");
    ignore_track_for_days(*db, "/a", 30, now);
    EXPECT_EQ(stats::test::text(*db, "SELECT ignore_until FROM recommendation_ignores"), "2026-04-01T10:00:00+00:00");
    ignore_track_for_days(*db, "/a", 0, now + std::chrono::hours(1));
    EXPECT_EQ(stats::test::count(*db, "SELECT COUNT(*) FROM recommendation_ignores"), 1);
    EXPECT_EQ(stats::test::text(*db, "SELECT created_at FROM recommendation_ignores"), "2026-03-02T10:00:00+00:00");
    EXPECT_TRUE(stats::ignored_paths(*db, now + std::chrono::hours(1)).empty());
    // Beyond the range of stored times: an orderly error, nothing written.
    EXPECT_THROW(ignore_track_for_days(*db, "/b", std::numeric_limits<std::int32_t>::max(), now), Error);
    EXPECT_THROW(ignore_track_for_days(*db, "/b", std::numeric_limits<std::int32_t>::min(), now), Error);

    mavelin::test::TestApp app;
    app.state().manage(db);
    const auto big = mavelin::test::invoke(app, "ignore_track", json{{"trackPath", "/b"}, {"days", 2147483647}});
    EXPECT_TRUE(big.error().starts_with("Ignore failed: ")) << big.text;
    EXPECT_EQ(stats::test::count(*db, "SELECT COUNT(*) FROM recommendation_ignores WHERE path = '/b'"), 0);
    EXPECT_TRUE(mavelin::test::invoke(app, "ignore_track", json{{"trackPath", "/b"}}).ok);
    EXPECT_EQ(stats::test::count(*db, "SELECT COUNT(*) FROM recommendation_ignores WHERE path = '/b'"), 1);

    for (const char* action : {"Queued", "Skipped", "Other"})
        ASSERT_TRUE(mavelin::test::invoke(app, "record_recommendation_impression",
                                          json{{"trackPath", "/a"}, {"action", action}})
                        .ok);
    EXPECT_EQ(stats::test::count(*db, "SELECT COUNT(*) FROM recommendation_impressions WHERE clicked = 1 AND "
                                      "clicked_at = shown_at AND skipped = 0 AND source = 'card'"),
              1);
    EXPECT_EQ(stats::test::count(*db, "SELECT COUNT(*) FROM recommendation_impressions WHERE clicked = 0 AND "
                                      "clicked_at IS NULL AND skipped = 1"),
              1);
    EXPECT_EQ(stats::test::count(*db, "SELECT COUNT(*) FROM recommendation_impressions WHERE clicked = 0 AND "
                                      "skipped = 0 AND length(rec_uuid) = 36 AND rec_uuid = lower(rec_uuid) AND "
                                      "substr(rec_uuid, 15, 1) = '4'"),
              1);
}

// Card actions beside the background build of the query structures (a stand-in on a second
// connection) are written before its next step: unannounced, each polled for the lock until
// the busy time-out and the command then failed.
TEST_F(Fixture, ImpressionsBesideTheBackgroundBuildGoBeforeItsNextStep) {
    stats::test::StandInBuild build(*db, dir.path());
    for (const char* action : {"Queued", "Clicked", "Skipped", "Other"})
        build.expect_within_a_few_steps(action, [&] { record_impression(*db, "/a", action); });
    build.stop();
    EXPECT_EQ(stats::test::count(*db, "SELECT COUNT(*) FROM recommendation_impressions WHERE track_path = '/a'"), 4);
}

TEST(IndexVectorTest, ScalesThreeValuesAndNeedsTwelvePlusThirteen) {
    stats::FeatureRow row{120, 0.2, 0.05, 2500, 5000, 0.1, list(12, 0.3), list(13, 1.0)};
    const auto v = index_vector(row);
    ASSERT_TRUE(v);
    EXPECT_FLOAT_EQ((*v)[0], 0.6f);
    EXPECT_FLOAT_EQ((*v)[1], 0.2f);
    EXPECT_FLOAT_EQ((*v)[2], 0.05f);
    EXPECT_FLOAT_EQ((*v)[3], 0.5f);
    EXPECT_FLOAT_EQ((*v)[4], 0.5f);
    EXPECT_FLOAT_EQ((*v)[6], 0.3f);
    EXPECT_FLOAT_EQ((*v)[18], 1.0f);
    for (auto [chroma, mfcc] : {std::pair{list(11, 0.3), list(13, 1)}, std::pair{list(12, 0.3), list(14, 1)},
                                std::pair{std::string("x"), list(13, 1)}}) {
        row.chroma = chroma;
        row.mfcc = mfcc;
        EXPECT_FALSE(index_vector(row));
    }
    // A stored number beyond single range would put an infinite point into the graph, whose
    // distances to every other point then come out infinite or NaN.
    for (double stored : {1e39, -1e300}) {
        for (double stats::FeatureRow::*field : {&stats::FeatureRow::bpm, &stats::FeatureRow::rms, &stats::FeatureRow::zcr,
                                                  &stats::FeatureRow::centroid, &stats::FeatureRow::rolloff,
                                                  &stats::FeatureRow::flatness}) {
            stats::FeatureRow odd{120, 0.2, 0.05, 2500, 5000, 0.1, list(12, 0.3), list(13, 1.0)};
            odd.*field = stored;
            EXPECT_FALSE(index_vector(odd)) << stored;
        }
    }
}

TEST_F(Fixture, IndexRebuildAndQueries) {
    VectorIndex index;
    EXPECT_EQ(index.rebuild(*db), 0u);
    EXPECT_TRUE(index.nearest("/a", 5).empty());
    feature_row(*db, "/a", 120);
    feature_row(*db, "/twin", 120);
    feature_row(*db, "/near", 124);
    feature_row(*db, "/far", 200, 12, 9.0);
    feature_row(*db, "/short", 120, 11);
    EXPECT_EQ(index.rebuild(*db), 4u);
    const auto out = index.nearest("/a", 40);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].path, "/twin");
    EXPECT_EQ(out[0].distance, 0.0f);
    EXPECT_EQ(out[1].path, "/near");
    EXPECT_NEAR(out[1].distance, 4.0 / 200.0, 1e-6);  // Euclidean, not its square
    EXPECT_EQ(out[2].path, "/far");
    EXPECT_EQ(index.nearest("/twin", 1).at(0).path, "/a");
    EXPECT_TRUE(index.nearest("/a", 0).empty());
    EXPECT_TRUE(index.nearest("/A", 5).empty());
    EXPECT_TRUE(index.nearest("/short", 5).empty());
    EXPECT_EQ(index.nearest("/a", std::numeric_limits<std::uint64_t>::max()).size(), 3u);

    mavelin::test::TestApp app;
    app.state().manage(db);
    app.state().manage(std::shared_ptr<VectorIndex>(&index, [](auto*) {}));
    exec(*db, "DELETE FROM track_features");
    EXPECT_EQ(mavelin::test::invoke(app, "rebuild_vector_index").text, "0");
    EXPECT_EQ(mavelin::test::invoke(app, "find_nearest_neighbors", json{{"path", "/a"}, {"k", 40}}).text, "[]");
    EXPECT_FALSE(mavelin::test::invoke(app, "find_nearest_neighbors", json{{"path", "/a"}, {"k", -1}}).ok);
}

// Rows another program or a damaged file left in track_features: each is left out of the
// index, asking for its neighbours answers none, and the tracks around it keep theirs.
TEST_F(Fixture, OddFeatureRowsAreLeftOutOfTheIndexAndTheOthersKeepTheirNeighbours) {
    const std::string chroma = list(12, 0.3), mfcc = list(13, 1.0);
    const std::vector<std::pair<const char*, std::string>> odd{
        {"a word for the tempo", fmt::format("'schnell', 0.2, 0.05, 2500, 5000, 0.1, '{}', '{}'", chroma, mfcc)},
        {"an infinite centroid", fmt::format("120, 0.2, 0.05, 1e999, 5000, 0.1, '{}', '{}'", chroma, mfcc)},
        {"a tempo beyond single range", fmt::format("1e39, 0.2, 0.05, 2500, 5000, 0.1, '{}', '{}'", chroma, mfcc)},
        {"chroma as a blob", fmt::format("120, 0.2, 0.05, 2500, 5000, 0.1, CAST('{}' AS BLOB), '{}'", chroma, mfcc)},
        {"a number for the MFCC", fmt::format("120, 0.2, 0.05, 2500, 5000, 0.1, '{}', 5", chroma)},
        {"a chroma value beyond single range",
         fmt::format("120, 0.2, 0.05, 2500, 5000, 0.1, '[1e39,{}', '{}'", list(11, 0.3).substr(1), mfcc)},
        {"10 chroma and 15 MFCC values", fmt::format("120, 0.2, 0.05, 2500, 5000, 0.1, '{}', '{}'", list(10, 0.3),
                                                    list(15, 1.0))},
        {"12 chroma and 14 MFCC values", fmt::format("120, 0.2, 0.05, 2500, 5000, 0.1, '{}', '{}'", chroma,
                                                    list(14, 1.0))},
    };
    for (const auto& [what, values] : odd) {
        SCOPED_TRACE(what);
        exec(*db, "DELETE FROM track_features");
        feature_row(*db, "/a", 120);
        exec(*db, "INSERT INTO track_features (path, version, extracted_at, duration_analyzed, bpm, rms, zcr, centroid, "
                  "rolloff, flatness, chroma, mfcc) VALUES ('/odd', 1, 'now', 60, " + values + ")");
        feature_row(*db, "/near", 124);
        feature_row(*db, "/far", 200);
        VectorIndex index;
        ASSERT_EQ(index.rebuild(*db), 3u);
        EXPECT_TRUE(index.nearest("/odd", 40).empty());
        std::vector<std::string> got;
        for (const auto& n : index.nearest("/a", 40)) {
            got.push_back(n.path);
            EXPECT_TRUE(std::isfinite(n.distance)) << n.path;
        }
        EXPECT_EQ(got, (std::vector<std::string>{"/near", "/far"}));
    }
    // A poisoned statistics lock fails the rebuild with the command's own text, the index kept.
    VectorIndex index;
    ASSERT_EQ(index.rebuild(*db), 3u);
    stats::test::poison_lock(*db);
    try {
        index.rebuild(*db);
        ADD_FAILURE() << "rebuilt over a poisoned lock";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "lock");
    }
    EXPECT_EQ(index.size(), 3u);
}

// Many tracks of one sound (silent or broken files, a folder of one song's copies) put many
// points at one place in the graph, and its search then lost its way: a track of another
// sound got tracks of that place instead of its own nearest neighbours.
TEST(IndexTest, ManyEqualVectorsKeepEveryOtherTracksNeighbours) {
    std::vector<std::pair<std::string, IndexVector>> rows;
    for (int i = 0; i < 2000; ++i) rows.emplace_back(fmt::format("/same{}", i), IndexVector{0.6f});
    for (int i = 0; i < 100; ++i) {
        IndexVector v{0.6f + 0.01f * static_cast<float>(i + 1)};
        v[5] = 0.001f * static_cast<float>(i);
        rows.emplace_back(fmt::format("/line{}", i), v);
    }
    VectorIndex index;
    ASSERT_EQ(index.rebuild_from(rows), rows.size());
    std::set<std::string> got;
    float last = 0.0f;
    for (const auto& n : index.nearest("/line50", 10)) {
        got.insert(n.path);
        EXPECT_GE(n.distance, last);
        last = n.distance;
    }
    std::set<std::string> expected;
    for (int i = 45; i <= 55; ++i)
        if (i != 50) expected.insert(fmt::format("/line{}", i));
    EXPECT_EQ(got, expected);
    const auto same = index.nearest("/same7", 40);
    ASSERT_EQ(same.size(), 40u);
    for (const auto& n : same) {
        EXPECT_TRUE(n.path.starts_with("/same") && n.path != "/same7") << n.path;
        EXPECT_EQ(n.distance, 0.0f);
    }
    EXPECT_EQ(index.nearest("/same7", std::numeric_limits<std::uint64_t>::max()).size(), rows.size() - 1);
}

// The similarity station is built from these neighbours: a track the user hid from the
// recommendations must not come back there, and the station keeps its length without it.
TEST_F(Fixture, NeighboursLeaveOutHiddenTracksUntilTheirIgnoreEnds) {
    VectorIndex index;
    feature_row(*db, song("/a"), 120);
    feature_row(*db, song("/twin"), 120);
    feature_row(*db, song("/near"), 124);
    feature_row(*db, song("/far"), 200, 12, 9.0);
    ASSERT_EQ(index.rebuild(*db), 4u);
    mavelin::test::TestApp app;
    app.state().manage(db);
    app.state().manage(std::shared_ptr<VectorIndex>(&index, [](auto*) {}));
    const auto paths = [&](std::uint64_t k) {
        const auto r = mavelin::test::invoke(app, "find_nearest_neighbors", json{{"path", song("/a")}, {"k", k}});
        EXPECT_TRUE(r.ok) << r.text;
        std::vector<std::string> out;
        for (const auto& n : json::parse(r.text)) out.push_back(n.at("path").get<std::string>());
        return out;
    };
    const auto now = now_utc();
    ignore_track_for_days(*db, song("/twin"), 30, now);
    EXPECT_EQ(paths(1), std::vector<std::string>{song("/near")});
    EXPECT_EQ(paths(40), (std::vector<std::string>{song("/near"), song("/far")}));
    // Ignoring the seed itself hides it from the others' stations, not its own.
    ignore_track_for_days(*db, song("/a"), 30, now);
    EXPECT_EQ(paths(2), (std::vector<std::string>{song("/near"), song("/far")}));
    // Undone (an ignore of no days), the track is a neighbour again.
    ignore_track_for_days(*db, song("/twin"), 0, now);
    EXPECT_EQ(paths(1), std::vector<std::string>{song("/twin")});
}

// A second copy of a hidden song (a backup folder, another rip) sounds just like it; the
// station leaves it out too and still fills its places, but keeps another song of the same
// name and another length (each album's "Intro").
TEST_F(Fixture, NeighboursLeaveOutCopiesOfHiddenSongs) {
    VectorIndex index;
    const auto named = [&](const char* name, double bpm, const char* title, int seconds) {
        feature_row(*db, song(name), bpm);
        add_track(*db, song(name), 1, 0, ", artist, title, duration", fmt::format(", 'Band', '{}', {}", title, seconds));
    };
    named("/a", 120, "Seed", 200);
    named("/hidden", 120.5, "Song", 200);
    named("/hidden-copy", 121, "song", 201);
    named("/intro", 122, "Intro", 60);
    named("/intro-2", 123, "Intro", 95);
    named("/other", 130, "Other", 180);
    named("/far", 200, "Far", 180);
    ASSERT_EQ(index.rebuild(*db), 7u);
    exec(*db, fmt::format("INSERT INTO track_stats (path, artist, title, duration) VALUES ('{}', 'Band', 'Intro', 95)",
                         song("/intro-gone")));
    ignore_track_for_days(*db, song("/hidden"), 30, now_utc());
    ignore_track_for_days(*db, song("/intro-gone"), 30, now_utc());
    std::vector<std::string> got;
    for (const auto& n : nearest_unhidden(index, *db, song("/a"), 3)) got.push_back(n.path);
    EXPECT_EQ(got, (std::vector<std::string>{song("/intro"), song("/other"), song("/far")}));
}

// The station is built from an index made before a file was deleted: the deleted track took
// a place the front end then left empty, so the station came out shorter than asked.
TEST_F(Fixture, NeighboursLeaveOutDeletedFilesAndStillFillTheirPlaces) {
    VectorIndex index;
    const std::vector<std::pair<std::string, double>> rows{
        {song("/a"), 120}, {song("/deleted"), 120.5}, {song("/near"), 124}, {song("/far"), 200}};
    for (const auto& [path, bpm] : rows) feature_row(*db, path, bpm);
    ASSERT_EQ(index.rebuild(*db), 4u);
    std::filesystem::remove(song("/deleted"));
    for (bool with_ignore : {false, true}) {
        if (with_ignore) ignore_track_for_days(*db, song("/elsewhere"), 30, now_utc());
        std::vector<std::string> got;
        for (const auto& n : nearest_unhidden(index, *db, song("/a"), 2)) got.push_back(n.path);
        EXPECT_EQ(got, (std::vector<std::string>{song("/near"), song("/far")})) << with_ignore;
    }
}

// The index is as old as its last build, and the front end rebuilds it only when a track has
// no neighbours at all. A track purged since (the spare copy the duplicate finder removed,
// its file still there) came back in the station, the seed's copy in another folder came
// right after it, and a song kept twice took two places, each of which the front end then
// dropped, so the station came out short; a seed replaced by other audio got the old audio's
// neighbours. "Ähnliche Tracks" leaves each of them out, and the station now does as well.
TEST_F(Fixture, NeighboursLeaveOutStaleAnalysesAndSecondCopiesAndStillFillTheirPlaces) {
    VectorIndex index;
    const std::vector<std::tuple<std::string, double, const char*>> rows{
        {"/seed", 120, "Seed"},          {"/backup/seed", 120, "SEED"}, {"/purged", 120.5, nullptr},
        {"/song", 121, "Song"},          {"/rip2/song", 121.5, "song"}, {"/next", 124, nullptr},
        {"/last", 130, nullptr}};
    for (const auto& [name, bpm, title] : rows) {
        feature_row(*db, song(name), bpm);
        if (title) add_track(*db, song(name), 1, 0, ", artist, title, duration", fmt::format(", 'Band', '{}', 200", title));
    }
    ASSERT_EQ(index.rebuild(*db), rows.size());
    exec(*db, fmt::format("DELETE FROM track_features WHERE path = '{}'", song("/purged")));
    const auto paths = [&](const char* seed, std::uint64_t k) {
        std::vector<std::string> got;
        for (const auto& n : nearest_unhidden(index, *db, song(seed), k)) got.push_back(n.path);
        return got;
    };
    EXPECT_EQ(paths("/seed", 3), (std::vector<std::string>{song("/song"), song("/next"), song("/last")}));
    EXPECT_EQ(paths("/seed", 40), (std::vector<std::string>{song("/song"), song("/next"), song("/last")}));
    exec(*db, fmt::format("DELETE FROM track_features WHERE path = '{}'", song("/seed")));
    EXPECT_TRUE(paths("/seed", 3).empty());
    EXPECT_EQ(paths("/last", 40), (std::vector<std::string>{song("/next"), song("/rip2/song"), song("/backup/seed")}));
}

TEST(FitTest, InactiveFeaturesEndAtZeroAndTheLargestIsTwo) {
    std::vector<TrainingSample> samples;
    for (int i = 0; i < 40; ++i) {
        TrainingSample s;
        const double c = (i % 10) / 10.0;
        s.features = {0.5, 0.5, 0.0, c, 0.3 + 0.01 * i, (i % 3) / 5.0, 0.2, 0.5};
        s.liked = c > 0.45;
        samples.push_back(s);
    }
    const auto r = fit_scoring_weights(samples);
    EXPECT_EQ(r.samples, 40u);
    EXPECT_EQ(r.positive, 20u);
    EXPECT_EQ(r.weights.time, 0.0);
    EXPECT_EQ(r.weights.weekday, 0.0);
    EXPECT_EQ(r.weights.sequence, 0.0);
    EXPECT_EQ(r.weights.similarity, 0.0);
    EXPECT_EQ(r.weights.volume_engagement, 0.0);
    const auto a = json(r.weights);
    double largest = 0;
    for (const auto& [k, v] : a.items()) {
        EXPECT_GE(v.get<double>(), 0.0) << k;
        largest = std::max(largest, v.get<double>());
    }
    EXPECT_NEAR(largest, 2.0, 1e-12);
    EXPECT_GE(r.accuracy, 0.0);
    EXPECT_LE(r.accuracy, 1.0);
}

TEST_F(Fixture, TrainingNeedsTenSamplesThenStoresAndInstalls) {
    auto qualifying = [&](int i) {
        add_track(*db, "/t" + std::to_string(i), 4 + i, i % 6, ", complete_count, skip_count",
                  fmt::format(", {}, {}", i % 2 ? 3 : 1, i % 2 ? 1 : 3));
    };
    for (int i = 0; i < 9; ++i) qualifying(i);
    // Not samples: too few plays, too few ends (1 + 1).
    add_track(*db, "/few", 2, 0, ", complete_count, skip_count", ", 2, 0");
    add_track(*db, "/ends", 3, 0, ", complete_count, skip_count", ", 1, 1");
    mavelin::test::TestApp app;
    app.state().manage(db);
    app.state().manage(features);
    app.state().manage(std::shared_ptr<MusicPredictor>(&predictor, [](auto*) {}));
    const auto refused = mavelin::test::invoke(app, "train_scoring_weights");
    EXPECT_EQ(refused.error(), "Zu wenig Daten zum Trainieren (9 Samples, brauche mindestens 10)");
    EXPECT_FALSE(stats::load_model_weights(*db, "scoring_weights_v1"));
    EXPECT_EQ(predictor.current_weights(), ScoringWeights{});

    qualifying(9);
    const auto trained = mavelin::test::invoke(app, "train_scoring_weights");
    ASSERT_TRUE(trained.ok) << trained.text;
    const auto result = trained.value();
    EXPECT_EQ(result["samples"], 10);
    EXPECT_EQ(result["positive"], 5);
    const auto weights = result["weights"].get<ScoringWeights>();
    EXPECT_EQ(predictor.current_weights(), weights);
    EXPECT_EQ(weights.time, 0.0);
    EXPECT_EQ(weights.volume_engagement, 0.0);  // no volume changes: 0.5 everywhere
    const auto row = stats::load_model_weights(*db, "scoring_weights_v1");
    ASSERT_TRUE(row);
    EXPECT_EQ(read_scoring_weights(row->weights), weights);
    EXPECT_EQ(row->samples, 10);
    EXPECT_EQ(row->accuracy, result["accuracy"].get<double>());
}

// A reset asked for while a training has stored its weights but not yet put them in use
// comes after the training as a whole: the weights in use are the defaults the store keeps,
// not the trained ones brought back over the reset.
TEST_F(Fixture, AResetDuringATrainingsInstallIsNotUndone) {
    for (int i = 0; i < 10; ++i)
        add_track(*db, "/t" + std::to_string(i), 4 + i, i % 6, ", complete_count, skip_count",
                  fmt::format(", {}, {}", i % 2 ? 3 : 1, i % 2 ? 1 : 3));
    mavelin::test::TestApp app;
    app.state().manage(db);
    app.state().manage(features);
    app.state().manage(std::shared_ptr<MusicPredictor>(&predictor, [](auto*) {}));
    std::thread reset;
    std::atomic<bool> reset_done{false};
    predictor.set_training_stored_hook([&] {
        reset = std::thread([&] {
            EXPECT_TRUE(mavelin::test::invoke(app, "reset_scoring_weights").ok);
            reset_done = true;
        });
        // Held here until the reset has either gone through or waits for the training.
        EXPECT_TRUE(mavelin::test::wait_until([&] { return reset_done || predictor.update_waits() > 0; },
                                              mavelin::test::kProgramPatience));
    });
    const auto trained = mavelin::test::invoke(app, "train_scoring_weights");
    reset.join();
    predictor.set_training_stored_hook({});
    ASSERT_TRUE(trained.ok) << trained.text;
    ASSERT_NE(trained.value()["weights"].get<ScoringWeights>(), ScoringWeights{});
    const auto row = stats::load_model_weights(*db, "scoring_weights_v1");
    ASSERT_TRUE(row);
    EXPECT_EQ(read_scoring_weights(row->weights), ScoringWeights{});
    EXPECT_EQ(predictor.current_weights(), ScoringWeights{});
}

// A history with nothing to tell the liked tracks from the others fits to all weights 0,
// which score every track 0; one with only liked or only skipped tracks has no contrast to
// learn from, and whatever weights it leaves rank by chance. The training refuses both and
// the weights in use stay.
TEST_F(Fixture, TrainingThatLearnsNoWeightKeepsTheWeightsInUse) {
    const struct {
        const char* history;
        int complete_odd, skip_odd, complete_even, skip_even;
        bool varied = false;  // play counts and ratings differ from track to track
    } cases[] = {
        {"every track played through three times", 3, 0, 3, 0},
        {"alike tracks, half of them liked", 2, 1, 2, 2},
        {"only skips, over tracks of all play counts and ratings", 0, 3, 1, 3, true},
        {"only played through, over tracks of all play counts and ratings", 3, 0, 4, 1, true},
    };
    for (const auto& c : cases) {
        TempDir here;
        auto store = stats::test::open_store(here);
        for (int i = 0; i < 12; ++i)
            add_track(*store, "/t" + std::to_string(i), c.varied ? 4 + i : 4, c.varied ? i % 6 : 0,
                      ", complete_count, skip_count",
                      i % 2 ? fmt::format(", {}, {}", c.complete_odd, c.skip_odd)
                            : fmt::format(", {}, {}", c.complete_even, c.skip_even));
        const ScoringWeights before{1, 0, 0, 2, 1, 2, 0, 0};
        stats::save_model_weights(*store, "scoring_weights_v1", dump(json(before)), 40, 0.75);
        MusicPredictor mine{store, features};
        ASSERT_EQ(mine.current_weights(), before) << c.history;
        mavelin::test::TestApp app;
        app.state().manage(store);
        app.state().manage(features);
        app.state().manage(std::shared_ptr<MusicPredictor>(&mine, [](auto*) {}));
        const auto trained = mavelin::test::invoke(app, "train_scoring_weights");
        EXPECT_EQ(trained.error(), kNothingToLearnText) << c.history;
        EXPECT_EQ(mine.current_weights(), before) << c.history;
        const auto row = stats::load_model_weights(*store, "scoring_weights_v1");
        ASSERT_TRUE(row) << c.history;
        EXPECT_EQ(read_scoring_weights(row->weights), before) << c.history;
        EXPECT_EQ(row->samples, 40) << c.history;
    }
}

}  // namespace
}  // namespace mavelin::ml
