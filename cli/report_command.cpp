// "report": the same page as the desktop program's, built on this thread, with the
// aggregation's steps on standard error only. No run log and no events: nothing is
// listening, and the desktop program's log of its last run stays its own.
#include <cstdio>
#include <exception>
#include <memory>

#include <fmt/format.h>

#include "commands.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "library/library_database.hpp"
#include "ml/feature_store.hpp"
#include "ml/predictor.hpp"
#include "report/report_generation.hpp"
#include "statistics_store.hpp"

namespace mavelin::cli {

namespace {

void print_report_progress(std::string_view line) {
    const std::string text = fmt::format("[report] {}\n", line);
    std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace

Result<void> run_report_command(const Args&) {
    const auto folder = cli_data_dir();
    // The report writes nothing of its own into the store; a folder without one keeps it
    // absent, so that the desktop program's first start still carries its history over.
    auto db = open_statistics(folder, StatisticsUse::full);
    auto features = std::make_shared<ml::SharedFeatureStore>();
    ml::MusicPredictor predictor(db, features);
    // A failed reload leaves the store as it is; the report is built from what it holds.
    (void)ml::rebuild_shared_feature_store(predictor.features(), predictor.db());
    out_line("Erzeuge Report \u2026");
    // The library's counts as the desktop program's report shows them. The report is the
    // statistics' own: a library that does not open leaves their counts standing.
    std::shared_ptr<library::LibraryDatabase> library;
    try {
        library = library::open_library_db_for_reading(folder);
    } catch (const std::exception& e) {
        log::error("[report] library counts not read, the statistics' stand: {}", e.what());
    }
    auto written = report::write_report(*db, predictor, library.get(), folder / report::kReportsFolderName,
                                        print_report_progress);
    if (!written) return fail(written.error());
    out_line("\u2705 Report geschrieben: " + printable(written.value().path.string()));
    return {};
}

}  // namespace mavelin::cli
