// The database browser's triage counts and its three file-name views over 100k rows (one
// in ten without an artist, names of the usual "Artist - Title" shape, some copies and
// junk), beside the plain read of every row those calls start with: each reads as a
// ratio to that read. The target is well under five times the read.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "integrations/metadata_triage.hpp"
#include "stats/db_browser.hpp"
#include "stats/stats_database.hpp"

namespace fs = std::filesystem;
using namespace mavelin;
using namespace mavelin::integrations;
using namespace mavelin::stats;

namespace {

constexpr int kRows = 100000;
constexpr std::uint32_t kAll = std::numeric_limits<std::uint32_t>::max();

StatsDatabase& store() {
    static std::shared_ptr<StatsDatabase> db = [] {
        const fs::path dir = fs::temp_directory_path() / "mavelin-bench-metadata-triage";
        fs::remove_all(dir);
        fs::create_directories(dir);
        auto holder = create_stats_database(dir, {.start_maintenance = false});
        holder->locked([&](Connection& c) {
            c.exec(fmt::format(
                "WITH RECURSIVE seq(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM seq WHERE i + 1 < {0}) "
                "INSERT INTO track_stats (path, title, artist, play_count, last_played) "
                "SELECT '/music/a' || (i % 5000) || '/Artist ' || (i % 5000) || ' - Title ' || i || "
                "CASE WHEN i % 50 = 0 THEN ' (2)' WHEN i % 70 = 0 THEN ' [www.example.com]' ELSE '' END || '.mp3', "
                "'Title ' || i, CASE WHEN i % 10 = 0 THEN NULL ELSE 'Artist ' || (i % 5000) END, i % 97, "
                "CASE WHEN i % 13 = 0 THEN NULL ELSE printf('2024-01-01T00:00:%05d+00:00', i) END FROM seq",
                kRows));
        });
        return holder;
    }();
    return *db;
}

void BM_PlainReadOfAllRows(benchmark::State& state) {
    auto& db = store();  // generated once, outside the timing
    for (auto _ : state) benchmark::DoNotOptimize(db_browser_rows(db, kAll, "all"));
}
BENCHMARK(BM_PlainReadOfAllRows)->Unit(benchmark::kMillisecond);

void BM_TriageCounts(benchmark::State& state) {
    auto& db = store();
    for (auto _ : state) benchmark::DoNotOptimize(triage_counts(db));
}
BENCHMARK(BM_TriageCounts)->Unit(benchmark::kMillisecond);

void BM_FileNameView(benchmark::State& state, const char* mode) {
    auto& db = store();
    for (auto _ : state) benchmark::DoNotOptimize(browser_view_rows(db, kAll, mode));
}
BENCHMARK_CAPTURE(BM_FileNameView, parseable, "parseable")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FileNameView, copies, "copies")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FileNameView, junk, "junk")->Unit(benchmark::kMillisecond);

}  // namespace
