// The listening report and the statistics panel's commands on a store of an earlier version
// (100k tracks, 1M sessions; over two years, store 0, or over ten years and 5,000 artists,
// store 1) opened as the desktop program opens it, in three states of its background build
// of the query indexes and summaries, in the same iteration:
//   before  nothing built and the build not started: the slowest a call can be;
//   during  the build started on its own thread and connection the moment the store is
//           open, as the desktop program starts it, the calls running beside it (a fresh
//           copy of the store);
//   after   the build done.
// Counters, medians of the iterations: "before_s", "during_s" and "after_s" the report;
// "panel_before_s", "panel_during_s" and "panel_after_s" the panel's calls in a row, and
// "ms_panel_<state>_<call>" each of them (goal: the report under 3 s and each call under
// 0.3 s before and during the build); "ratio" and "panel_ratio" during over after, how far
// that is from the built store; "pass_ms" the reference beside them, a bare loop reading the hour
// and weekday of every session, and "heatmap_pass_ratio" the heatmap during the build over
// it; "build_s" how long the build took in the "during" copy; "streaks_before_s" the streaks
// alone, the query that once took a pass per play day; "ms_<state>_<section>" each section
// of the report (from its start to the next start on its thread).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ml/feature_store.hpp"
#include "ml/predictor.hpp"
#include "report/aggregate.hpp"
#include "stats/query_indexes.hpp"
#include "stats/recent_plays.hpp"
#include "stats/time_stats.hpp"
#include "stats/top_lists.hpp"
#include "report_sections.hpp"
#include "stats_bench_store.hpp"
#include "support/temp_dir.hpp"

using namespace mavelin;
using namespace mavelin::bench;

namespace {

using Clock = std::chrono::steady_clock;
using Samples = std::map<std::string, std::vector<double>>;

double timed(const std::function<void()>& call) {
    const auto t0 = Clock::now();
    call();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The commands the statistics panel sends on opening, with its arguments, that read the
// sessions or the tracks, in its order.
const std::vector<std::pair<const char*, std::function<void(StatsDatabase&)>>>& panel_calls() {
    static const std::vector<std::pair<const char*, std::function<void(StatsDatabase&)>>> calls{
        {"top_tracks", [](StatsDatabase& db) { benchmark::DoNotOptimize(get_top_tracks_last_n_days(db, 30, 6)); }},
        {"top_artists", [](StatsDatabase& db) { benchmark::DoNotOptimize(top_artists_since(db, 30, 1)); }},
        {"global", [](StatsDatabase& db) { benchmark::DoNotOptimize(get_global_stats(db)); }},
        {"heatmap", [](StatsDatabase& db) { benchmark::DoNotOptimize(get_listening_heatmap(db)); }},
        {"daily", [](StatsDatabase& db) { benchmark::DoNotOptimize(get_daily_play_counts(db, 30)); }},
        {"genre", [](StatsDatabase& db) { benchmark::DoNotOptimize(get_genre_stats(db, 8)); }},
        {"year", [](StatsDatabase& db) { benchmark::DoNotOptimize(get_year_stats(db)); }},
        {"weekday", [](StatsDatabase& db) { benchmark::DoNotOptimize(get_weekday_stats(db)); }},
        {"hourly", [](StatsDatabase& db) { benchmark::DoNotOptimize(get_hourly_stats(db)); }},
        {"skipped", [](StatsDatabase& db) { benchmark::DoNotOptimize(get_most_skipped(db, 6)); }},
        {"discovery", [](StatsDatabase& db) { benchmark::DoNotOptimize(get_discovery_stats(db)); }},
        {"time_of_day", [](StatsDatabase& db) { benchmark::DoNotOptimize(get_time_of_day_stats(db)); }},
        {"quality", [](StatsDatabase& db) { benchmark::DoNotOptimize(get_quality_stats(db)); }},
    };
    return calls;
}

// The panel's calls in a row; each one's time goes to `each` under "<state>_<call>".
double panel(StatsDatabase& db, const std::string& state, Samples& each) {
    double total = 0;
    for (const auto& [name, call] : panel_calls()) {
        const double s = timed([&] { call(db); });
        each["panel_" + state + "_" + name].push_back(s);
        total += s;
    }
    return total;
}

// The reference: one bare pass over the sessions' hour and weekday columns.
double bare_pass(const fs::path& db_file) {
    auto c = sqlite::Connection::open(db_file.string(), {.read_only = true});
    auto st = c.prepare("SELECT play_weekday, play_hour FROM play_sessions");
    return timed([&] { benchmark::DoNotOptimize(step_all(st)); });
}

// A store as the desktop program opens it, with the predictor the report asks.
struct Opened {
    test::TempDir dir;
    std::shared_ptr<StatsDatabase> db;
    std::shared_ptr<ml::SharedFeatureStore> features = std::make_shared<ml::SharedFeatureStore>();
    std::unique_ptr<ml::MusicPredictor> predictor;

    explicit Opened(const fs::path& tpl) {
        copy_settled(tpl / "stats.db", dir / "stats.db");
        db = create_stats_database(
            dir.path(), {.start_maintenance = false, .build_query_structures = false, .defer_to_background = true});
        (void)ml::rebuild_shared_feature_store(*features, *db);
        predictor = std::make_unique<ml::MusicPredictor>(db, features);
    }
    double report(const std::string& state, Samples& sections) {
        ReportSections timing;
        const double s = timed([&] { benchmark::DoNotOptimize(report::build_report_data(*db, *predictor, {}, timing.probe())); });
        for (const auto& [name, span] : timing.spans(Clock::now())) sections[state + "_" + name].push_back(span);
        return s;
    }
};

void BM_StatsBeforeAndAfterTheBuild(benchmark::State& state) {
    const auto tpl = earlier_version_store(state.range(0) == 1);
    std::vector<double> before, during, after, panel_before, panel_during, panel_after, streaks_before, pass, build_s;
    Samples each, sections;
    for (auto _ : state) {
        {
            Opened idle(tpl);
            streaks_before.push_back(timed([&] { benchmark::DoNotOptimize(listening_streaks(*idle.db)); }));
            panel_before.push_back(panel(*idle.db, "before", each));
            before.push_back(idle.report("before", sections));
        }
        Opened o(tpl);
        pass.push_back(bare_pass(o.dir / "stats.db"));
        const auto started = Clock::now();
        auto build = QueryStructureBuild::start(stats_db_file(o.dir.path()), o.db);
        panel_during.push_back(panel(*o.db, "during", each));
        during.push_back(o.report("during", sections));
        build->wait();
        build_s.push_back(std::chrono::duration<double>(Clock::now() - started).count());
        o.predictor->transitions_refreshed_at().locked([](auto& at) { at.reset(); });
        panel_after.push_back(panel(*o.db, "after", each));
        after.push_back(o.report("after", sections));
        state.SetIterationTime(during.back());
    }
    state.counters["before_s"] = median(before);
    state.counters["during_s"] = median(during);
    state.counters["after_s"] = median(after);
    state.counters["ratio"] = median(during) / median(after);
    state.counters["panel_before_s"] = median(panel_before);
    state.counters["panel_during_s"] = median(panel_during);
    state.counters["panel_after_s"] = median(panel_after);
    state.counters["panel_ratio"] = median(panel_during) / median(panel_after);
    state.counters["pass_ms"] = 1e3 * median(pass);
    state.counters["heatmap_pass_ratio"] = median(each["panel_during_heatmap"]) / median(pass);
    state.counters["build_s"] = median(build_s);
    state.counters["streaks_before_s"] = median(streaks_before);
    for (const auto& [name, v] : each) state.counters["ms_" + name] = 1e3 * median(v);
    for (const auto& [name, v] : sections) state.counters["ms_" + name] = 1e3 * median(v);
}

}  // namespace

BENCHMARK(BM_StatsBeforeAndAfterTheBuild)
    ->ArgName("store")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
