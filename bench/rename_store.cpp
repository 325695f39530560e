// The store's share of renaming a track file (rename_track_path) in stores of 10k and 1M
// play sessions over 100k tracks, the renamed track holding the same 40 sessions in both:
// the work should follow the rows moved, so the two sizes should cost about the same.
#include <map>
#include <memory>

#include <benchmark/benchmark.h>

#include "stats/path_rewrite.hpp"
#include "stats_bench_store.hpp"

namespace {

using namespace mavelin::bench;

constexpr const char* kOld = "/music/bench/Old Name.mp3";
constexpr const char* kNew = "/music/bench/New Name.mp3";
constexpr int kTrackSessions = 40;

std::shared_ptr<StatsDatabase> store(int sessions) {
    static std::map<int, std::shared_ptr<StatsDatabase>> open;
    auto& db = open[sessions];
    if (db) return db;
    const auto dir = bench_store_dir("mavelin-bench-rename-store", sessions);
    generate_stats_store(dir, sessions);
    db = create_stats_database(dir, {.start_maintenance = false});
    db->locked([](mavelin::sqlite::Connection& c) {
        c.exec(fmt::format(
            "BEGIN;"
            "INSERT INTO track_stats (path, title, artist, play_count, duration) VALUES ('{0}', 'T', 'A', {1}, 200.0);"
            "WITH RECURSIVE seq(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM seq WHERE i + 1 < {1}) "
            "INSERT INTO play_sessions (path, started_at, played_duration, was_skipped, was_completed, play_hour, "
            "play_weekday) SELECT '{0}', strftime('%Y-%m-%dT%H:%M:%S+00:00', 1700000000 + i * 3600, 'unixepoch'), "
            "180.0, 0, 1, i % 24, i % 7 FROM seq;"
            "COMMIT;",
            kOld, kTrackSessions));
    });
    return db;
}

void BM_RenameStoreWork(benchmark::State& state) {
    auto db = store(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        rename_track_path(*db, kOld, kNew);
        rename_track_path(*db, kNew, kOld);  // back, so every iteration moves the same rows
    }
    state.counters["renames_per_s"] =
        benchmark::Counter(static_cast<double>(2 * state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_RenameStoreWork)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond);
