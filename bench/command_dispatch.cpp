// Cost of the command boundary: decoding a typical argument object, calling the body and
// encoding its record, against calling the same body directly with values already typed.
// And how long a quick asynchronous call waits while 32 slow ones hold worker threads.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "ipc/command_registry.hpp"
#include "ipc/runtime.hpp"
#include "support/test_app.hpp"

using namespace mavelin;

namespace {

struct Row {
    std::string path;
    std::optional<std::string> artist;
    double position = 0;
    std::uint32_t plays = 0;
    float gain = 0;
};
MAVELIN_RECORD(Row, path, artist, position, plays, gain)

Row body(std::string path, std::optional<std::string> artist, double position, std::uint32_t plays) {
    return Row{std::move(path), std::move(artist), position, plays, 0.5f};
}

const json kArgs = {{"path", "/music/Artist/Album/01 Song.flac"}, {"artist", "Artist"}, {"position", 12.5}, {"plays", 7}};
const std::vector<std::string> kKeys = {"path", "artist", "position", "plays"};

void BM_DirectCall(benchmark::State& state) {
    for (auto _ : state) {
        auto r = body("/music/Artist/Album/01 Song.flac", std::string("Artist"), 12.5, 7);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_DirectCall);

void BM_WrapperCall(benchmark::State& state) {
    test::TestApp app;
    std::string answer;
    for (auto _ : state) {
        ipc::Call call;
        call.name = "bench";
        call.args = kArgs;
        call.app = &app;
        call.responder = ipc::Responder([&](bool, std::string text) { answer = std::move(text); });
        ipc::detail::run_guarded(&body, call, kKeys);
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_WrapperCall);

void BM_QuickAsyncLatency(benchmark::State& state) {
    const int slow = static_cast<int>(state.range(0));
    std::atomic<bool> release{false};
    std::atomic<int> started{0};
    for (int i = 0; i < slow; ++i)
        Runtime::instance().spawn([&] {
            ++started;
            while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    while (started.load() < slow) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (auto _ : state) {
        std::promise<void> done;
        auto f = done.get_future();
        Runtime::instance().spawn([&] { done.set_value(); });
        f.wait();
    }
    release = true;
}
BENCHMARK(BM_QuickAsyncLatency)->Arg(0)->Arg(32)->UseRealTime();

}  // namespace
