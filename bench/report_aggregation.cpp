// The listening report's aggregation on the statistics benchmarks' store (100k tracks with
// a feature row each, genre, year and quality rows, and 100k or 1M sessions), beside a
// plain pass over every session in the same run. Reported as counters:
//  - "ratio": the whole build over the plain pass (goal at most 5, and the build under 1 s);
//    "ratio_to_table_pass" over the same pass made over the table rather than an index;
//  - "longest_hold_ms": the longest a one-row caller of the shared store waited while the
//    report ran (a prober thread takes the lock every 0.2 ms), "hold_over_pass" that over
//    the pass (goal at most 1: play recording waits while the lock is held), and the label
//    names the section that started last before that wait began;
//  - "peak_mb": the most heap the whole run held above what was held before it (our
//    allocations and SQLite's own), "peak_vs_100k" the 1M figure over the 100k one (goal
//    within 10 %). The run is the program's: on a thread of its own, the aggregation, the
//    library's counts, the page rendered and written with its copy (write_report), with the
//    window's start queries run before, so the shared connections' caches hold what they
//    hold at rest;
//  - "rss_rise_mb": the most the process's resident size (file pages mapped included) rose
//    above its size before a run (goal at most 50 at 1M sessions); "run_ms" the whole run,
//    the timing figures above being its aggregation alone; "anon_first_mb" and "anon_last_mb"
//    the anonymous resident size after the first and the last of ten builds, "anon_growth"
//    the last over the first (goal within 10 %); "rest_rss_mb" and "rest_file_mb" the
//    resident size and its file-backed part with the store open, before the first build;
//  - "ms_<section>": from the start of the section to the start of the next one on the same
//    thread (the sections run on a few threads side by side); the last one of a thread is
//    counted to the end of the build, so it is an upper bound;
// the seasons section beside the two statements it stands for; and the program's stores at
// rest: the statistics store opened as the program opens it (its query structure build
// and feature load included) and the 100k-track library, after the queries a window runs
// at start, "rest_rss_mb", "rest_file_mb" (file pages mapped) and "rest_anon_mb", then the
// time of those queries ("ms_<query>") beside the same queries through handles whose
// connections map 256 MB of their file each ("ratio", ours over theirs).
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "library_bench_store.hpp"
#include "ml/feature_store.hpp"
#include "ml/predictor.hpp"
#include "lib/glibc/free_memory.hpp"
#include "report/aggregate.hpp"
#include "report/report_generation.hpp"
#include "report/sections.hpp"
#include "report/store_snapshot.hpp"
#include "stats/query_indexes.hpp"
#include "stats/recent_plays.hpp"
#include "stats/time_stats.hpp"
#include "stats/top_lists.hpp"
#include "process_memory.hpp"
#include "report_sections.hpp"
#include "stats_bench_store.hpp"

namespace {

std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

void note_allocated(void* p) noexcept {
    const auto now = g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed) +
                     static_cast<std::int64_t>(malloc_usable_size(p));
    auto peak = g_peak.load(std::memory_order_relaxed);
    while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

void* counted_new(std::size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    note_allocated(p);
    return p;
}

void counted_delete(void* p) noexcept {
    if (!p) return;
    g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return counted_new(n); }
void* operator new[](std::size_t n) { return counted_new(n); }
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_delete(p); }

using namespace mavelin;
using namespace mavelin::bench;

namespace {

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The queries the statistics and library views run when a window opens.
struct StartQuery {
    const char* name;
    std::function<std::size_t(StatsDatabase&, library::LibraryDatabase&)> run;
};
const std::vector<StartQuery>& start_queries() {
    static const std::vector<StartQuery> q{
        {"global_stats", [](StatsDatabase& s, library::LibraryDatabase&) { return std::size_t(get_global_stats(s).total_plays); }},
        {"top_tracks", [](StatsDatabase& s, library::LibraryDatabase&) { return top_tracks(s, 50).size(); }},
        {"top_artists", [](StatsDatabase& s, library::LibraryDatabase&) { return get_top_artists(s, 8).size(); }},
        {"top_albums", [](StatsDatabase& s, library::LibraryDatabase&) { return get_top_albums(s, 5).size(); }},
        {"recent_plays", [](StatsDatabase& s, library::LibraryDatabase&) { return recent_plays(s, 50, 0).size(); }},
        {"library_artists", [](StatsDatabase&, library::LibraryDatabase& l) { return l.get_artists().size(); }},
        {"library_albums", [](StatsDatabase&, library::LibraryDatabase& l) { return l.get_albums().size(); }},
        {"library_tracks", [](StatsDatabase&, library::LibraryDatabase& l) { return l.get_all_tracks().size(); }},
    };
    return q;
}

struct World {
    std::shared_ptr<StatsDatabase> db;
    std::shared_ptr<ml::SharedFeatureStore> features = std::make_shared<ml::SharedFeatureStore>();
    std::unique_ptr<ml::MusicPredictor> predictor;
    std::filesystem::path reports;
};

World& world(int sessions) {
    // As the program's start sets them.
    glibc::keep_heap_returnable();
    static std::map<int, World> worlds;
    auto& w = worlds[sessions];
    if (!w.db) {
        const auto dir = analysed_store(sessions);
        w.db = create_stats_database(dir, {.start_maintenance = false});
        // The program loads the features at start; the report finds them loaded.
        ml::rebuild_shared_feature_store(*w.features, *w.db).value();
        w.predictor = std::make_unique<ml::MusicPredictor>(w.db, w.features);
        // The window's first queries have filled the shared connections' caches as at rest.
        for (const auto& q : start_queries()) benchmark::DoNotOptimize(q.run(*w.db, *library_100k().db));
        w.reports = dir / "reports";
        glibc::return_free_memory();
    }
    return w;
}

// SQLite answers it from the smallest index that holds the durations; the same pass over
// the table itself is reported beside it, as the first figures of this benchmark were.
double plain_pass(StatsDatabase& db, bool table = false) {
    return static_cast<double>(db.locked([&](sqlite::Connection& c) {
        return c.query_int(table ? "SELECT SUM(played_duration > 0) FROM play_sessions NOT INDEXED"
                                 : "SELECT SUM(played_duration > 0) FROM play_sessions")
            .value_or(0);
    }));
}

double peak_at_100k_mb = 0;

void BM_ReportVsPlainPass(benchmark::State& state) {
    const int sessions = static_cast<int>(state.range(0));
    auto& w = world(sessions);
    double ours = 0, bare = 0, table_pass = 0, longest_wait = 0, peak_mb = 0;
    std::string longest_in;
    std::map<std::string, double> per_section;
    state.counters["rest_rss_mb"] = static_cast<double>(status_kib("VmRSS:")) / 1024.0;
    state.counters["rest_file_mb"] = static_cast<double>(status_kib("RssFile:")) / 1024.0;
    double rss_rise_mb = 0, anon_first_mb = 0, anon_last_mb = 0, run_total = 0;
    for (auto _ : state) {
        // As after a start: the predictor's transitions are refilled by the report's run.
        w.predictor->transitions_refreshed_at().locked([](auto& at) { at.reset(); });
        ReportSections timing;
        const auto& starts = timing.starts();
        std::vector<std::string> lines;
        lines.reserve(64);
        const report::SectionProbe probe = timing.probe();

        std::atomic<bool> done{false};
        double wait = 0;
        Clock::time_point wait_began{};
        std::thread prober([&] {
            while (!done.load()) {
                const auto t0 = Clock::now();
                w.db->locked([](sqlite::Connection&) {});
                if (since(t0) > wait) {
                    wait = since(t0);
                    wait_began = t0;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });

        const auto heap_before = g_live.load();
        g_peak.store(heap_before);
        const auto sqlite_before = sqlite3_memory_used();
        sqlite3_memory_highwater(1);

        reset_peak_resident();
        const long rss_before = status_kib("VmRSS:");
        // The aggregation ends with this line, before the library's counts and the page.
        Clock::time_point t_end{};
        const report::ReportProgress progress = [&](std::string_view line) {
            if (line.rfind("all sections done", 0) == 0) t_end = Clock::now();
            lines.emplace_back(line);
        };
        auto t0 = Clock::now();
        std::optional<Result<report::WrittenReport>> written;
        std::thread run([&] {
            written.emplace(report::write_report(*w.db, *w.predictor, library_100k().db.get(), w.reports, progress,
                                                 probe));
        });
        run.join();
        const double run_s = since(t0);
        rss_rise_mb = std::max(rss_rise_mb, static_cast<double>(status_kib("VmHWM:") - rss_before) / 1024.0);
        anon_last_mb = static_cast<double>(status_kib("RssAnon:")) / 1024.0;
        if (anon_first_mb == 0) anon_first_mb = anon_last_mb;
        const double t = std::chrono::duration<double>(t_end - t0).count();
        done = true;
        prober.join();
        const double peak = static_cast<double>(g_peak.load() - heap_before) +
                            static_cast<double>(sqlite3_memory_highwater(0) - sqlite_before);
        if (!written || !*written) state.SkipWithError("report not written");
        run_total += run_s;

        auto t1 = Clock::now();
        benchmark::DoNotOptimize(plain_pass(*w.db));
        bare += since(t1);
        auto t2 = Clock::now();
        benchmark::DoNotOptimize(plain_pass(*w.db, true));
        table_pass += since(t2);
        ours += t;
        if (wait > longest_wait) {
            longest_wait = wait;
            // The section that ran when the longest wait began.
            longest_in = "";
            for (const auto& s : starts)
                if (s.at <= wait_began) longest_in = s.section;
        }
        peak_mb = std::max(peak_mb, peak / 1e6);
        for (const auto& [name, span] : timing.spans(t_end)) per_section[name] += span;
        state.SetIterationTime(t);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["pass_ms"] = 1e3 * bare / n;
    state.counters["ratio"] = ours / bare;
    state.counters["table_pass_ms"] = 1e3 * table_pass / n;
    state.counters["ratio_to_table_pass"] = ours / table_pass;
    state.counters["longest_hold_ms"] = 1e3 * longest_wait;
    state.counters["hold_over_pass"] = longest_wait / (bare / n);
    state.counters["peak_mb"] = peak_mb;
    state.counters["run_ms"] = 1e3 * run_total / n;
    state.counters["rss_rise_mb"] = rss_rise_mb;
    state.counters["anon_first_mb"] = anon_first_mb;
    state.counters["anon_last_mb"] = anon_last_mb;
    state.counters["anon_growth"] = anon_first_mb > 0 ? anon_last_mb / anon_first_mb : 0;
    if (sessions == 100000) peak_at_100k_mb = peak_mb;
    if (sessions == 1000000 && peak_at_100k_mb > 0) state.counters["peak_vs_100k"] = peak_mb / peak_at_100k_mb;
    for (const auto& [name, s] : per_section) state.counters["ms_" + name] = 1e3 * s / n;
    state.SetLabel("longest hold in " + longest_in);
}
BENCHMARK(BM_ReportVsPlainPass)
    ->Arg(100000)
    ->Arg(1000000)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The seasons section (one pass over the sessions) beside the two season statements it
// answers for, each run as written: "ratio" is ours over the two; "side_by_side_ms" the
// same section on three private connections of one state, as the report runs it.
void BM_SeasonsVsTheirTwoStatements(benchmark::State& state) {
    auto& w = world(static_cast<int>(state.range(0)));
    double ours = 0, bare = 0, side_by_side = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(report::sections::season_compare(*w.db).has_value());
        const double t = since(t0);
        auto readers = report::open_snapshot_readers(*w.db, 3);
        if (readers.size() != 3) state.SkipWithError("private connections");
        auto t3 = Clock::now();
        benchmark::DoNotOptimize(report::sections::season_compare(readers[0], readers[1], readers[2]).has_value());
        side_by_side += since(t3);
        auto t1 = Clock::now();
        w.db->locked([](sqlite::Connection& c) {
            for (const char* months : {"6,7,8", "12,1,2"}) {
                auto st = c.prepare(report::sections::season_sql(months));
                benchmark::DoNotOptimize(step_all(st));
            }
        });
        bare += since(t1);
        ours += t;
        state.SetIterationTime(t);
    }
    state.counters["statements_ms"] = 1e3 * bare / static_cast<double>(state.iterations());
    state.counters["side_by_side_ms"] = 1e3 * side_by_side / static_cast<double>(state.iterations());
    state.counters["ratio"] = ours / bare;
}
BENCHMARK(BM_SeasonsVsTheirTwoStatements)->Arg(100000)->Arg(1000000)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_StoresAtRest(benchmark::State& state) {
    const int sessions = static_cast<int>(state.range(0));
    glibc::keep_heap_returnable();
    const auto dir = analysed_store(sessions);
    auto db = create_stats_database(dir, {.start_maintenance = false});
    stats::QueryStructureBuild::start(stats_db_file(dir))->wait();
    auto features = std::make_shared<ml::SharedFeatureStore>();
    ml::rebuild_shared_feature_store(*features, *db).value();
    auto& lib = library_100k();
    for (const auto& q : start_queries()) benchmark::DoNotOptimize(q.run(*db, *lib.db));
    glibc::return_free_memory();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    state.counters["rest_rss_mb"] = static_cast<double>(status_kib("VmRSS:")) / 1024.0;
    state.counters["rest_file_mb"] = static_cast<double>(status_kib("RssFile:")) / 1024.0;
    state.counters["rest_anon_mb"] = static_cast<double>(status_kib("RssAnon:")) / 1024.0;

    // The reference: the same stores through handles of their own with full maps.
    auto mapped = create_stats_database(dir, {.start_maintenance = false});
    mapped->locked([](sqlite::Connection& c) { c.exec("PRAGMA mmap_size = 268435456"); });
    library::LibraryDatabase mapped_lib((lib.dir / "library.db").string());
    mapped_lib.locked([](sqlite::Connection& c) { c.exec("PRAGMA mmap_size = 268435456"); });
    for (const auto& q : start_queries()) benchmark::DoNotOptimize(q.run(*mapped, mapped_lib));

    std::map<std::string, double> ms;
    double ours = 0, theirs = 0;
    for (auto _ : state) {
        for (const auto& q : start_queries()) {
            auto t0 = Clock::now();
            benchmark::DoNotOptimize(q.run(*db, *lib.db));
            const double t = since(t0);
            auto t1 = Clock::now();
            benchmark::DoNotOptimize(q.run(*mapped, mapped_lib));
            theirs += since(t1);
            ours += t;
            ms[q.name] += t;
        }
    }
    const double n = static_cast<double>(state.iterations());
    for (const auto& [name, t] : ms) state.counters["ms_" + name] = 1e3 * t / n;
    state.counters["ratio"] = ours / theirs;
}
BENCHMARK(BM_StoresAtRest)->Arg(100000)->Arg(1000000)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
