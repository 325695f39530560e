// Decoding speed of the built-in path (our reader, I/O context, decoder and conversion
// to float) against the ffmpeg binary decoding the same file to nothing. A whole ffmpeg
// process spends a good part of its time starting up, so each round also times the same
// command on a one-second file of the same format: the difference of the two is ffmpeg's
// decoding alone. Reports our time over that as "ratio", and the start-up as
// "ffmpeg_startup_s".
#include <chrono>
#include <cstdlib>
#include <memory>

#include <benchmark/benchmark.h>

#include "audio/audio_source.hpp"
#include "support/audio_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace {

using mavelin::test::ToneSpec;

constexpr double kLongSeconds = 120.0;
constexpr double kShortSeconds = 1.0;

// One format: the file decoded, and the one-second file that times ffmpeg's start-up.
struct Pair {
    std::string long_file;
    std::string short_file;
};

struct Fixture {
    mavelin::test::TempDir dir;
    Pair flac = make("flac", "");
    Pair mp3 = make("mp3", "-c:a libmp3lame -b:a 192k");
    Pair m4a = make("m4a", "-c:a aac -b:a 192k");

    Pair make(const std::string& ext, const std::string& codec) {
        Pair p{(dir / ("long." + ext)).string(), (dir / ("short." + ext)).string()};
        mavelin::test::make_with_ffmpeg(p.long_file, ToneSpec{.seconds = kLongSeconds}, codec);
        mavelin::test::make_with_ffmpeg(p.short_file, ToneSpec{.seconds = kShortSeconds}, codec);
        return p;
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One thread for ffmpeg too, as our decoder runs on one.
std::string ffmpeg_command(const std::string& path) {
    return "ffmpeg -nostdin -hide_banner -loglevel error -threads 1 -i '" + path + "' -f null - ";
}

// Seconds that the command took, or a negative value when it failed.
double time_command(const std::string& cmd) {
    auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) return -1;
    return seconds_since(t0);
}

void decode_vs_ffmpeg(benchmark::State& state, const Pair& files) {
    const std::string& path = files.long_file;
    double ours_total = 0, long_total = 0, short_total = 0;
    std::size_t samples = 0;
    const std::string long_cmd = ffmpeg_command(files.long_file), short_cmd = ffmpeg_command(files.short_file);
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
        const double whole = time_command(long_cmd), startup = time_command(short_cmd);
        if (whole < 0 || startup < 0) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
        state.SetIterationTime(ours);
        ours_total += ours;
        long_total += whole;
        short_total += startup;
    }
    const double n = static_cast<double>(state.iterations());
    // long = S + 120 d and short = S + d for start-up S and one second's decoding d.
    const double per_second = (long_total - short_total) / (kLongSeconds - kShortSeconds);
    const double decode_only = per_second * kLongSeconds;
    const double startup = short_total - per_second * kShortSeconds;
    state.counters["samples"] = static_cast<double>(samples);
    state.counters["ffmpeg_s"] = long_total / n;
    state.counters["ffmpeg_startup_s"] = startup / n;
    state.counters["ffmpeg_decode_s"] = decode_only / n;
    state.counters["ratio"] = decode_only > 0 ? ours_total / decode_only : 0.0;
    state.counters["ratio_whole_process"] = ours_total / long_total;
}

void BM_DecodeFlac(benchmark::State& s) { decode_vs_ffmpeg(s, fixture().flac); }
void BM_DecodeMp3(benchmark::State& s) { decode_vs_ffmpeg(s, fixture().mp3); }
void BM_DecodeM4aIndexLast(benchmark::State& s) { decode_vs_ffmpeg(s, fixture().m4a); }

}  // namespace

BENCHMARK(BM_DecodeFlac)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DecodeMp3)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DecodeM4aIndexLast)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
