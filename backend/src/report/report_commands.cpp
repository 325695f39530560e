// The listening report's commands. The run itself lives on its own thread; these bodies
// start it, describe the folder it writes into and open one of its pages.
#include <memory>
#include <string>

#include "ipc/command_registry.hpp"
#include "ml/predictor.hpp"
#include "report/report_folder.hpp"
#include "report/report_generation.hpp"
#include "settings/db_dir.hpp"
#include "stats/stats_database.hpp"

namespace mavelin::report {

/// Starts a report run and answers null at once; the run reports through
/// "report:progress", then "report:done" {path, generated_at, size_bytes, sections} or
/// "report:error" {message, log_path}. Fails with "Report-Generierung läuft bereits" while
/// a run is going and with "spawn failed: …" when its thread cannot start.
[[mavelin::command]]
auto report_generate(App& app, std::shared_ptr<stats::StatsDatabase> statsDb,
                     std::shared_ptr<ml::MusicPredictor> predictor, settings::SharedDbDir& dbDir) -> Result<void> {
    return start_report_generation(app, std::move(statsDb), std::move(predictor), dbDir.path);
}
MAVELIN_REGISTER_COMMAND(report_generate, "app", "statsDb", "predictor", "dbDir");

/// The reports folder's newest page and count: {latest_path, latest_generated_at,
/// latest_size_bytes, reports_dir, total_reports}. Never fails; a folder that cannot be
/// listed gives 0 and nulls.
[[mavelin::command]]
auto report_status(settings::SharedDbDir& dbDir) -> ReportStatus {
    return read_report_status(dbDir.path);
}
MAVELIN_REGISTER_COMMAND(report_status, "dbDir");

/// Opens a page of the reports folder with the desktop's handler. Fails with
/// "Report-Ordner fehlt: …", "Report nicht gefunden: …", "Pfad liegt außerhalb des
/// Report-Ordners." or "cannot open report: …".
[[mavelin::command]]
auto report_open(PathArgument path, settings::SharedDbDir& dbDir, App& app) -> Result<void> {
    (void)app;
    return open_report_file(dbDir.path, path);
}
MAVELIN_REGISTER_COMMAND(report_open, "path", "dbDir", "app");

}  // namespace mavelin::report
