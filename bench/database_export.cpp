// The database export at size: a 1M-session stats.db exported through the command's
// operation (checkpoint, VACUUM INTO the temporary file, copy beside the target, rename)
// beside a bare VACUUM INTO of the same store on the same connection. The export holds
// the statistics lock for its whole run, so its time is the time other commands wait.
#include <benchmark/benchmark.h>

#include <filesystem>

#include <fmt/format.h>

#include "settings/database_transfer.hpp"
#include "stats/stats_database.hpp"

namespace fs = std::filesystem;
using namespace mavelin;

namespace {

constexpr int kTracks = 20000;
constexpr int kSessions = 1000000;

fs::path bench_root() {
    auto p = fs::temp_directory_path() / "mavelin-bench-export";
    fs::create_directories(p);
    return p;
}

// The store, built once and kept for later runs.
std::shared_ptr<stats::StatsDatabase> store() {
    static std::shared_ptr<stats::StatsDatabase> db = [] {
        auto dir = bench_root() / "db";
        bool fresh = !fs::exists(dir / "stats.db");
        auto s = stats::create_stats_database(dir, {.start_maintenance = false, .build_query_structures = false});
        if (fresh)
            s->locked([](sqlite::Connection& c) {
                c.exec(fmt::format(
                    "BEGIN;"
                    "WITH RECURSIVE seq(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM seq WHERE i + 1 < {0}) "
                    "INSERT INTO track_stats (path, title, artist, play_count, duration) SELECT "
                    "'/music/a' || (i % 100) || '/t' || i || '.mp3', 'T' || i, 'A' || (i % 100), 50, 200 FROM seq;"
                    "WITH RECURSIVE seq(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM seq WHERE i + 1 < {1}) "
                    "INSERT INTO play_sessions (path, started_at, played_duration, was_skipped, was_completed, "
                    "play_hour, play_weekday) SELECT '/music/a' || ((i % {0}) % 100) || '/t' || (i % {0}) || '.mp3', "
                    "strftime('%Y-%m-%dT%H:%M:%S+00:00', 1704067200 + i * 60, 'unixepoch'), 180.0, i % 5 = 0, "
                    "i % 3 = 0, (i / 60) % 24, (i / 1440) % 7 FROM seq;"
                    "COMMIT;",
                    kTracks, kSessions));
            });
        return s;
    }();
    return db;
}

void BM_ExportDatabase(benchmark::State& state) {
    auto db = store();
    const auto target = bench_root() / "out" / "export.db";
    for (auto _ : state) {
        auto r = settings::export_database(*db, bench_root() / "db", target.string());
        if (!r) state.SkipWithError(r.error().c_str());
    }
}
BENCHMARK(BM_ExportDatabase)->Unit(benchmark::kMillisecond)->Iterations(5);

// The reference: VACUUM INTO alone, under the same lock.
void BM_BareVacuumInto(benchmark::State& state) {
    auto db = store();
    const auto target = bench_root() / "bare.db";
    for (auto _ : state) {
        fs::remove(target);
        db->locked([&](sqlite::Connection& c) {
            auto st = c.prepare("VACUUM INTO ?1");
            st.bind(1, target.string());
            st.run();
        });
    }
}
BENCHMARK(BM_BareVacuumInto)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
