#pragma once
// What the statistics queries need beyond the store's own schema: indexes for the grid of
// weekdays and hours, the windowed per-track counts, the play days of the streaks, the
// first-play and skip orders, and the summaries of play_summaries.hpp. None of them changes
// an answer, only how fast it comes: a statement planned before an index is committed reads
// without it (SQLite plans afresh once the schema changed), and a summary is read only once
// play_summaries_ready / track_summaries_ready say it is complete.
//
// On a large file of an older version building them takes many seconds, so the desktop
// program builds them on a connection and a thread of their own (QueryStructureBuild)
// while its commands are already answered; other openers build them at opening. A store
// opened with defer_to_background also leaves the schema's indexes of its two large tables
// and the sync feed's back-fill of earlier plays to this build, which does them first.
#include <filesystem>
#include <functional>
#include <memory>

#include "stats/stats_database.hpp"

namespace mavelin::stats {

// Asked between steps: true ends the build there.
using StopRequested = std::function<bool()>;

// Never throws: an index that cannot be created is logged ("[stats] ...") and the query
// that wanted it runs slower, not wrong. Idempotent.
void ensure_query_indexes(Connection& conn, const StopRequested& stop = {}) noexcept;

// What the first calls read (the hour counts, the start-time index), then the other
// indexes, then the other summaries (ensure_summaries).
void build_query_structures(Connection& conn, const StopRequested& stop = {}) noexcept;

// build_query_structures on a connection of its own to one file, on a thread of its own.
// Writers of the same file wait for its steps as for any other writer (busy timeout);
// readers never do (WAL). The writes of the store given to start() (StatsDatabase::write)
// go first: the build lets those that wait in between two of its steps.
class QueryStructureBuild {
public:
    // Opens the file and starts the thread; a file that cannot be opened or a thread that
    // cannot start is logged, and the build counts as finished (nothing built). With
    // `opened`, the store opened with defer_to_background whose file this is, the build
    // checkpoints what its opening and set-up wrote once it has built what the first calls
    // read (the hour counts, the start-time index) and then switches that store's
    // automatic checkpoints back on (at once when the build does not start); between its
    // steps it yields to that store's writes. `first` runs on the build's connection and
    // thread before any step (the start's own writes that must precede the build); what
    // it throws is logged. It is destroyed without running when the build does not start.
    static std::shared_ptr<QueryStructureBuild> start(const std::filesystem::path& db_file,
                                                      std::shared_ptr<StatsDatabase> opened = nullptr,
                                                      std::function<void(Connection&)> first = {});
    // Stops it (see stop).
    ~QueryStructureBuild();
    QueryStructureBuild(const QueryStructureBuild&) = delete;
    QueryStructureBuild& operator=(const QueryStructureBuild&) = delete;

    bool finished() const noexcept;
    // Blocks until the build has finished or was stopped.
    void wait() const;
    // Interrupts the running step (its transaction is rolled back, so nothing half-built
    // stays) and waits for the thread to end. What was committed stays; the rest is built
    // at the next opening. Any thread; idempotent.
    void stop() noexcept;

    struct State;

private:
    explicit QueryStructureBuild(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace mavelin::stats
