// Waveform cost. Computing the 60 values of a 5-minute FLAC against only decoding it
// through the same source (target: at most 1.2x, reported as "ratio"); and a cache hit
// against a bare stat plus 60-byte read of the same file.
#include <chrono>
#include <cstdio>
#include <fstream>

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include "audio/audio_source.hpp"
#include "audio/waveform.hpp"
#include "support/audio_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace {

using mavelin::test::ToneSpec;
using Clock = std::chrono::steady_clock;

struct Fixture {
    mavelin::test::TempDir dir;
    std::string flac = (dir / "five-minutes.flac").string();
    Fixture() { mavelin::test::make_with_ffmpeg(flac, ToneSpec{.seconds = 300.0}); }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void BM_WaveformVsDecode(benchmark::State& state) {
    const auto& path = fixture().flac;
    double ours_total = 0, decode_total = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        auto src = mavelin::audio::open_audio_source(path);
        if (!src.ok()) {
            state.SkipWithError(src.error().c_str());
            return;
        }
        float buf[16384];
        std::size_t samples = 0;
        while (std::size_t n = src.value().read(buf)) samples += n;
        benchmark::DoNotOptimize(samples);
        const double decode = seconds_since(t0);

        auto t1 = Clock::now();
        auto w = mavelin::audio::compute_waveform(path);
        if (!w.ok()) {
            state.SkipWithError(w.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(w.value()[0]);
        const double ours = seconds_since(t1);
        state.SetIterationTime(ours);
        ours_total += ours;
        decode_total += decode;
    }
    state.counters["decode_s"] = decode_total / static_cast<double>(state.iterations());
    state.counters["ratio"] = ours_total / decode_total;
}

void BM_CacheHit(benchmark::State& state) {
    const auto& path = fixture().flac;
    const auto cache = fixture().dir / "waveforms";
    if (!mavelin::audio::get_cached_waveform(cache, path).ok()) {
        state.SkipWithError("waveform failed");
        return;
    }
    const auto file = cache / *mavelin::audio::waveform_cache_name(path);
    double ours_total = 0, bare_total = 0;
    constexpr int kBatch = 200;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(mavelin::audio::get_cached_waveform(cache, path));
        const double ours = seconds_since(t0) / kBatch;

        // The reference: the least a hit must do (one stat, one 60-byte read).
        auto t1 = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            struct stat st {};
            ::stat(path.c_str(), &st);
            char bytes[61];
            std::FILE* f = std::fopen(file.c_str(), "rb");
            benchmark::DoNotOptimize(std::fread(bytes, 1, sizeof bytes, f));
            std::fclose(f);
        }
        const double bare = seconds_since(t1) / kBatch;
        state.SetIterationTime(ours);
        ours_total += ours;
        bare_total += bare;
    }
    state.counters["bare_us"] = 1e6 * bare_total / static_cast<double>(state.iterations());
    state.counters["ratio"] = ours_total / bare_total;
}

}  // namespace

BENCHMARK(BM_WaveformVsDecode)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CacheHit)->UseManualTime()->Unit(benchmark::kMicrosecond);
