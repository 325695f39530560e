#pragma once
// The aggregation of a listening report: everything the statistics store and the audio
// features know, condensed into one ReportData by 31 sections in a fixed order. Each
// section runs guarded: an exception escaping it (a crash of that section) prints
// "[report::<name>] panic: <message> — falling back to defaults" to stderr and the
// section's default stands; expected failures (an SQL error, a poisoned lock, a row that
// does not read) give the defaults silently. So the call always returns a whole record.
//
// Runs on the caller's thread. Each section takes the statistics lock only for its own
// statements; the progress callback, the store's named queries and the predictor are
// never called while it is held (the lock is not re-entrant). Writes nothing.
#include <functional>
#include <string_view>

#include "core/time.hpp"
#include "report/report_data.hpp"

namespace mavelin::stats {
class StatsDatabase;
}
namespace mavelin::ml {
class MusicPredictor;
}

namespace mavelin::report {

// One progress line, called synchronously between sections; may be empty.
using ReportProgress = std::function<void(std::string_view line)>;

ReportData build_report_data(stats::StatsDatabase& db, ml::MusicPredictor& predictor,
                             const ReportProgress& progress);

// Called inside each section's guard with the section's name before its work: what it
// throws counts as that section crashing. Lets a test break one section on purpose.
using SectionProbe = std::function<void(std::string_view section)>;

ReportData build_report_data(stats::StatsDatabase& db, ml::MusicPredictor& predictor,
                             const ReportProgress& progress, const SectionProbe& probe);

}  // namespace mavelin::report
