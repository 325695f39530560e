#pragma once
// The batch run that analyses every track without a current feature row: candidates from
// the library and the statistics, the local files among them that still need analysis,
// analysed on one background worker that spreads the tracks over a pool of low-priority
// threads, one per core. Progress goes to the windows as "ml:extract-progress" and
// "ml:extract-done"; at the end the feature store, and the vector index once it has been
// built, are rebuilt so the new vectors count at once.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "ipc/app_handle.hpp"
#include "ml/feature_extraction.hpp"

namespace mavelin::ml {

// The one batch's shared state (managed state `progress`). The counters keep the last
// batch's values until the next start claims the batch (and clears them); `cancel` is
// cleared only by a start.
struct ExtractionProgress {
    std::atomic<std::uint64_t> total{0};
    std::atomic<std::uint64_t> done{0};
    std::atomic<std::uint64_t> failed{0};
    std::atomic<bool> running{false};
    std::atomic<bool> cancel{false};
    // A worker has not yet sent its "ml:extract-done": it clears `running` before it
    // reloads the store, and a start in that time sends its first event after that end.
    std::atomic<bool> finishing{false};
};

// What the events carry and the commands answer.
struct ExtractionStatus {
    bool running = false;
    std::uint64_t total = 0;
    std::uint64_t done = 0;
    std::uint64_t failed = 0;
    std::uint64_t coverage = 0;
};
MAVELIN_RECORD(ExtractionStatus, running, total, done, failed, coverage)

// How a batch analyses its tracks: the analysis of one path (throws its error text) and
// how many tracks run at once (0: one per core).
struct BatchRunner {
    std::function<TrackFeatures(const std::string&)> extract = [](const std::string& p) { return extract_features(p); };
    int threads = 0;
};

// Rebuilds the feature store (when registered) and the vector index (once it has been built)
// from the track_features rows, so that rows written or dropped since count at once.
// Failures are logged with `after`, what the rows changed by. Takes each one's write lock
// and then the statistics lock.
void reload_feature_views(App& app, stats::StatsDatabase& db, std::string_view after) noexcept;
// The same, when the feature store in memory still holds a vector of one of `paths` whose
// row the statistics no longer have: a rename or a relink took the row to another path (or
// a new fingerprint dropped it), and similarity would go on finding the track under its old
// path only, and the new one without a vector, until the next start. Nothing is read
// otherwise. Takes the feature store's read lock, then the statistics lock per path.
void reload_feature_views_if_moved(App& app, stats::StatsDatabase& db, const std::vector<std::string>& paths,
                                   std::string_view after) noexcept;

// Rows of version 1 or higher, 0 when the count fails.
std::uint64_t feature_coverage(stats::StatsDatabase& db) noexcept;

// The snapshot of `progress` with a fresh coverage count.
ExtractionStatus extraction_status(const ExtractionProgress& progress, stats::StatsDatabase& db) noexcept;

// Starts a batch on its own detached thread and answers its first status, or fails with
// "Analyse läuft bereits", the nothing-to-do or the no-tracks text (after the two events),
// or "Audio kann nicht dekodiert werden: " and why when FFmpeg's libraries cannot be opened.
// Reaches the statistics store, the library store (when registered) and the feature store
// (when registered) through `app`; `app` must outlive the worker. Collecting candidates
// stats every path and asks the statistics store once per path.
Result<ExtractionStatus> start_feature_extraction(bool force, App& app, std::shared_ptr<ExtractionProgress> progress,
                                                  BatchRunner runner = {});

}  // namespace mavelin::ml
