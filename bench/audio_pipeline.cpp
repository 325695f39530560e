// Speed of the whole sample pipeline after the decoder: equaliser ("Rock", so every band
// filters), balance, tap, volume with the soft clipper, 44.1 kHz stereo resampled to
// 48 kHz and mixed, as a multiple of real time. Beside it, a bare copy loop moving the
// same frames into the same output blocks; "ratio" is our time over the copy's.
// Instructions per frame, from a Release build:
//   valgrind --tool=callgrind '--toggle-collect=mavelin::audio::Sink::mix_into*' bench_audio_pipeline
// counts about 1.94e9 instructions for the 5 x 480256 output frames, about 810 per output
// frame, of which about 500 per input frame are the twenty equaliser sections and about
// 190 the resampler. On this machine the pipeline ran at about 390x real time on one core.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "audio/equaliser.hpp"
#include "audio/pipeline.hpp"
#include "audio/sink.hpp"

namespace {

using namespace mavelin::audio;

constexpr std::uint32_t kInRate = 44100;
constexpr std::uint32_t kOutRate = 48000;
constexpr std::size_t kSeconds = 10;
constexpr std::size_t kBlock = 256;  // output frames per pull, as the render thread asks

const std::vector<float>& input() {
    static const std::vector<float> v = [] {
        std::vector<float> s(kInRate * kSeconds * 2);
        for (std::size_t f = 0; f < kInRate * kSeconds; ++f) {
            const float x = 0.5f * std::sin(2.0f * 3.14159265f * 440.0f * float(f) / kInRate) +
                            0.2f * std::sin(2.0f * 3.14159265f * 6000.0f * float(f) / kInRate);
            s[2 * f] = x;
            s[2 * f + 1] = -x;
        }
        return s;
    }();
    return v;
}

class MemorySource final : public PcmSource {
public:
    explicit MemorySource(const std::vector<float>& s) : s_(s) {}
    std::uint16_t channels() const noexcept override { return 2; }
    std::uint32_t sample_rate() const noexcept override { return kInRate; }
    std::optional<double> total_seconds() const noexcept override { return double(kSeconds); }
    std::size_t read(std::span<float> out) override {
        const std::size_t n = std::min(out.size(), s_.size() - pos_);
        std::copy_n(s_.data() + pos_, n, out.data());
        pos_ += n;
        return n;
    }
    void seek(double) override {}

private:
    const std::vector<float>& s_;
    std::size_t pos_ = 0;
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_PipelineVsCopy(benchmark::State& state) {
    const auto& in = input();
    StageShared shared{std::make_shared<EqState>(float(kInRate)), std::make_shared<BalanceCell>(0.3f),
                       std::make_shared<SampleTap>()};
    shared.eq->load_preset("Rock");
    std::vector<float> out(kBlock * 2);
    double ours = 0, copy = 0;
    std::size_t frames_out = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        Sink sink;
        sink.set_volume(0.8f);
        sink.append(wrap_track_source(std::make_unique<MemorySource>(in), 0, shared));
        frames_out = 0;
        while (sink.len() > 0) {
            std::fill(out.begin(), out.end(), 0.0f);
            sink.mix_into(out, OutputFormat{kOutRate, 2});
            frames_out += kBlock;
            benchmark::DoNotOptimize(out.data());
        }
        const double t_ours = seconds_since(t0);

        auto t1 = std::chrono::steady_clock::now();
        for (std::size_t pos = 0; pos < in.size(); pos += kBlock * 2) {
            std::fill(out.begin(), out.end(), 0.0f);
            const std::size_t n = std::min(kBlock * 2, in.size() - pos);
            for (std::size_t i = 0; i < n; ++i) out[i] += in[pos + i];
            benchmark::DoNotOptimize(out.data());
        }
        const double t_copy = seconds_since(t1);
        state.SetIterationTime(t_ours);
        ours += t_ours;
        copy += t_copy;
    }
    const double audio_seconds = double(kSeconds) * double(state.iterations());
    state.counters["x_realtime"] = audio_seconds / ours;
    state.counters["copy_x_realtime"] = audio_seconds / copy;
    state.counters["ratio"] = ours / copy;
    state.counters["frames_out"] = double(frames_out);
}

}  // namespace

// The equaliser on the silence after music against the same equaliser on music: the filter
// memory left to decay into the subnormal range makes every operation many times slower on
// many processors. "ratio" is the silence's time over the music's; about 1 when the memory
// is flushed to zero. This machine's AMD EPYC pays little for subnormals: 1.03 without the
// flush, 0.99 with it; processors that trap to microcode for them pay far more.
void BM_EqualiserSilenceVsMusic(benchmark::State& state) {
    constexpr std::size_t kBlock = 1024;
    const auto& in = input();
    EqState eq(static_cast<float>(kInRate));
    eq.load_preset("Rock");
    const EqCoefficients c = eq.coefficients();
    std::vector<float> block(2 * kBlock);
    double silence = 0, music = 0;
    for (auto _ : state) {
        EqFilterMemory m;
        auto run = [&](bool sounding) {
            const auto t0 = std::chrono::steady_clock::now();
            for (std::size_t pos = 0; pos + 2 * kBlock <= in.size(); pos += 2 * kBlock) {
                if (sounding)
                    std::copy_n(in.data() + pos, 2 * kBlock, block.data());
                else
                    std::fill(block.begin(), block.end(), 0.0f);
                eq_process_block(c, m, block.data(), kBlock, 2);
                benchmark::DoNotOptimize(block.data());
            }
            return seconds_since(t0);
        };
        const double t_music = run(true);
        const double t_silence = run(false);  // right after the music, as between tracks
        state.SetIterationTime(t_silence);
        silence += t_silence;
        music += t_music;
    }
    state.counters["ratio"] = silence / music;
}

BENCHMARK(BM_PipelineVsCopy)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_EqualiserSilenceVsMusic)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
