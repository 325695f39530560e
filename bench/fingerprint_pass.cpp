// The background fingerprint pass over 96 tracks (30 s each, stereo, mp3 and flac) into a
// fresh statistics store, beside the plain single-thread loop a command-line fingerprinter
// would run over the same files (decode, fingerprint, nothing stored). Both run interleaved
// in each iteration; "ratio" is our time over the loop's. The pass's threads run at the
// lowest priority, so on a loaded machine its figure shows what is left over for it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "library/fingerprint_job.hpp"
#include "stats/fingerprint.hpp"
#include "stats/stats_database.hpp"
#include "support/audio_fixtures.hpp"
#include "support/temp_dir.hpp"

using namespace mavelin;
namespace fs = std::filesystem;

namespace {

constexpr int kTracks = 96;

struct Files {
    test::TempDir dir;
    std::vector<std::string> paths;
};

const Files& files() {
    static std::unique_ptr<Files> f = [] {
        auto out = std::make_unique<Files>();
        for (int i = 0; i < kTracks; ++i) {
            const bool flac = i % 2 == 0;
            auto p = out->dir / fmt::format("t{:03}.{}", i, flac ? "flac" : "mp3");
            if (!test::make_with_ffmpeg(p, {.seconds = 30.0, .frequency = 110.0 + 7 * i}, flac ? "" : "-b:a 192k"))
                throw std::runtime_error("ffmpeg failed");
            out->paths.push_back(p.string());
        }
        return out;
    }();
    return *f;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_PassVsSingleThreadLoop(benchmark::State& state) {
    const auto& f = files();
    double ours_total = 0, loop_total = 0;
    for (auto _ : state) {
        auto l0 = std::chrono::steady_clock::now();
        for (const auto& p : f.paths)
            if (!stats::compute_audio_fingerprint(p).ok()) throw std::runtime_error("unprintable " + p);
        loop_total += seconds_since(l0);

        test::TempDir store;
        auto db = stats::create_stats_database(store.path(), stats::OpenStatsOptions{.start_maintenance = false});
        library::FingerprintJob job;
        auto t0 = std::chrono::steady_clock::now();
        if (!job.start_worker(*db, f.paths, {})) throw std::runtime_error("pass not started");
        while (job.status().running) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const double ours = seconds_since(t0);
        const auto s = job.status();
        if (s.done != kTracks || s.skipped != 0) throw std::runtime_error("pass incomplete");
        state.SetIterationTime(ours);
        ours_total += ours;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["loop_s"] = loop_total / n;
    state.counters["threads"] = std::thread::hardware_concurrency();
    state.counters["ratio"] = ours_total / loop_total;
    state.SetItemsProcessed(state.iterations() * kTracks);
}
BENCHMARK(BM_PassVsSingleThreadLoop)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace
