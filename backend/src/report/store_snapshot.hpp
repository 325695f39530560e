#pragma once
// The report's own view of the statistics store: private read-only connections to its
// file, so the report's reads never take (or wait for) the shared store lock that play
// recording waits for, and sections can read side by side, each on a connection of its
// own.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "stats/stats_database.hpp"
#include "stats/store_snapshot.hpp"

namespace mavelin::report {

// The report reads on snapshot readers of the store (stats/store_snapshot.hpp).
using stats::open_snapshot_readers;

}  // namespace mavelin::report

namespace mavelin::ml {
class MusicPredictor;
}

namespace mavelin::report {

// The program's predictor as the report asks it, reading on one of the report's own
// connections: the same weights and feature store, and the same freshness of its
// transitions, so it answers as the program's would at that state. Transitions it had to
// refill go back to the program's predictor (hand_back), as the program's own refill would
// have left them, unless the program's predictor refilled its own meanwhile (taking its
// time lock, then its transitions lock). Where the program's predictor has a poisoned
// lock, or there is no reader, the program's predictor itself is asked (through the
// shared store), failures included.
class ReportPredictor {
public:
    ReportPredictor(ml::MusicPredictor& program, const stats::StatsDatabase* reader);
    ~ReportPredictor();
    ReportPredictor(const ReportPredictor&) = delete;
    ReportPredictor& operator=(const ReportPredictor&) = delete;

    ml::MusicPredictor& get() noexcept;
    // Called once the questions are answered, on the same thread. Throws nothing.
    void hand_back() noexcept;

private:
    ml::MusicPredictor& program_;
    std::unique_ptr<ml::MusicPredictor> local_;
    std::optional<std::chrono::steady_clock::time_point> refreshed_at_;
};

}  // namespace mavelin::report
