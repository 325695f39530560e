#pragma once
// One listening-report run at a time, on a thread of its own ("mavelin-report", 8 MiB
// stack): aggregation, rendering, and the run's account of itself. Every step goes to
// stdout as "[report] <step>", as a line of "report-last-run.log" in the database folder
// and as a "report:progress" event; the run ends in exactly one "report:done" or
// "report:error", after which the running flag is cleared.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "ipc/app_handle.hpp"
#include "report/aggregate.hpp"

namespace mavelin::stats {
class StatsDatabase;
}
namespace mavelin::ml {
class MusicPredictor;
}
namespace mavelin::library {
class LibraryDatabase;
}

namespace mavelin::report {

inline constexpr std::string_view kReportLogName = "report-last-run.log";
inline constexpr std::string_view kReportsFolderName = "reports";

// Marks the run, truncates the log with its start line and starts the thread detached;
// returns at once. Fails with "Report-Generierung läuft bereits" while a run is marked, and
// with "spawn failed: <OS text>" when the thread cannot start (the mark is cleared again).
// `app` must outlive the run (the program's handle lives as long as the process).
Result<void> start_report_generation(App& app, std::shared_ptr<stats::StatsDatabase> stats,
                                     std::shared_ptr<ml::MusicPredictor> predictor,
                                     const std::filesystem::path& db_dir);

// Whether a run is marked (from the start until after its final event).
bool report_generation_running() noexcept;

// A run's work without its thread, log and events: the aggregation, the library's counts
// when `library` is given, then the page written into `reports_dir`, each step to
// `progress` (and `probe` to the sections); what the run frees goes back to the system at its end. Runs on the caller's
// thread; the render hook is called before the rendering. Returns the dated page's path and
// the record's time, or an error text: the store's when its totals do not read (nothing is
// built or written then) or a section met a damaged page (nothing is written), else the writer's; throws what a crashing step throws.
struct WrittenReport {
    std::filesystem::path path;
    std::string generated_at;
};
Result<WrittenReport> write_report(stats::StatsDatabase& stats, ml::MusicPredictor& predictor,
                                   library::LibraryDatabase* library, const std::filesystem::path& reports_dir,
                                   const ReportProgress& progress, const SectionProbe& probe = {});

// For tests: called on the report thread right before the rendering, inside the run's
// crash guard, so a test can hold a run or make it crash. Empty clears it.
void set_report_render_hook(std::function<void()> hook);

}  // namespace mavelin::report
