// The listening report and the statistics panel's commands on a store of an earlier version
// (100k tracks, 1M sessions; over two years, store 0, or over ten years and 5,000 artists,
// store 1) opened as the desktop program opens it, asked before its background build of the
// query indexes and summaries has committed anything (what a report started during the build
// reads), beside the same calls once the build is done, in the same iteration. Counters,
// medians of the iterations: "before_s" and "after_s" for the report and "panel_before_s"
// and "panel_after_s" for the panel's commands; "ratio" and "panel_ratio" before over after
// (goal: a small factor, not one pass over the sessions per day of the history);
// "streaks_before_s" the streaks alone, the query that once took a pass per play day;
// "ms_before_<section>" and "ms_after_<section>" each section of the report (from its start
// to the next start on its thread).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <memory>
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

double timed(const std::function<void()>& call) {
    const auto t0 = Clock::now();
    call();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}


// The commands the statistics panel sends on opening, with its arguments, that read the
// sessions or the tracks.
void panel(StatsDatabase& db) {
    benchmark::DoNotOptimize(get_top_tracks_last_n_days(db, 30, 6));
    benchmark::DoNotOptimize(top_artists_since(db, 30, 1));
    benchmark::DoNotOptimize(get_global_stats(db));
    benchmark::DoNotOptimize(get_listening_heatmap(db));
    benchmark::DoNotOptimize(get_weekday_stats(db));
    benchmark::DoNotOptimize(get_daily_play_counts(db, 30));
    benchmark::DoNotOptimize(get_hourly_stats(db));
    benchmark::DoNotOptimize(get_most_skipped(db, 6));
    benchmark::DoNotOptimize(get_discovery_stats(db));
    benchmark::DoNotOptimize(get_time_of_day_stats(db));
    benchmark::DoNotOptimize(get_year_stats(db));
    benchmark::DoNotOptimize(get_genre_stats(db, 8));
    benchmark::DoNotOptimize(get_quality_stats(db));
}

void BM_StatsBeforeAndAfterTheBuild(benchmark::State& state) {
    const auto tpl = earlier_version_store(state.range(0) == 1);
    std::vector<double> before, after, panel_before, panel_after, streaks_before;
    std::map<std::string, std::vector<double>> sections, sections_before;
    for (auto _ : state) {
        test::TempDir dir;
        copy_settled(tpl / "stats.db", dir / "stats.db");
        auto db = create_stats_database(
            dir.path(), {.start_maintenance = false, .build_query_structures = false, .defer_to_background = true});
        auto features = std::make_shared<ml::SharedFeatureStore>();
        (void)ml::rebuild_shared_feature_store(*features, *db);
        ml::MusicPredictor predictor(db, features);
        auto report = [&] {
            ReportSections timing;
            benchmark::DoNotOptimize(report::build_report_data(*db, predictor, {}, timing.probe()));
            for (const auto& [name, span] : timing.spans(Clock::now())) sections[name].push_back(span);
        };

        streaks_before.push_back(timed([&] { benchmark::DoNotOptimize(listening_streaks(*db)); }));
        panel_before.push_back(timed([&] { panel(*db); }));
        before.push_back(timed(report));
        std::map<std::string, std::vector<double>> before_sections;
        before_sections.swap(sections);
        for (auto& [name, v] : before_sections) sections_before[name].insert(sections_before[name].end(), v.begin(), v.end());

        auto build = QueryStructureBuild::start(stats_db_file(dir.path()), db);
        build->wait();
        predictor.transitions_refreshed_at().locked([](auto& at) { at.reset(); });
        panel_after.push_back(timed([&] { panel(*db); }));
        after.push_back(timed(report));
        state.SetIterationTime(before.back());
    }
    state.counters["before_s"] = median(before);
    state.counters["after_s"] = median(after);
    state.counters["ratio"] = median(before) / median(after);
    state.counters["panel_before_s"] = median(panel_before);
    state.counters["panel_after_s"] = median(panel_after);
    state.counters["panel_ratio"] = median(panel_before) / median(panel_after);
    state.counters["streaks_before_s"] = median(streaks_before);
    for (const auto& [name, v] : sections_before) state.counters["ms_before_" + name] = 1e3 * median(v);
    for (const auto& [name, v] : sections) state.counters["ms_after_" + name] = 1e3 * median(v);
}

}  // namespace

BENCHMARK(BM_StatsBeforeAndAfterTheBuild)
    ->ArgName("store")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
