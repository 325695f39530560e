#pragma once
// The background pass that fingerprints every local track without a fingerprint of the
// current version, one track at a time on the "fingerprint-job" thread, with progress as
// "fingerprint:progress". At most one pass runs at a time.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "ipc/app_handle.hpp"
#include "stats/stats_database.hpp"

namespace mavelin::library {
class LibraryDatabase;
}

namespace mavelin::stats {

struct FingerprintStatus {
    std::uint32_t done = 0;
    std::uint32_t total = 0;
    bool running = false;
    std::uint32_t skipped = 0;
};
MAVELIN_RECORD(FingerprintStatus, done, total, running, skipped)

using FingerprintProgress = std::function<void(const FingerprintStatus&)>;

class FingerprintJob {
public:
    FingerprintJob();

    // A copy of the status; the mutex is held only for the copy.
    FingerprintStatus status() const;
    // Starts a pass over `candidates` unless one runs; true when a pass was started.
    // `progress` is called on the worker thread and must not throw.
    bool start_worker(StatsDatabase db, std::vector<std::string> candidates, FingerprintProgress progress);
    // Asks a running pass to stop before its next track; never blocks.
    void cancel() noexcept;

    // fingerprint_status before any pass: writes the computed counts when still idle and empty.
    FingerprintStatus settle_idle(std::uint32_t done, std::uint32_t total);

private:
    struct State {
        mutable std::mutex mutex;
        FingerprintStatus status;
    };
    static void publish(State& state, const FingerprintProgress& progress, const FingerprintStatus& s);
    static void run_pass(StatsDatabase db, std::vector<std::string> candidates, std::shared_ptr<State> state,
                         std::shared_ptr<std::atomic<bool>> cancel, FingerprintProgress progress);

    std::shared_ptr<State> state_;
    std::shared_ptr<std::atomic<bool>> cancel_;
};

// Rated or played statistics rows first (by rating, then plays), then the library's
// tracks; only local, existing regular files, each once. A failed read contributes nothing.
std::vector<std::string> collect_fingerprint_candidates(StatsDatabase& stats, library::LibraryDatabase* library);

bool run_fingerprint_job(FingerprintJob& job, StatsDatabase& stats, library::LibraryDatabase* library,
                         FingerprintProgress progress);

// The command body, also started after a folder scan: a pass over the managed stores
// with "fingerprint:progress" events; false when one already runs or nothing is managed.
auto fingerprint_start(App& app) -> Result<bool>;

}  // namespace mavelin::stats
