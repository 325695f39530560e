// The audio analysis against its references, each in the same run, as "ratio" or
// "speedup" counters:
//  - extract_features of a 4-minute 44.1 kHz stereo file (noise and tones) over the bare
//    decode of the whole file (goal: ratio at most 0.5);
//  - the batch of 64 ninety-second files on all cores over the same batch on one thread
//    (goal: speedup at least half the core count), beside the bare decode of each file's
//    first minute;
//  - with 100k stored rows, the feature-store reload over the bare read of the rows (goal:
//    at most 3) and a top-20 ranking over a bare loop of the 100k cosines (goal: at most 2).
#include <sched.h>

#include <chrono>
#include <cmath>
#include <random>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "audio/audio_source.hpp"
#include "ml/batch_extraction.hpp"
#include "ml/feature_extraction.hpp"
#include "ml/feature_store.hpp"
#include "stats/analysis_tables.hpp"
#include "support/audio_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace mavelin;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Pink noise under two tones, stereo at 44.1 kHz.
std::string make_track(const test::TempDir& dir, const std::string& name, int seconds, const std::string& codec) {
    // The path goes into a shell command inside single quotes, so neither the folder nor `name`
    // may hold a quote of that kind.
    const auto out = (dir / name).string();
    const std::string cmd = fmt::format(
        "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i 'anoisesrc=d={0}:c=pink:r=44100:a=0.2' "
        "-f lavfi -i 'sine=f=440:d={0}:r=44100' -f lavfi -i 'sine=f=659:d={0}:r=44100' "
        "-filter_complex 'amix=inputs=3,aformat=channel_layouts=stereo' -ar 44100 {1} '{2}'",
        seconds, codec, out);
    // A failed encode stops the run here, before any benchmark can time a missing or partial file.
    if (test::run_shell(cmd) != 0) throw std::runtime_error("ffmpeg failed for " + name);
    return out;
}

// Reads the file in chunks of up to 8192 floats and drops them, returning how many it read.
// `limit` counts floats over both channels, not frames: a minute of 44.1 kHz stereo is 2 * 44100 *
// 60 = 5,292,000. With full reads that is 645 chunks of 8192 and a last one cut to 8160, so the
// total never passes the limit. The default limit reads to the end of the file.
std::size_t decode(const std::string& path, std::size_t limit = SIZE_MAX) {
    auto src = audio::open_audio_source(path);
    if (!src.ok()) throw std::runtime_error(src.error());
    float buf[8192];
    std::size_t total = 0;
    while (total < limit) {
        const std::size_t n = src.value().read(std::span(buf).first(std::min<std::size_t>(8192, limit - total)));
        if (n == 0) break;
        total += n;
    }
    // Makes the decoded samples count as used, so the compiler cannot drop the work being timed.
    benchmark::DoNotOptimize(buf[0]);
    return total;
}

// `dir` has to stay the first member: the two initialisers below write into it, and members are
// built in the order of declaration.
struct Tracks {
    test::TempDir dir;
    std::string flac = make_track(dir, "long.flac", 240, "-c:a flac");
    std::string mp3 = make_track(dir, "long.mp3", 240, "-c:a libmp3lame -b:a 192k");
};
// Built on the first call, which encodes both files even when only one of the extraction
// benchmarks runs. The callers pass the path as an argument, so the encoding ends before their
// timed loop begins.
Tracks& tracks() {
    static Tracks t;
    return t;
}

// Times an extraction and a whole decode in turn within each iteration, so a slow spell of the
// machine tends to touch both. Only the extraction is reported as the iteration's time. The ratio
// divides the sums: three extractions of 0.2 s over three decodes of 0.5 s give 0.6 / 1.5 = 0.4.
void extract_vs_decode(benchmark::State& state, const std::string& path) {
    double ours = 0, decode_total = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(ml::extract_features(path).bpm);
        const double t = since(t0);
        auto t1 = Clock::now();
        decode(path);
        decode_total += since(t1);
        ours += t;
        state.SetIterationTime(t);
    }
    state.counters["decode_s"] = decode_total / static_cast<double>(state.iterations());
    state.counters["ratio"] = ours / decode_total;
}
void BM_ExtractFlac(benchmark::State& s) { extract_vs_decode(s, tracks().flac); }
void BM_ExtractMp3(benchmark::State& s) { extract_vs_decode(s, tracks().mp3); }

// One whole batch through the start-up path of the command, until "ml:extract-done".
double run_batch(const std::shared_ptr<stats::StatsDatabase>& db, int threads) {
    test::TestApp app;
    app.state().manage(db);
    auto progress = std::make_shared<ml::ExtractionProgress>();
    auto t0 = Clock::now();
    ml::BatchRunner runner;
    runner.threads = threads;
    auto started = ml::start_feature_extraction(true, app, progress, runner);
    if (!started.ok()) throw std::runtime_error(started.error());
    // The start call does not wait for the work, so the clock runs until the event arrives, for at
    // most 600,000 ms, or ten minutes.
    if (!app.wait_event("ml:extract-done", 600000)) throw std::runtime_error("the batch did not end");
    return since(t0);
}

void BM_BatchAllCoresVsOneThread(benchmark::State& state) {
    test::TempDir dir;
    auto db = stats::create_stats_database(dir.path(), {.start_maintenance = false});
    std::vector<std::string> files;
    for (int i = 0; i < 64; ++i) {
        files.push_back(make_track(dir, fmt::format("t{}.flac", i), 90, "-c:a flac"));
        // The batch is handed the database and no list of files, so these rows are how it learns
        // of the 64 tracks.
        db->locked([&](sqlite::Connection& c) {
            auto st = c.prepare("INSERT INTO track_stats (path, play_count) VALUES (?1, 1)");
            st.bind(1, files.back());
            st.run();
        });
    }
    double all = 0, one = 0, bare = 0;
    for (auto _ : state) {
        // The three times are overwritten, not summed, so the counters describe the last
        // iteration; the registration below asks for just one.
        all = run_batch(db, 0);
        one = run_batch(db, 1);
        auto t0 = Clock::now();
        for (const auto& f : files) decode(f, 2 * 44100 * 60);
        bare = since(t0);
        state.SetIterationTime(all);
    }
    state.counters["one_thread_s"] = one;
    state.counters["bare_decode_s"] = bare;
    // The cores this process may run on: pinned to a few (taskset), the batch cannot go
    // faster than those, and the machine's count made the goal unreachable.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // A failed call counts as 0 cores, which makes the next line fall back to the hardware's
    // thread count.
    const int usable = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 0;
    state.counters["cores"] = usable > 0 ? usable : static_cast<int>(std::thread::hardware_concurrency());
    state.counters["machine_cores"] = std::thread::hardware_concurrency();
    // For example, 40 s on one thread and 8 s on all cores give 5, which meets the goal on 8
    // cores, where half the count is 4.
    state.counters["speedup"] = one / all;
}

// The generator comes by reference so that its state moves on; a copy would give every row the
// same numbers.
std::string array_text(std::mt19937& rng, std::size_t n) {
    std::normal_distribution<float> d(0.0f, 1.0f);
    std::vector<float> v(n);
    for (auto& x : v) x = d(rng);
    return dump(json(v));
}

// The folder is declared before the database, so it exists when the database is created in it and
// is removed only after this handle is released. The fixed seed keeps the rows alike from one run
// to the next.
struct ManyRows {
    test::TempDir dir;
    std::shared_ptr<stats::StatsDatabase> db = stats::create_stats_database(dir.path(), {.start_maintenance = false});
    ManyRows() {
        std::mt19937 rng(7);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        db->locked([&](sqlite::Connection& c) {
            // One transaction holds all the inserts; without it SQLite would commit each of the
            // 100,000 rows by itself.
            c.exec("BEGIN");
            auto st = c.prepare(
                "INSERT INTO track_features (path, version, extracted_at, duration_analyzed, bpm, rms, zcr, centroid, "
                "rolloff, flatness, chroma, mfcc) VALUES (?1, 1, '2026-01-01T00:00:00+00:00', 60, ?2, ?3, ?4, ?5, ?6, "
                "?7, ?8, ?9)");
            for (int i = 0; i < 100000; ++i) {
                st.bind_all(fmt::format("/music/artist {}/album {}/track {}.flac", i % 997, i % 97, i), 60 + 140 * u(rng),
                            u(rng) * 0.3, 500 + 3000 * u(rng), 500 + 3000 * u(rng), 2000 + 6000 * u(rng), u(rng),
                            array_text(rng, 12), array_text(rng, 13));
                st.run();
                // SQLite refuses new bindings on a statement that has been stepped and not reset.
                st.reset();
            }
            c.exec("COMMIT");
        });
    }
};
ManyRows& many() {
    static ManyRows m;
    return m;
}

void BM_Reload100kVsBareRead(benchmark::State& state) {
    auto& m = many();
    ml::SharedFeatureStore features;
    double ours = 0, bare = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        auto n = ml::rebuild_shared_feature_store(features, *m.db);
        const double t = since(t0);
        // A reload that lost rows would look fast, so a wrong count marks the benchmark as failed.
        if (!n.ok() || n.value() != 100000) state.SkipWithError("reload");
        auto t1 = Clock::now();
        benchmark::DoNotOptimize(stats::all_feature_vectors(*m.db).size());
        bare += since(t1);
        ours += t;
        state.SetIterationTime(t);
    }
    state.counters["bare_read_s"] = bare / static_cast<double>(state.iterations());
    state.counters["ratio"] = ours / bare;
}

void BM_Top20Of100kVsBareCosines(benchmark::State& state) {
    auto& m = many();
    ml::FeatureStore store;
    ml::build_feature_store(store, *m.db);
    // The reference: the same vectors in one plain array, one cosine each, nothing kept.
    std::vector<float> flat;
    // The vectors lie end to end, `kFeatureDim` floats each, so row r starts at r * `kFeatureDim`.
    // The copy is made before the loop and is not timed.
    store.for_each([&](const std::string&, std::span<const float> v) { flat.insert(flat.end(), v.begin(), v.end()); });
    // Must equal a path that `ManyRows` writes: i = 5 gives artist 5 % 997 = 5, album 5 % 97 = 5
    // and track 5.
    const std::string query = "/music/artist 5/album 5/track 5.flac";
    const auto q = store.find(query);
    double ours = 0, bare = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(ml::top_similar_by_features(store, query, 20).size());
        const double t = since(t0);
        auto t1 = Clock::now();
        float acc = 0;
        for (std::size_t r = 0; r + ml::kFeatureDim <= flat.size(); r += ml::kFeatureDim) {
            float dot = 0, qq = 0, vv = 0;
            for (std::size_t d = 0; d < ml::kFeatureDim; ++d) {
                dot += q[d] * flat[r + d];
                qq += q[d] * q[d];
                vv += flat[r + d] * flat[r + d];
            }
            // Summing the cosines and handing the sum to `DoNotOptimize` keeps the reference loop
            // from being removed as unused.
            acc += dot / (std::sqrt(qq) * std::sqrt(vv));
        }
        benchmark::DoNotOptimize(acc);
        bare += since(t1);
        ours += t;
        state.SetIterationTime(t);
    }
    state.counters["bare_loop_s"] = bare / static_cast<double>(state.iterations());
    state.counters["ratio"] = ours / bare;
}

}  // namespace

// With manual time the report shows what `SetIterationTime` was given; otherwise the reference
// work inside each iteration would be counted too.
BENCHMARK(BM_ExtractFlac)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ExtractMp3)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BatchAllCoresVsOneThread)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Reload100kVsBareRead)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Top20Of100kVsBareCosines)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
