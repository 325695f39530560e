// The predictor, its statistics, discovery and the nearest-neighbour index on the
// statistics benchmarks' store (100k tracks, 1M sessions) with a feature row per track
// around 300 album-like centres and 1M playback events, each beside its reference in the
// same run, reported as counters:
//  - the index build on all cores over the same build on one thread ("speedup");
//  - the rebuild from the store's rows over a bare read of them and the same build ("ratio");
//  - 1,000 find-nearest queries (k 40) over a brute-force scan of the same vectors for
//    the same queries ("speedup", goal at least 10) and their mean recall@40 against that
//    scan (goal at least 0.9);
//  - predict_top_tracks(25) with the transitions cached over its bare statements ("ratio",
//    goal at most 1.5 and under 100 ms); the refill of the transitions apart;
//  - the prediction statistics over their bare statements (the same goals);
//  - discovery from the 12 favourites over 12 bare cosine scans of the 100k vectors, and
//    beside it the bare read of what its filters need of the rows played 3 times or more
//    (path, artist, title, length: nearly every row in a long history) as "played_rows_ms".
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <tbb/global_control.h>

#include "ml/discovery.hpp"
#include "ml/feature_store.hpp"
#include "ml/prediction_stats.hpp"
#include "ml/predictor.hpp"
#include "ml/vector_index.hpp"
#include "stats/recommendation_tables.hpp"
#include "stats_bench_store.hpp"

using namespace mavelin;
using namespace mavelin::bench;

namespace {

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

constexpr int kSessions = 1000000;

// The index's rows read by a bare loop over the query: the reference of the rebuild from the
// store, and the rows the build and search benchmarks start from.
std::vector<std::pair<std::string, ml::IndexVector>> bare_index_rows(StatsDatabase& db) {
    std::vector<std::pair<std::string, ml::IndexVector>> out;
    db.locked([&](sqlite::Connection& c) {
        auto st = c.prepare("SELECT path, bpm, rms, zcr, centroid, rolloff, flatness, chroma, mfcc FROM track_features");
        while (st.step()) {
            stats::FeatureRow row{st.f64(1), st.f64(2), st.f64(3), st.f64(4), st.f64(5), st.f64(6), st.text(7),
                                  st.text(8)};
            if (auto v = ml::index_vector(row)) out.emplace_back(st.text(0), *v);
        }
    });
    return out;
}

struct World {
    std::shared_ptr<StatsDatabase> db;
    std::shared_ptr<ml::SharedFeatureStore> features = std::make_shared<ml::SharedFeatureStore>();
    std::unique_ptr<ml::MusicPredictor> predictor;
    std::vector<std::pair<std::string, ml::IndexVector>> index_rows;
};

World& world() {
    static World w = [] {
        World w;
        w.db = create_stats_database(analysed_store(kSessions), {.start_maintenance = false});
        ml::rebuild_shared_feature_store(*w.features, *w.db).value();
        w.predictor = std::make_unique<ml::MusicPredictor>(w.db, w.features);
        w.index_rows = bare_index_rows(*w.db);
        return w;
    }();
    return w;
}

// ------------------------------------------------------------------ vector index

void BM_IndexBuildAllCoresVsOneThread(benchmark::State& state) {
    auto& w = world();
    double ours = 0, one = 0;
    for (auto _ : state) {
        ml::VectorIndex index;
        auto rows = w.index_rows;
        auto t0 = Clock::now();
        const auto n = index.rebuild_from(std::move(rows));
        const double t = since(t0);
        if (n != w.index_rows.size()) state.SkipWithError("index size");
        {
            tbb::global_control single(tbb::global_control::max_allowed_parallelism, 1);
            ml::VectorIndex serial;
            auto rows1 = w.index_rows;
            auto t1 = Clock::now();
            serial.rebuild_from(std::move(rows1));
            one += since(t1);
        }
        ours += t;
        state.SetIterationTime(t);
    }
    state.counters["vectors"] = static_cast<double>(w.index_rows.size());
    state.counters["one_thread_s"] = one / static_cast<double>(state.iterations());
    state.counters["speedup"] = one / ours;
}
BENCHMARK(BM_IndexBuildAllCoresVsOneThread)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// The rebuild as the command runs it, rows read from the store, over the bare read of the
// same rows followed by the same build ("ratio", goal at most 1.1).
void BM_IndexRebuildFromStoreVsBareRead(benchmark::State& state) {
    auto& w = world();
    double ours = 0, bare = 0;
    for (auto _ : state) {
        ml::VectorIndex index;
        auto t0 = Clock::now();
        const auto n = index.rebuild(*w.db);
        const double t = since(t0);
        if (n != w.index_rows.size()) state.SkipWithError("index size");
        auto t1 = Clock::now();
        ml::VectorIndex reference;
        reference.rebuild_from(bare_index_rows(*w.db));
        bare += since(t1);
        ours += t;
        state.SetIterationTime(t);
    }
    state.counters["bare_read_s"] = bare / static_cast<double>(state.iterations());
    state.counters["ratio"] = ours / bare;
}
BENCHMARK(BM_IndexRebuildFromStoreVsBareRead)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

float squared_l2(const ml::IndexVector& a, const ml::IndexVector& b) noexcept {
    float s = 0;
    for (std::size_t d = 0; d < ml::kIndexDim; ++d) {
        const float x = a[d] - b[d];
        s += x * x;
    }
    return s;
}

// The exact k nearest other rows of row `q`, by a scan of every vector.
std::vector<std::size_t> brute_force(const std::vector<std::pair<std::string, ml::IndexVector>>& rows, std::size_t q,
                                     std::size_t k, std::vector<std::pair<float, std::size_t>>& scratch) {
    scratch.clear();
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (i != q) scratch.emplace_back(squared_l2(rows[q].second, rows[i].second), i);
    std::partial_sort(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(k), scratch.end());
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < k; ++i) out.push_back(scratch[i].second);
    return out;
}

void BM_IndexSearchK40VsBruteForce(benchmark::State& state) {
    auto& w = world();
    static ml::VectorIndex index;
    if (index.size() == 0) index.rebuild_from(w.index_rows);
    constexpr std::size_t kQueries = 1000, kK = 40;
    std::vector<std::size_t> queries;
    for (std::size_t q = 0; q < kQueries; ++q) queries.push_back((q * 7919) % w.index_rows.size());

    std::vector<std::vector<std::size_t>> exact;
    std::vector<std::pair<float, std::size_t>> scratch;
    double ours = 0, bare = 0, recall = 0;
    for (auto _ : state) {
        std::vector<std::vector<ml::NeighborTrack>> found(kQueries);
        auto t0 = Clock::now();
        for (std::size_t q = 0; q < kQueries; ++q) found[q] = index.nearest(w.index_rows[queries[q]].first, kK);
        const double t = since(t0);
        auto t1 = Clock::now();
        exact.clear();
        for (std::size_t q : queries) exact.push_back(brute_force(w.index_rows, q, kK, scratch));
        bare += since(t1);
        ours += t;
        state.SetIterationTime(t);
        double hits = 0;
        for (std::size_t q = 0; q < kQueries; ++q) {
            std::unordered_set<std::string_view> truth;
            for (std::size_t i : exact[q]) truth.insert(w.index_rows[i].first);
            for (const auto& n : found[q]) hits += truth.contains(n.path);
        }
        recall = hits / static_cast<double>(kQueries * kK);
    }
    state.counters["brute_force_s"] = bare / static_cast<double>(state.iterations());
    state.counters["speedup"] = bare / ours;
    state.counters["recall_at_40"] = recall;
}
BENCHMARK(BM_IndexSearchK40VsBruteForce)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// ------------------------------------------------------------------ predictor

// The statements one scoring run issues, each stepped bare: 2000 tracks by plays, the
// hourly and weekday counts (kept summaries), the 200 reference candidates and the volume
// changes grouped by path.
double predictor_statements(StatsDatabase& db) {
    return db.locked([](sqlite::Connection& c) {
        const std::string tracks =
            std::string("SELECT ") + std::string(stats::kTrackStatsColumns) + " FROM track_stats ORDER BY play_count DESC LIMIT ?1";
        double sink = 0;
        for (std::int64_t limit : {2000, 200}) {
            auto st = c.prepare(tracks);
            st.bind(1, limit);
            sink += step_all(st);
        }
        for (const char* sql :
             {"SELECT play_hour, SUM(n) FROM session_hour_counts WHERE play_hour IS NOT NULL GROUP BY play_hour",
              "SELECT play_weekday, SUM(n) FROM session_hour_counts WHERE play_weekday IS NOT NULL GROUP BY play_weekday",
              "SELECT path, SUM(CASE WHEN value_after > value_before THEN value_after - value_before ELSE 0 END), "
              "SUM(CASE WHEN value_after < value_before THEN value_before - value_after ELSE 0 END), COUNT(*) "
              "FROM playback_events WHERE event_type = 'volume_change' AND value_before IS NOT NULL "
              "AND value_after IS NOT NULL GROUP BY path"}) {
            auto st = c.prepare(sql);
            sink += step_all(st);
        }
        return sink;
    });
}

// The scoring run with its transitions filled and still fresh: the clock's monotonic time
// stays at the refill's.
void BM_PredictTop25VsBareStatements(benchmark::State& state) {
    auto& w = world();
    const auto clock = ml::ScoringClock::now();
    ml::predict_top_tracks(*w.predictor, 25, std::nullopt, clock);
    double ours = 0, bare = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        const auto top = ml::predict_top_tracks(*w.predictor, 25, std::nullopt, clock);
        const double t = since(t0);
        if (top.size() != 25) state.SkipWithError("prediction");
        auto t1 = Clock::now();
        benchmark::DoNotOptimize(predictor_statements(*w.db));
        bare += since(t1);
        ours += t;
        state.SetIterationTime(t);
    }
    state.counters["bare_ms"] = 1e3 * bare / static_cast<double>(state.iterations());
    state.counters["ratio"] = ours / bare;
}
BENCHMARK(BM_PredictTop25VsBareStatements)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same run when the transitions are refilled first (none stored: from the last 1000
// plays), once in 300 s in use.
void BM_PredictTop25WithRefill(benchmark::State& state) {
    auto& w = world();
    for (auto _ : state) {
        w.predictor->transitions_refreshed_at().locked([](auto& at) { at.reset(); });
        benchmark::DoNotOptimize(ml::predict_top_tracks(*w.predictor, 25).size());
    }
}
BENCHMARK(BM_PredictTop25WithRefill)->Unit(benchmark::kMillisecond);

// ------------------------------------------------------------------ prediction statistics

// The hourly and weekday counts, the global totals' three statements and the hit rate.
double prediction_stats_statements(StatsDatabase& db) {
    return db.locked([](sqlite::Connection& c) {
        double sink = 0;
        for (const char* sql :
             {"SELECT play_hour, SUM(n) FROM session_hour_counts WHERE play_hour IS NOT NULL GROUP BY play_hour",
              "SELECT play_weekday, SUM(n) FROM session_hour_counts WHERE play_weekday IS NOT NULL GROUP BY play_weekday",
              "SELECT COUNT(*), COALESCE(SUM(play_count), 0), COALESCE(SUM(total_play_time), 0), "
              "COUNT(CASE WHEN play_count > 0 THEN 1 END) FROM track_stats",
              "SELECT path FROM track_stats ORDER BY play_count DESC LIMIT 1",
              "SELECT path FROM track_stats WHERE skip_count > 0 ORDER BY skip_count DESC LIMIT 1",
              "SELECT COUNT(*), COUNT(CASE WHEN played_to_completion = 1 THEN 1 END) FROM recommendation_events"}) {
            auto st = c.prepare(sql);
            sink += step_all(st);
        }
        return sink;
    });
}

void BM_PredictionStatsVsBareStatements(benchmark::State& state) {
    auto& w = world();
    double ours = 0, bare = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(ml::predictor_stats(*w.predictor).peak_hour);
        const double t = since(t0);
        auto t1 = Clock::now();
        benchmark::DoNotOptimize(prediction_stats_statements(*w.db));
        bare += since(t1);
        ours += t;
        state.SetIterationTime(t);
    }
    state.counters["bare_ms"] = 1e3 * bare / static_cast<double>(state.iterations());
    state.counters["ratio"] = ours / bare;
}
BENCHMARK(BM_PredictionStatsVsBareStatements)->UseManualTime()->Unit(benchmark::kMillisecond);

// ------------------------------------------------------------------ discovery

void BM_DiscoveryVs12BareScans(benchmark::State& state) {
    auto& w = world();
    const auto seeds = stats::favourite_candidates(*w.db, 12);
    if (seeds.size() != 12) state.SkipWithError("seeds");
    // The reference: the same normalised vectors in one plain array, one cosine per vector
    // and seed, nothing kept but the best.
    std::vector<float> flat;
    std::vector<std::vector<float>> seed_vectors;
    w.features->read([&](const ml::FeatureStore& store) {
        store.for_each([&](const std::string&, std::span<const float> v) { flat.insert(flat.end(), v.begin(), v.end()); });
        for (const auto& s : seeds) {
            const auto v = store.find(s);
            seed_vectors.emplace_back(v.begin(), v.end());
        }
        return 0;
    });
    double ours = 0, bare = 0, played = 0;
    std::uint64_t seed = 1;
    std::size_t offered = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        const auto found = ml::discover_recommendations(*w.predictor, 24, {}, seed++);
        const double t = since(t0);
        if (found.empty()) state.SkipWithError("discovery");
        offered = found.size();
        auto t1 = Clock::now();
        float best = -2;
        for (const auto& q : seed_vectors) {
            for (std::size_t r = 0; r + ml::kFeatureDim <= flat.size(); r += ml::kFeatureDim) {
                float dot = 0, qq = 0, vv = 0;
                for (std::size_t d = 0; d < ml::kFeatureDim; ++d) {
                    dot += q[d] * flat[r + d];
                    qq += q[d] * q[d];
                    vv += flat[r + d] * flat[r + d];
                }
                best = std::max(best, dot / std::sqrt(qq * vv + 1e-12f));
            }
        }
        benchmark::DoNotOptimize(best);
        bare += since(t1);
        auto t2 = Clock::now();
        benchmark::DoNotOptimize(w.db->locked([](sqlite::Connection& c) {
            auto st = c.prepare("SELECT path, artist, title, duration FROM track_stats NOT INDEXED WHERE play_count >= 3");
            return step_all(st);
        }));
        played += since(t2);
        ours += t;
        state.SetIterationTime(t);
    }
    state.counters["bare_ms"] = 1e3 * bare / static_cast<double>(state.iterations());
    state.counters["played_rows_ms"] = 1e3 * played / static_cast<double>(state.iterations());
    state.counters["ratio"] = ours / bare;
    state.counters["offered"] = static_cast<double>(offered);
}
BENCHMARK(BM_DiscoveryVs12BareScans)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
