// The listening profile's four views on the statistics benchmarks' store (100k tracks, 1M
// play sessions over ten years) with a feature row for every track. Each view runs beside
// a reference of the bare statements it runs (the same SQL, every row stepped and its
// columns read, nothing more), so the difference is what the view adds to them. The
// Wait_ cases run each view on a second thread and time a one-row read of the store
// started shortly after it: the view holds the statistics lock for its whole run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "profile/listening_timeline.hpp"
#include "profile/sound_profile.hpp"
#include "stats/recent_plays.hpp"
#include "stats/start_day.hpp"
#include "stats/time_stats.hpp"
#include "stats_bench_store.hpp"

using namespace mavelin;
using namespace mavelin::bench;

namespace {

// The same count goes to the directory lookup and to the generator, so both describe one store.
constexpr int kSessions = 1000000;

// Features for every track: tempo 60..179, a chroma array peaking at one pitch class.
void add_features(const fs::path& dir) {
    // This handle is local and is released on return, before store() opens the handle that the
    // benchmarks share.
    auto holder = open_stats_db(dir, {.start_maintenance = false});
    holder->locked([](sqlite::Connection& c) {
        // Each value derives from rowid, so a rebuilt store gets the same features. Row 250 gets
        // bpm 60 + 10 = 70, rms 50 / 250.0 = 0.2, centroid 1050 and its chroma peak at index 10.
        // The divisors are written as reals because SQLite would otherwise divide integers and
        // give 0. The recursive query counts k from 0 to 11 for twelve chroma entries, which sum
        // to 0.61 + 11 * 0.0354, about 1. The text is a format string, so a literal brace added to
        // it must be doubled.
        c.exec(fmt::format(
            "BEGIN;"
            "INSERT INTO track_features (path, extracted_at, duration_analyzed, bpm, rms, zcr, centroid, rolloff, "
            "flatness, chroma, mfcc) "
            "SELECT path, '2026-01-01T00:00:00+00:00', 30.0, 60 + (rowid % 120), (rowid % 100) / 250.0, 0.1, "
            "800 + (rowid % 2000), 4000, (rowid % 50) / 100.0, "
            "'[' || (SELECT group_concat(CASE WHEN k = rowid % 12 THEN '0.61' ELSE '0.0354' END, ', ') "
            "FROM (WITH RECURSIVE ks(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM ks WHERE k < 11) SELECT k FROM ks)) "
            "|| ']', '[]' FROM track_stats LIMIT {};"
            "COMMIT;",
            kTracks));
    });
}

// Opens the store on the first call and hands out the same object afterwards. The benchmarks call
// it before their loops, which keeps generation and opening out of the measured time.
StatsDatabase& store() {
    static std::shared_ptr<StatsDatabase> db;
    if (!db) {
        const auto dir = bench_store_dir("mavelin-bench-listening-profile", kSessions);
        // An existing stats.db is reused as it stands, so a change to the generated data or to
        // add_features shows only once that file is gone.
        if (!fs::exists(dir / "stats.db")) {
            generate_stats_store(dir, kSessions);
            // Must follow generation: the feature rows are selected from track_stats.
            add_features(dir);
        }
        db = create_stats_database(dir, {.start_maintenance = false});
    }
    return *db;
}

// ------------------------------------------------------------------ timeline

void BM_Reference_TimelineStatements(benchmark::State& state) {
    auto& db = store();
    for (auto _ : state) {
        const auto now = now_utc();
        // Both cutoffs come from one reading of the clock, so the 90-day and 30-day windows end at
        // the same instant.
        const auto cutoff = stats::window_cutoff(90, now);
        const auto favorites = stats::window_cutoff(30, now);
        benchmark::DoNotOptimize(db.locked([&](sqlite::Connection& c) {
            auto days = c.prepare("SELECT started_at, played_duration FROM play_sessions WHERE "
                                  MAVELIN_STARTED_FROM("started_at", "?1"));
            days.bind(1, cutoff);
            double sink = step_all(days);
            // The unary plus keeps SQLite from using an index on play_count for the filter or the
            // sort, which leaves last_played as the term an index can serve.
            auto rows = c.prepare(
                "SELECT path, title, artist, play_count, audio_hash FROM track_stats WHERE +play_count >= 2 AND "
                "last_played >= ?1 ORDER BY +play_count DESC, rowid LIMIT 200");
            rows.bind(1, favorites);
            // Finds the latest session of a track, counting other paths with the same audio hash,
            // then the session before it, and returns the days between them. The cast drops the
            // fraction: 29.75 days becomes 29 and misses the threshold of 30 below. With a single
            // session the inner lookup is empty and the result is NULL.
            auto gap = c.prepare(
                "SELECT CAST(julianday(latest) - julianday((SELECT started_at FROM play_sessions "
                "WHERE path IN (SELECT ?1 UNION ALL SELECT path FROM track_stats WHERE audio_hash = ?2) "
                "AND started_at < latest ORDER BY started_at DESC LIMIT 1)) AS INTEGER) "
                "FROM (SELECT started_at AS latest FROM play_sessions WHERE path IN (SELECT ?1 UNION ALL "
                "SELECT path FROM track_stats WHERE audio_hash = ?2) ORDER BY started_at DESC LIMIT 1)");
            int hits = 0;
            // The hit count is tested first, so no further candidate is stepped after the tenth
            // hit.
            while (hits < 10 && rows.step()) {
                // SQLite refuses new bindings on a statement that has been stepped and not reset.
                gap.reset();
                gap.bind(1, rows.text_view(0));
                // With NULL bound, audio_hash = ?2 matches no row, so a track without a hash is
                // looked up by its path alone.
                if (rows.is_null(4))
                    gap.bind(2, nullptr);
                else
                    gap.bind(2, rows.text_view(4));
                if (gap.step() && !gap.is_null(0) && gap.i64(0) >= 30) ++hits;
            }
            return sink + hits;
        }));
    }
}
BENCHMARK(BM_Reference_TimelineStatements)->Unit(benchmark::kMillisecond);

// Uses the same 90-day window as the reference above, so these two are the pair to compare.
void BM_Timeline90(benchmark::State& state) {
    auto& db = store();
    for (auto _ : state) benchmark::DoNotOptimize(profile::listening_timeline(db, 90));
}
BENCHMARK(BM_Timeline90)->Unit(benchmark::kMillisecond);

void BM_Timeline365(benchmark::State& state) {
    auto& db = store();
    for (auto _ : state) benchmark::DoNotOptimize(profile::listening_timeline(db, 365));
}
BENCHMARK(BM_Timeline365)->Unit(benchmark::kMillisecond);

// ------------------------------------------------------------------ trending artist

void BM_Reference_TrendingStatements(benchmark::State& state) {
    auto& db = store();
    for (auto _ : state) {
        // Sharing one clock reading makes the earlier week end at the same cutoff where the
        // current one starts.
        const auto now = now_utc();
        const auto week = stats::window_cutoff(7, now);
        const auto fortnight = stats::window_cutoff(14, now);
        benchmark::DoNotOptimize(db.locked([&](sqlite::Connection& c) {
            auto candidates = c.prepare(
                "SELECT ts.artist, COUNT(*) AS plays FROM play_sessions ps JOIN track_stats ts ON ps.path = ts.path "
                "WHERE " MAVELIN_STARTED_FROM("ps.started_at", "?1") " AND ts.artist IS NOT NULL AND ts.artist != '' "
                "GROUP BY ts.artist ORDER BY plays DESC LIMIT 50");
            candidates.bind(1, week);
            // Prepared once and run again for each candidate that passes the count test, so up to
            // 50 times per iteration.
            auto before = c.prepare(
                "SELECT COUNT(*) FROM play_sessions ps JOIN track_stats ts ON ps.path = ts.path "
                "WHERE ts.artist = ?1 AND " MAVELIN_STARTED_BETWEEN("ps.started_at", "?2", "?3"));
            std::int64_t sink = 0;
            while (candidates.step()) {
                // An artist needs at least 3 plays this week before the earlier week is counted.
                // Rows arrive by falling play count, so after the first one below 3 the rest are
                // skipped too.
                if (candidates.i64(1) < 3) continue;
                before.reset();
                before.bind(1, candidates.text_view(0)).bind(2, fortnight).bind(3, week);
                if (before.step()) sink += before.i64(0);
            }
            return sink;
        }));
    }
}
BENCHMARK(BM_Reference_TrendingStatements)->Unit(benchmark::kMillisecond);

void BM_TrendingArtist(benchmark::State& state) {
    auto& db = store();
    for (auto _ : state) benchmark::DoNotOptimize(profile::trending_artist(db));
}
BENCHMARK(BM_TrendingArtist)->Unit(benchmark::kMillisecond);

// ------------------------------------------------------------------ sound profile

void BM_Reference_FeatureRowsWithPlays(benchmark::State& state) {
    auto& db = store();
    for (auto _ : state) {
        benchmark::DoNotOptimize(db.locked([](sqlite::Connection& c) {
            // The left join keeps a feature row whose path has no statistics and gives it a play
            // count of 0.
            auto st = c.prepare(
                "SELECT f.bpm, f.rms, f.centroid, f.flatness, f.chroma, COALESCE(s.play_count, 0) "
                "FROM track_features f LEFT JOIN track_stats s ON s.path = f.path");
            double sink = step_all(st);
            // Counts the opposite case, tracks that have no feature row.
            auto un = c.prepare(
                "SELECT COUNT(*) FROM track_stats s WHERE NOT EXISTS "
                "(SELECT 1 FROM track_features f WHERE f.path = s.path)");
            return sink + step_all(un);
        }));
    }
}
BENCHMARK(BM_Reference_FeatureRowsWithPlays)->Unit(benchmark::kMillisecond);

void BM_SoundDna(benchmark::State& state) {
    auto& db = store();
    for (auto _ : state) benchmark::DoNotOptimize(profile::sound_dna(db));
}
BENCHMARK(BM_SoundDna)->Unit(benchmark::kMillisecond);

// ------------------------------------------------------------------ milestones

void BM_Reference_MilestoneStatements(benchmark::State& state) {
    auto& db = store();
    for (auto _ : state) {
        // These two results come from the statistics functions rather than bare SQL, so their own
        // cost is part of this reference.
        benchmark::DoNotOptimize(stats::get_global_stats(db));
        benchmark::DoNotOptimize(stats::listening_streaks(db));
        benchmark::DoNotOptimize(db.locked([](sqlite::Connection& c) {
            double sink = 0;
            for (const char* sql : {"SELECT MAX(played_duration) FROM play_sessions",
                                    "SELECT COUNT(*) FROM play_sessions WHERE was_completed = 1",
                                    "SELECT MIN(started_at) FROM play_sessions"}) {
                auto st = c.prepare(sql);
                sink += step_all(st);
            }
            return sink;
        }));
    }
}
BENCHMARK(BM_Reference_MilestoneStatements)->Unit(benchmark::kMillisecond);

void BM_Milestones(benchmark::State& state) {
    auto& db = store();
    for (auto _ : state) benchmark::DoNotOptimize(profile::listening_milestones(db));
}
BENCHMARK(BM_Milestones)->Unit(benchmark::kMillisecond);

// ------------------------------------------------------------------ a reader behind each view

template <class F>
void wait_behind(benchmark::State& state, F&& view) {
    // Each iteration starts the view on a new thread and then reads through the same database
    // object, so the read has to wait for the lock the view holds. The benchmark's own time also
    // covers thread start, the sleep and the join; read_wait_ms is the figure for the reader.
    auto& db = store();
    double waited_ms = 0;
    for (auto _ : state) {
        std::atomic<bool> started{false};
        std::thread t([&] {
            started = true;
            benchmark::DoNotOptimize(view(db));
        });
        while (!started) std::this_thread::yield();
        // The flag is raised just before the view is called, so it doesn't show that the lock is
        // taken yet. The pause gives the view time to take it; a view that ended within 200
        // microseconds would leave nothing to wait for.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        // The clock starts after the pause, which therefore isn't counted as waiting.
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(db.locked([](sqlite::Connection& c) {
            return c.query_text("SELECT path FROM track_stats LIMIT 1");
        }));
        waited_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        // The thread refers to started, view and db by reference, so it must end before this
        // iteration's locals go. Destroying a thread that is still joinable would also terminate
        // the program.
        t.join();
    }
    // kAvgIterations divides the total by the iteration count: 45 ms over 3 iterations is reported
    // as 15.
    state.counters["read_wait_ms"] = benchmark::Counter(waited_ms, benchmark::Counter::kAvgIterations);
}

void BM_Wait_Timeline90(benchmark::State& s) { wait_behind(s, [](StatsDatabase& db) { return profile::listening_timeline(db, 90); }); }
BENCHMARK(BM_Wait_Timeline90)->Unit(benchmark::kMillisecond);
void BM_Wait_TrendingArtist(benchmark::State& s) { wait_behind(s, [](StatsDatabase& db) { return profile::trending_artist(db); }); }
BENCHMARK(BM_Wait_TrendingArtist)->Unit(benchmark::kMillisecond);
void BM_Wait_SoundDna(benchmark::State& s) { wait_behind(s, [](StatsDatabase& db) { return profile::sound_dna(db); }); }
BENCHMARK(BM_Wait_SoundDna)->Unit(benchmark::kMillisecond);
void BM_Wait_Milestones(benchmark::State& s) { wait_behind(s, [](StatsDatabase& db) { return profile::listening_milestones(db); }); }
BENCHMARK(BM_Wait_Milestones)->Unit(benchmark::kMillisecond);

}  // namespace
