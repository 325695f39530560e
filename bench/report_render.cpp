// The report renderer on a record filled to the size a long history gives (the
// aggregation's caps: 50 top lists, 365 days, 300 scatter points, ...), beside writing the
// same bytes the same way: the page and its "latest" copy, each through a temporary file
// and a rename. Each iteration times both, alternately, and reports ours over the bare
// writes as "ratio" (goal at most 3).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>

#include "core/atomic_file.hpp"
#include "report/report_renderer.hpp"
#include "support/report_page_records.hpp"

namespace fs = std::filesystem;
using namespace mavelin;

namespace {

fs::path bench_root() {
    auto p = fs::temp_directory_path() / "mavelin-bench-report";
    fs::create_directories(p);
    return p;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_RenderReportHtml(benchmark::State& state) {
    const report::ReportData record = test::full_report_record();
    const fs::path ours_dir = bench_root() / "ours";
    const fs::path bare_dir = bench_root() / "bare";
    fs::create_directories(bare_dir);
    const std::string page = report::render_report_page(record);
    double ours = 0, bare = 0;
    for (auto _ : state) {
        report::ReportData copy = record;  // consumed by the renderer, as in a run
        auto t0 = std::chrono::steady_clock::now();
        auto r = report::render_report_html(std::move(copy), ours_dir);
        const double o = seconds_since(t0);
        if (!r) state.SkipWithError(r.error().c_str());

        t0 = std::chrono::steady_clock::now();
        (void)write_file_atomically(bare_dir / "page.html", page);
        (void)write_file_atomically(bare_dir / "copy.html", page);
        const double b = seconds_since(t0);
        state.SetIterationTime(o);
        ours += o;
        bare += b;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["page_bytes"] = static_cast<double>(page.size());
    state.counters["bare_write_s"] = bare / n;
    state.counters["ratio"] = bare > 0 ? ours / bare : 0.0;
}
BENCHMARK(BM_RenderReportHtml)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
