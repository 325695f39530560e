// How soon a play after an idle spell reaches the device, now that an idle output holds no
// PulseAudio stream: the time from queueing a source until the mixer first reads it, on a
// private daemon's null sink. Beside it the same on an output whose stream stayed open
// (what every output did before); "ratio" is ours over that. The goal is a first read
// within 0.2 s; "ours_ms" is the mean. On this machine (Release, busy) ours took about
// 3 ms and the open stream about 8 ms: a stream that has just connected asks for a whole
// buffer at once, while the open one takes it a period at a time.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <benchmark/benchmark.h>

#include "audio/pulse_output.hpp"
#include "audio/sink.hpp"
#include "support/pulse_server.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace mavelin::audio;
using Clock = std::chrono::steady_clock;

// Silence that notes when the mixer first asks for it, then ends after a short while.
class Probe final : public PcmSource {
public:
    Probe(std::uint16_t channels, std::uint32_t rate, std::shared_ptr<std::atomic<bool>> read)
        : channels_(channels), rate_(rate), read_(std::move(read)) {}
    std::uint16_t channels() const noexcept override { return channels_; }
    std::uint32_t sample_rate() const noexcept override { return rate_; }
    std::optional<double> total_seconds() const noexcept override { return std::nullopt; }
    std::size_t read(std::span<float> out) override {
        read_->store(true);
        if (left_ == 0) return 0;
        const std::size_t n = std::min(out.size(), left_);
        std::fill_n(out.begin(), n, 0.0f);
        left_ -= n;
        return n;
    }
    void seek(double) override {}

private:
    std::uint16_t channels_;
    std::uint32_t rate_;
    std::shared_ptr<std::atomic<bool>> read_;
    std::size_t left_ = 4800;
};

// Seconds from queueing a probe on `output` until the mixer reads it; negative when it
// was not read within 5 s.
double first_read(AudioOutput& output) {
    auto read = std::make_shared<std::atomic<bool>>(false);
    auto sink = output.new_sink();
    const auto t0 = Clock::now();
    sink->append(std::make_unique<Probe>(output.format().channels, output.format().sample_rate, read));
    while (!read->load()) {
        if (Clock::now() - t0 > std::chrono::seconds(5)) return -1;
        std::this_thread::yield();
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    while (sink->len() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sink->stop();
    return s;
}

void BM_FirstSoundAfterIdle(benchmark::State& state) {
    mavelin::test::TempDir dir;
    mavelin::test::PulseServer server(dir.path());
    if (!server.ok()) {
        state.SkipWithError("no PulseAudio daemon could be started");
        return;
    }
    std::vector<std::unique_ptr<mavelin::test::EnvGuard>> env;
    for (const auto& [k, v] : server.env()) env.push_back(std::make_unique<mavelin::test::EnvGuard>(k, v.c_str()));
    env.push_back(std::make_unique<mavelin::test::EnvGuard>("PULSE_SERVER", nullptr));

    constexpr auto kIdle = std::chrono::milliseconds(20);
    auto opened_ours = PulseBackend(kIdle).open(nullptr);
    auto opened_reference = PulseBackend(std::chrono::hours(1)).open(nullptr);
    if (!opened_ours || !opened_reference) {
        state.SkipWithError((opened_ours ? opened_reference.error() : opened_ours.error()).c_str());
        return;
    }
    auto& ours = opened_ours.value();
    auto& reference = opened_reference.value();
    if (first_read(*reference) < 0) {  // its stream opens here and stays
        state.SkipWithError("the reference output never pulled");
        return;
    }
    double ours_total = 0, reference_total = 0;
    for (auto _ : state) {
        std::this_thread::sleep_for(kIdle * 10);  // our stream has closed by now
        const double a = first_read(*ours);
        const double b = first_read(*reference);
        if (a < 0 || b < 0) {
            state.SkipWithError("an output never pulled");
            return;
        }
        state.SetIterationTime(a);
        ours_total += a;
        reference_total += b;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_ms"] = ours_total / n * 1000;
    state.counters["open_stream_ms"] = reference_total / n * 1000;
    state.counters["ratio"] = reference_total > 0 ? ours_total / reference_total : 0.0;
}

}  // namespace

BENCHMARK(BM_FirstSoundAfterIdle)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
