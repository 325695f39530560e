#include "ml/feature_store.hpp"

#include <chrono>
#include <cmath>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ml/feature_array.hpp"
#include "stats/stats_fixture.hpp"
#include "stats/stats_schema.hpp"
#include "support/temp_dir.hpp"

namespace mavelin::ml {
namespace {

using mavelin::test::TempDir;
using stats::test::exec;

std::string list(std::size_t n, double first, double step = 0.0) {
    std::string s = "[";
    for (std::size_t i = 0; i < n; ++i) s += (i ? "," : "") + fmt::format("{}", first + step * static_cast<double>(i));
    return s + "]";
}

// One row; bpm varies with `i`, the other scalars are fixed, so rms is a constant dimension.
void add_row(stats::StatsDatabase& db, const std::string& path, int i, const std::string& chroma = list(12, 0.1),
             const std::string& mfcc = "") {
    exec(db, fmt::format("INSERT OR REPLACE INTO track_features (path, version, extracted_at, duration_analyzed, bpm, "
                         "rms, zcr, centroid, rolloff, flatness, chroma, mfcc) VALUES ('{}', 1, 'now', 60, {}, 0.2, "
                         "{}, 1000, 2000, 0.1, '{}', '{}')",
                         path, 80 + i, 1000 + 37 * (i % 5), chroma, mfcc.empty() ? list(13, i, 0.5) : mfcc));
}

struct StoreTest : ::testing::Test {
    TempDir dir;
    std::shared_ptr<stats::StatsDatabase> db = stats::test::open_store(dir);
    FeatureStore store;
};

TEST_F(StoreTest, NineteenRowsStayRawTwentyAreZScored) {
    for (int i = 0; i < 19; ++i) add_row(*db, "/t/" + std::to_string(i), i);
    build_feature_store(store, *db);
    ASSERT_EQ(store.size(), 19u);
    EXPECT_EQ(store.mean(), std::vector<float>(31, 0.0f));
    EXPECT_EQ(store.scale(), std::vector<float>(31, 1.0f));
    EXPECT_FLOAT_EQ(store.find("/t/3")[0], 83.0f);

    add_row(*db, "/t/19", 19);
    build_feature_store(store, *db);
    ASSERT_EQ(store.size(), 20u);
    EXPECT_FLOAT_EQ(store.mean()[0], 89.5f);
    // Population variance of 80..99 is (20² − 1) / 12.
    EXPECT_NEAR(store.scale()[0], std::sqrt(399.0 / 12.0), 1e-4);
    EXPECT_NEAR(store.find("/t/19")[0], (99 - 89.5) / std::sqrt(399.0 / 12.0), 1e-4);
    // A dimension with one value everywhere: scale 0.01, every value 0.
    EXPECT_FLOAT_EQ(store.scale()[1], 0.01f);
    EXPECT_FLOAT_EQ(store.find("/t/7")[1], 0.0f);
    double sum = 0;
    store.for_each([&](const std::string&, std::span<const float> v) { sum += v[0]; });
    EXPECT_NEAR(sum, 0.0, 1e-4);
}

TEST_F(StoreTest, OnlyTheTotalOfTwentyFiveListValuesCounts) {
    add_row(*db, "/ok", 1);
    add_row(*db, "/split", 2, list(10, 0.1), list(15, 1.0));
    add_row(*db, "/short", 3, list(12, 0.1), list(12, 1.0));
    add_row(*db, "/broken", 4, "[0.1, 0.2", list(13, 1.0));
    add_row(*db, "/text", 5, "[\"a\"]", list(24, 1.0));
    // A text where a number belongs (a damaged row) is dropped with the others, not a
    // failed load that leaves every track without similarity.
    add_row(*db, "/odd-bpm", 6);
    exec(*db, "UPDATE track_features SET bpm = 'fast' WHERE path = '/odd-bpm'");
    ::testing::internal::CaptureStderr();
    build_feature_store(store, *db);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(store.size(), 2u);
    EXPECT_FALSE(store.find("/ok").empty());
    EXPECT_EQ(store.find("/split").size(), 31u);
    EXPECT_TRUE(store.find("/short").empty());
    EXPECT_NE(err.find("[similarity] 4 feature rows dropped due to JSON parse errors"), std::string::npos) << err;
}

TEST_F(StoreTest, EmptyTableEmptiesTheStoreAndAFailedReadKeepsIt) {
    auto features = std::make_shared<SharedFeatureStore>();
    add_row(*db, "/a", 1);
    add_row(*db, "/b", 2);
    EXPECT_EQ(rebuild_shared_feature_store(*features, *db).value(), 2u);

    db->locked([](sqlite::Connection& c) { c.exec("ALTER TABLE track_features RENAME TO tf_aside"); });
    auto failed = rebuild_shared_feature_store(*features, *db);
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(failed.error().starts_with("load features: ")) << failed.error();
    EXPECT_EQ(features->read([](const FeatureStore& s) { return s.size(); }), 2u);

    db->locked([](sqlite::Connection& c) {
        c.exec("ALTER TABLE tf_aside RENAME TO track_features");
        c.exec("DELETE FROM track_features");
    });
    EXPECT_EQ(rebuild_shared_feature_store(*features, *db).value(), 0u);
}

// The start-up load runs after the first answer; a reader that comes meanwhile waits for
// the whole store instead of finding it empty. A store without a file is read through the
// shared connection, so holding its lock holds the load.
TEST(FeatureStoreLoad, AReaderDuringTheBackgroundLoadWaitsForIt) {
    auto conn = sqlite::Connection::open(":memory:");
    stats::create_and_migrate(conn);
    auto db = std::make_shared<stats::StatsDatabase>(std::make_shared<sqlite::Database>(std::move(conn)));
    add_row(*db, "/a", 1);
    add_row(*db, "/b", 2);
    auto features = std::make_shared<SharedFeatureStore>();
    std::promise<void> held, release;
    std::thread holder([&] {
        db->locked([&](sqlite::Connection&) {
            held.set_value();
            release.get_future().wait();
        });
    });
    held.get_future().wait();  // the load cannot read until the statistics lock is free
    load_shared_feature_store_in_background(features, db);
    auto seen = std::async(std::launch::async, [&] { return features->read([](const FeatureStore& s) { return s.size(); }); });
    EXPECT_EQ(seen.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    release.set_value();
    holder.join();
    EXPECT_EQ(seen.get(), 2u);
}

// The load of a store on disk reads on a connection of its own: the statistics lock, held
// by set-up or a command the whole time, does not hold it.
TEST_F(StoreTest, TheBackgroundLoadOfAFileNeverWaitsForTheStatisticsLock) {
    add_row(*db, "/a", 1);
    add_row(*db, "/b", 2);
    auto features = std::make_shared<SharedFeatureStore>();
    std::promise<std::size_t> seen;
    std::thread reader;
    std::future_status status{};
    db->locked([&](sqlite::Connection&) {
        load_shared_feature_store_in_background(features, db, stats::stats_db_file(dir.path()));
        reader = std::thread([&] { seen.set_value(features->read([](const FeatureStore& s) { return s.size(); })); });
        // Generous: the load takes milliseconds; one that waits for this lock never ends here.
        status = seen.get_future().wait_for(std::chrono::seconds(10));
    });
    reader.join();
    ASSERT_EQ(status, std::future_status::ready);
    EXPECT_EQ(features->read([](const FeatureStore& s) { return s.size(); }), 2u);
}

// A reload that finishes while the start-up load is still under way (a batch's end, the
// reload command) has read the rows after the load did: the load's older copy must not
// replace it. A load with nothing after it still fills the store.
TEST_F(StoreTest, AReloadDuringTheBackgroundLoadIsNotUndoneByIt) {
    add_row(*db, "/a", 1);
    add_row(*db, "/b", 2);
    for (const bool reload : {false, true}) {
        SCOPED_TRACE(reload ? "reloaded meanwhile" : "alone");
        auto features = std::make_shared<SharedFeatureStore>();
        std::promise<void> read, release;
        auto released = release.get_future().share();
        load_shared_feature_store_in_background(features, db, stats::stats_db_file(dir.path()), [&, released] {
            read.set_value();
            released.wait();
        });
        read.get_future().wait();  // the load holds its copy of /a and /b
        if (reload) {
            add_row(*db, "/c", 3);
            EXPECT_EQ(rebuild_shared_feature_store(*features, *db).value(), 3u);
        }
        release.set_value();
        EXPECT_EQ(features->read([](const FeatureStore& s) { return s.size(); }), reload ? 3u : 2u);
    }
}

TEST_F(StoreTest, APoisonedLockFailsReadersAndTheReload) {
    SharedFeatureStore features;
    EXPECT_THROW(features.write([](FeatureStore&) -> int { throw std::runtime_error("crash inside"); }),
                 std::runtime_error);
    auto r = rebuild_shared_feature_store(features, *db);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "feature store lock poisoned");
    try {
        features.read([](const FeatureStore& s) { return s.size(); });
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "feature store locked");
    }
}

// A vector of the store's length with its first two values `a` and `b`, the rest 0.
std::vector<float> vec(float a, float b) {
    std::vector<float> v(31, 0.0f);
    v[0] = a;
    v[1] = b;
    return v;
}

TEST_F(StoreTest, TopSimilarRanksOthersBestFirst) {
    std::vector<std::pair<std::string, std::vector<float>>> rows;
    rows.emplace_back("/q", vec(1, 0));
    rows.emplace_back("/near", vec(1, 0.1f));
    rows.emplace_back("/far", vec(-1, 0));
    rows.emplace_back("/side", vec(0, 1));
    rows.emplace_back("/zero", vec(0, 0));
    rows.emplace_back("/near", vec(1, 0.2f));  // a later duplicate wins
    store.assign(std::move(rows));
    ASSERT_EQ(store.size(), 5u);
    EXPECT_FLOAT_EQ(store.find("/near")[1], 0.2f);

    const auto top = top_similar_by_features(store, "/q", 10);
    ASSERT_EQ(top.size(), 4u) << "every other track, never the query";
    EXPECT_EQ(top[0].first, "/near");
    EXPECT_NEAR(top[0].second, (1 / std::sqrt(1.04f) + 1) / 2, 1e-6);
    EXPECT_EQ(top[1].first, "/side");  // 0.5, stored before /zero (also 0.5)
    EXPECT_EQ(top[2].first, "/zero");
    EXPECT_FLOAT_EQ(top[2].second, 0.5f);
    EXPECT_EQ(top[3].first, "/far");
    EXPECT_FLOAT_EQ(top[3].second, 0.0f);
    EXPECT_EQ(top_similar_by_features(store, "/q", 2), std::vector(top.begin(), top.begin() + 2));
    EXPECT_TRUE(top_similar_by_features(store, "/absent", 5).empty());

    const std::vector<std::string> none{"/x", "/y"};
    EXPECT_EQ(mean_similarity_to(store, "/q", none), 0.0f);
    EXPECT_EQ(mean_similarity_to(store, "/absent", std::vector<std::string>{"/q"}), 0.0f);
    EXPECT_FLOAT_EQ(mean_similarity_to(store, "/q", std::vector<std::string>{"/q"}), 1.0f);
    // /far has cosine −1, /zero counts as 0, /x is skipped: (−1 + 0) / 2 → 0.25.
    EXPECT_FLOAT_EQ(mean_similarity_to(store, "/q", std::vector<std::string>{"/far", "/zero", "/x"}), 0.25f);
}

// Below twenty tracks the vectors stay raw: a stored value near 1e20 is finite in single
// precision, but its square is not.
TEST_F(StoreTest, HugeRawValuesStillRankAndAverage) {
    std::vector<std::pair<std::string, std::vector<float>>> rows;
    rows.emplace_back("/q", vec(3e20f, 1e20f));
    rows.emplace_back("/same", vec(6e20f, 2e20f));
    rows.emplace_back("/opposite", vec(-3e20f, -1e20f));
    for (int i = 0; i < 12; ++i) rows.emplace_back("/side" + std::to_string(i), vec(-1e20f, 3e20f + 1e19f * i));
    store.assign(std::move(rows));

    const auto top = top_similar_by_features(store, "/q", 20);
    ASSERT_EQ(top.size(), 14u);
    EXPECT_EQ(top.front().first, "/same");
    EXPECT_NEAR(top.front().second, 1.0f, 1e-6);
    EXPECT_EQ(top.back().first, "/opposite");
    EXPECT_NEAR(top.back().second, 0.0f, 1e-6);
    for (const auto& [path, score] : top) EXPECT_TRUE(score >= 0.0f && score <= 1.0f) << path << " " << score;
    EXPECT_NEAR(mean_similarity_to(store, "/q", std::vector<std::string>{"/same", "/opposite"}), 0.5f, 1e-6);
}

// From twenty tracks on the vectors are z-scored: a huge value far from its dimension's mean
// (one damaged row among many) lies beyond single range before the division brings it back.
TEST_F(StoreTest, HugeValuesFarFromTheirMeanStillRankOnceZScored) {
    std::vector<std::pair<std::string, std::vector<float>>> rows;
    for (int i = 0; i < 24; ++i) rows.emplace_back("/big" + std::to_string(i), vec(3e38f, 1.0f + 0.01f * i));
    rows.emplace_back("/q", vec(-3e38f, 1.0f));
    rows.emplace_back("/other", vec(-3e38f, 1.1f));
    store.assign(std::move(rows));
    ASSERT_EQ(store.size(), 26u);
    store.for_each([](const std::string& path, std::span<const float> v) {
        for (float x : v) ASSERT_TRUE(std::isfinite(x)) << path;
    });

    const auto top = top_similar_by_features(store, "/q", 30);
    ASSERT_EQ(top.size(), 25u);
    EXPECT_EQ(top.front().first, "/other");
    for (const auto& [path, score] : top) EXPECT_TRUE(score >= 0.0f && score <= 1.0f) << path << " " << score;
    const float mean = mean_similarity_to(store, "/q", std::vector<std::string>{"/other", "/big0"});
    EXPECT_TRUE(mean >= 0.0f && mean <= 1.0f) << mean;
}

TEST(FeatureArray, ReadsJsonNumberArraysAndNothingElse) {
    struct Case {
        const char* text;
        bool ok;
        std::vector<float> values;
    };
    const Case cases[] = {
        {"[]", true, {}},
        {" [ 0.1 , -2e3,0, 1E-2 ]\n", true, {0.1f, -2000.0f, 0.0f, 0.01f}},
        {"[0.6]", true, {0.6f}},
        {"[1e-60]", true, {0.0f}},
        {"[-0.0000001e-400, 1e-40]", true, {-0.0f, 1e-40f}},
        {"[1e400]", false, {}},
        {"[1e60]", false, {}},
        {"[1,]", false, {}},
        {"[,1]", false, {}},
        {"[01]", false, {}},
        {"[.5]", false, {}},
        {"[5.]", false, {}},
        {"[+1]", false, {}},
        {"[1e]", false, {}},
        {"[nan]", false, {}},
        {"[null]", false, {}},
        {"[[1]]", false, {}},
        {"[1] x", false, {}},
        {"[1", false, {}},
        {"", false, {}},
        {"{}", false, {}},
    };
    for (const auto& c : cases) {
        std::vector<float> out{7.0f};
        EXPECT_EQ(read_feature_array(c.text, out), c.ok) << c.text;
        std::vector<float> expected{7.0f};
        if (c.ok) expected.insert(expected.end(), c.values.begin(), c.values.end());
        EXPECT_EQ(out, expected) << c.text;
    }
}

TEST(FeatureArray, DoublePrecisionKeepsWhatSinglePrecisionWouldShift) {
    std::vector<double> out;
    ASSERT_TRUE(read_number_array("[0.1, 1e60, -1e-400, 0.0833333333333333]", out));
    EXPECT_EQ(out, (std::vector<double>{0.1, 1e60, -0.0, 0.0833333333333333}));
    for (const char* refused : {"[1e400]", "[1,]", "[\"1\"]", "[1] x"}) {
        out = {2.0};
        EXPECT_FALSE(read_number_array(refused, out)) << refused;
        EXPECT_EQ(out, std::vector<double>{2.0}) << refused;
    }
}

}  // namespace
}  // namespace mavelin::ml
