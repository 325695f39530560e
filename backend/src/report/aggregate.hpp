#pragma once
// The aggregation of a listening report: everything the statistics store and the audio
// features know, condensed into one ReportData by 31 sections in a fixed order. Each
// section runs guarded: an exception escaping it (a crash of that section) prints
// "[report::<name>] panic: <message> — falling back to defaults" to stderr and the
// section's default stands; expected failures (an SQL error, a poisoned lock, a row that
// does not read) give the defaults silently. So the call always returns a whole record.
//
// The sections read on private read-only connections of one state of the store
// (store_snapshot.hpp), a few threads side by side, so the shared statistics lock is held
// only briefly while they open; where they cannot be opened (a store in memory, a poisoned
// lock) every section reads through the shared store, each statement under its lock. The
// progress callback and the crash lines come on the caller's thread, in section order,
// with no lock held; `probe` is called on the thread that runs the section. Writes
// nothing to the store; transitions the predictor had to refill go back to it. Blocks
// until every section is done.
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
namespace mavelin::library {
class LibraryDatabase;
}

namespace mavelin::report {

// One progress line, called synchronously between sections; may be empty.
using ReportProgress = std::function<void(std::string_view line)>;

ReportData build_report_data(stats::StatsDatabase& db, ml::MusicPredictor& predictor,
                             const ReportProgress& progress);

// Called inside each section's guard with the section's name before its work: what it
// throws counts as that section crashing. Lets a test break one section on purpose.
using SectionProbe = std::function<void(std::string_view section)>;

// `now` is the report's one today: its date, the timeline's last day, the streak that
// reaches today and the months all stand at it, though a run takes its time.
ReportData build_report_data(stats::StatsDatabase& db, ml::MusicPredictor& predictor,
                             const ReportProgress& progress, const SectionProbe& probe, Timestamp now = now_utc());

// The counts that stand for the library: its tracks (the library's one count, in the hero
// and in the totals alike), and how many of them have audio features of the current
// analysis (`version >= 1`). The statistics know only the tracks that were played, so
// their own count is no library size. Leaves the record as it is when either store cannot
// be read. The statistics are read on a private connection where one opens (the shared
// lock only taken to begin it), the library under its own lock.
void count_library(ReportData& data, library::LibraryDatabase& library, stats::StatsDatabase& db);

}  // namespace mavelin::report
