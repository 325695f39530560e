// Draining 1,000 queued listens to a fake service on 127.0.0.1 beside the same number of
// bare requests of the shared HTTP client (target: within 1.3x), and saving a 1,000-entry
// queue beside an atomic write of the same bytes.
#include <benchmark/benchmark.h>

#include <string>

#include "core/atomic_file.hpp"
#include "integrations/listenbrainz_client.hpp"
#include "integrations/scrobble_queue.hpp"
#include "net/http_client.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"

using namespace mavelin;
using namespace mavelin::integrations;

namespace {

constexpr int kListens = 1000;

test::LoopbackServer& fake() {
    static test::LoopbackServer server(
        [](const test::HttpExchange&, test::LoopbackServer&) { return test::ServedReply{200, {}, "{}"}; });
    return server;
}

std::string base() { return "http://127.0.0.1:" + std::to_string(fake().port()); }

TrackReport track(int i) { return {"Artist", "Title " + std::to_string(i), "Album", 215}; }

// 1,000 queued listens, delivered after one new play.
void BM_DrainQueuedListens(benchmark::State& state) {
    test::TempDir dir;
    auto endpoints = ListenBrainzEndpoints::at(base());
    for (auto _ : state) {
        state.PauseTiming();
        ListenBrainzState s{endpoints, "tok", std::nullopt, true, {}};
        for (int i = 0; i < kListens; ++i) s.queue.push(entry_for(track(i), 1700000000 + i));
        s.queue.attach(dir / "q.json");
        state.ResumeTiming();
        listenbrainz_submit(s, track(-1), 1800000000);
        if (s.queue.size() != 0) state.SkipWithError("listens stayed queued");
    }
}
BENCHMARK(BM_DrainQueuedListens)->Unit(benchmark::kMillisecond);

// The reference: as many bare POSTs of a listen document, one client per request as well.
void BM_BareRequests(benchmark::State& state) {
    auto url = base() + "/1/submit-listens";
    auto body = listenbrainz_payload("single", track(1), 1700000000).dump();
    for (auto _ : state) {
        for (int i = 0; i < kListens + 1; ++i) {
            auto client = net::builder().timeout(std::chrono::seconds(15)).build();
            benchmark::DoNotOptimize(client.post(url, body, "application/json").status);
        }
    }
}
BENCHMARK(BM_BareRequests)->Unit(benchmark::kMillisecond);

ScrobbleQueue& full_queue(const test::TempDir& dir) {
    static ScrobbleQueue q = [&] {
        ScrobbleQueue out;
        for (int i = 0; i < kListens; ++i) out.push(entry_for(track(i), 1700000000 + i));
        out.attach(dir / "save.json");
        return out;
    }();
    return q;
}

void BM_SaveQueue(benchmark::State& state) {
    static test::TempDir dir;
    auto& q = full_queue(dir);
    for (auto _ : state) q.save();
}
BENCHMARK(BM_SaveQueue)->Unit(benchmark::kMicrosecond);

// The reference: the same bytes, already serialised, written the same atomic way.
void BM_AtomicWriteOfTheSameBytes(benchmark::State& state) {
    static test::TempDir dir;
    std::deque<ScrobbleEntry> entries;
    for (int i = 0; i < kListens; ++i) entries.push_back(entry_for(track(i), 1700000000 + i));
    auto text = write_queue_text(entries);
    auto target = dir / "ref.json";
    auto tmp = dir / "ref.json.tmp";
    for (auto _ : state) benchmark::DoNotOptimize(write_file_atomically(target, text, tmp));
}
BENCHMARK(BM_AtomicWriteOfTheSameBytes)->Unit(benchmark::kMicrosecond);

}  // namespace
