// Decoding speed of the built-in path (our reader, I/O context, decoder and conversion
// to float) against the ffmpeg binary decoding the same file to nothing. Reports our
// time over ffmpeg's as "ratio".
#include <chrono>
#include <cstdlib>
#include <memory>

#include <benchmark/benchmark.h>

#include "audio/audio_source.hpp"
#include "support/audio_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace {

using mavelin::test::ToneSpec;

struct Fixture {
    mavelin::test::TempDir dir;
    std::string flac = (dir / "long.flac").string();
    std::string mp3 = (dir / "long.mp3").string();
    std::string m4a = (dir / "long.m4a").string();
    Fixture() {
        ToneSpec tone{.seconds = 120.0};
        mavelin::test::make_with_ffmpeg(flac, tone);
        mavelin::test::make_with_ffmpeg(mp3, tone, "-c:a libmp3lame -b:a 192k");
        mavelin::test::make_with_ffmpeg(m4a, tone, "-c:a aac -b:a 192k");
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void decode_vs_ffmpeg(benchmark::State& state, const std::string& path) {
    double ours_total = 0, ffmpeg_total = 0;
    std::size_t samples = 0;
    // One thread for ffmpeg too, as our decoder runs on one.
    const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -threads 1 -i '" + path + "' -f null - ";
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto src = mavelin::audio::open_audio_source(path);
        if (!src.ok()) {
            state.SkipWithError(src.error().c_str());
            return;
        }
        float buf[8192];
        samples = 0;
        while (std::size_t n = src.value().read(buf)) samples += n;
        benchmark::DoNotOptimize(buf[0]);
        double ours = seconds_since(t0);
        auto t1 = std::chrono::steady_clock::now();
        if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
        double theirs = seconds_since(t1);
        state.SetIterationTime(ours);
        ours_total += ours;
        ffmpeg_total += theirs;
    }
    state.counters["samples"] = static_cast<double>(samples);
    state.counters["ffmpeg_s"] = ffmpeg_total / static_cast<double>(state.iterations());
    state.counters["ratio"] = ours_total / ffmpeg_total;
}

void BM_DecodeFlac(benchmark::State& s) { decode_vs_ffmpeg(s, fixture().flac); }
void BM_DecodeMp3(benchmark::State& s) { decode_vs_ffmpeg(s, fixture().mp3); }
void BM_DecodeM4aIndexLast(benchmark::State& s) { decode_vs_ffmpeg(s, fixture().m4a); }

}  // namespace

BENCHMARK(BM_DecodeFlac)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DecodeMp3)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DecodeM4aIndexLast)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
