// What the library panel's largest answer costs, library_get_all_tracks on 100k tracks, step
// by step, each beside the bare SQLite read of the same rows in the same order:
// - the store's read into records;
// - the command through the dispatch (records and the JSON text of the answer);
// - the JSON text alone, from records already read, as the dispatch writes it (straight from
//   the records) and as a tree then its text, the road of every other writer;
// - the whole call through the loopback bridge, as the page makes it;
// - the first answer the library panel waits for (the first tracks, then the artists), beside
//   the whole list through the same bridge in the same loop (goal: under 0.5 s).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "core/json.hpp"
#include "core/random_token.hpp"
#include "library/library_database.hpp"
#include "shell/browser_bridge.hpp"
#include "support/loopback_http.hpp"
#include "support/test_app.hpp"
#include "library_bench_store.hpp"

using namespace mavelin;
using mavelin::bench::library_100k;
using mavelin::bench::read_all_rows;

namespace {

// The reference: the same columns and order as the store's read, every value only looked at.
void BM_BareSqliteRead(benchmark::State& state) {
    auto& lib = library_100k();
    for (auto _ : state) {
        std::size_t n = lib.db->locked([](sqlite::Connection& c) {
            auto st = c.prepare(
                "SELECT id, path, title, artist, album, album_artist, genre, year, track_number, disc_number, duration, "
                "bitrate, sample_rate, channels, file_size, date_added, date_modified FROM library_tracks "
                "ORDER BY artist, album, track_number");
            return read_all_rows(st);
        });
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations() * bench::kLibraryTracks);
}
BENCHMARK(BM_BareSqliteRead)->Unit(benchmark::kMillisecond);

void BM_StoreRecords(benchmark::State& state) {
    auto& lib = library_100k();
    for (auto _ : state) benchmark::DoNotOptimize(lib.db->get_all_tracks());
    state.SetItemsProcessed(state.iterations() * bench::kLibraryTracks);
}
BENCHMARK(BM_StoreRecords)->Unit(benchmark::kMillisecond);

void BM_AnswerText(benchmark::State& state) {
    auto& lib = library_100k();
    const auto rows = lib.db->get_all_tracks();
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = json_text(rows);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    state.SetItemsProcessed(state.iterations() * bench::kLibraryTracks);
}
BENCHMARK(BM_AnswerText)->Unit(benchmark::kMillisecond);

// The road through a tree: the records as a JSON tree, and that tree written.
void BM_AnswerTree(benchmark::State& state) {
    auto& lib = library_100k();
    const auto rows = lib.db->get_all_tracks();
    for (auto _ : state) benchmark::DoNotOptimize(json(rows));
    state.SetItemsProcessed(state.iterations() * bench::kLibraryTracks);
}
BENCHMARK(BM_AnswerTree)->Unit(benchmark::kMillisecond);

void BM_TreeText(benchmark::State& state) {
    auto& lib = library_100k();
    const json tree = lib.db->get_all_tracks();
    for (auto _ : state) benchmark::DoNotOptimize(dump(tree));
    state.SetItemsProcessed(state.iterations() * bench::kLibraryTracks);
}
BENCHMARK(BM_TreeText)->Unit(benchmark::kMillisecond);

void BM_Dispatch(benchmark::State& state) {
    auto& lib = library_100k();
    test::TestApp app;
    app.state().manage(lib.db);
    for (auto _ : state) {
        auto answer = test::invoke(app, "library_get_all_tracks");
        if (!answer.ok) state.SkipWithError("the command failed");
        benchmark::DoNotOptimize(answer);
    }
    state.SetItemsProcessed(state.iterations() * bench::kLibraryTracks);
}
BENCHMARK(BM_Dispatch)->Unit(benchmark::kMillisecond);

void BM_Bridge(benchmark::State& state) {
    auto& lib = library_100k();
    test::TestApp app;
    app.state().manage(lib.db);
    shell::BrowserBridge bridge(app, 0, random_token());
    bridge.start();
    for (auto _ : state) {
        auto [status, body] = test::post_ipc(bridge.port(), bridge.token(), "library_get_all_tracks");
        if (status != 200) state.SkipWithError("the bridge did not answer 200");
        benchmark::DoNotOptimize(body);
    }
    bridge.stop();
    state.SetItemsProcessed(state.iterations() * bench::kLibraryTracks);
}
BENCHMARK(BM_Bridge)->Unit(benchmark::kMillisecond);

void BM_BridgeFirstAnswer(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    auto& lib = library_100k();
    test::TestApp app;
    app.state().manage(lib.db);
    shell::BrowserBridge bridge(app, 0, random_token());
    bridge.start();
    const std::string first_page = R"({"limit":2000})";
    double ours = 0, whole = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        auto [s1, tracks] = test::post_ipc(bridge.port(), bridge.token(), "library_get_all_tracks", first_page);
        auto [s2, artists] = test::post_ipc(bridge.port(), bridge.token(), "library_get_artists");
        const double first = std::chrono::duration<double>(Clock::now() - t0).count();
        t0 = Clock::now();
        auto [s3, all] = test::post_ipc(bridge.port(), bridge.token(), "library_get_all_tracks");
        const double ref = std::chrono::duration<double>(Clock::now() - t0).count();
        if (s1 != 200 || s2 != 200 || s3 != 200) state.SkipWithError("the bridge did not answer 200");
        benchmark::DoNotOptimize(tracks);
        benchmark::DoNotOptimize(all);
        state.SetIterationTime(first);
        ours += first;
        whole += ref;
    }
    bridge.stop();
    bench::report_beside(state, ours, whole, "whole_ms", 500);
}
BENCHMARK(BM_BridgeFirstAnswer)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
