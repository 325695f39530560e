#pragma once
// The background pass that fingerprints every local track without a fingerprint of the
// current version, on a pool of "fingerprint-job" threads as large as the machine, at the
// lowest processor and disk priority, with progress as "fingerprint:progress". At most one
// pass runs at a time. Finished tracks are stored as they finish, so a pass that ends early
// (cancel, exit) leaves its work for the next one to skip; so are failures, with the
// file's version, and a file that failed is tried again only once it changed (one that
// could not be opened at all is not remembered). Each pass
// logs one summary line.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "ipc/app_handle.hpp"
#include "stats/stats_database.hpp"

namespace mavelin::library {

class LibraryDatabase;


struct FingerprintStatus {
    std::uint32_t done = 0;
    std::uint32_t total = 0;
    bool running = false;
    std::uint32_t skipped = 0;
};
MAVELIN_RECORD(FingerprintStatus, done, total, running, skipped)

using FingerprintProgress = std::function<void(const FingerprintStatus&)>;

// Who asks for a pass: someone asking now (the start and rebuild commands) clears an
// earlier cancel; the pass that starts by itself (after launch, after a folder scan) does
// not start while a cancel stands, whenever it was sent.
enum class PassRequest { Asked, Automatic };

class FingerprintJob {
public:
    FingerprintJob();

    // A copy of the status; the mutex is held only for the copy.
    FingerprintStatus status() const;
    // Whether a candidate is still to be fingerprinted when a worker comes to it; called on
    // the workers, must not throw.
    using StillWanted = std::function<bool(const std::string& path)>;

    // Starts a pass over `candidates` unless one runs (or, for an automatic one, a cancel
    // stands); true when a pass was started. `progress` is called on a worker thread, one
    // call at a time, and must not throw. A track `still_wanted` (when given) answers false
    // for is passed over: counted as done, nothing decoded or stored.
    bool start_worker(stats::StatsDatabase db, std::vector<std::string> candidates, FingerprintProgress progress,
                      PassRequest request = PassRequest::Asked, StillWanted still_wanted = {});
    // Stops a running pass before its workers' next tracks and keeps automatic passes from
    // starting until someone asks for one; never blocks.
    void cancel() noexcept;
    bool cancelled() const noexcept;

    // Asks for one more pass once the pass under way has ended (its last event sent): all
    // asked for meanwhile share it, so the first asker's `start_next` runs once, on that
    // pass's thread, with every `after` handed in since, in their order. False, and nothing
    // kept, when no pass runs. Neither may throw.
    using NextPass = std::function<void(std::vector<std::function<void()>> afters)>;
    bool after_running_pass(const std::function<void()>& after, NextPass start_next);

    // fingerprint_status before any pass: writes the computed counts when still idle and empty.
    FingerprintStatus settle_idle(std::uint32_t done, std::uint32_t total, std::uint32_t skipped);

private:
    struct State {
        mutable std::mutex mutex;
        FingerprintStatus status;
        struct Waiting {
            NextPass start;
            std::vector<std::function<void()>> afters;
        };
        std::optional<Waiting> waiting;
    };
    // The pass's last event, then the pass asked for meanwhile.
    static void finish(State& state, const FingerprintProgress& progress, const FingerprintStatus& s);
    static void publish(State& state, const FingerprintProgress& progress, const FingerprintStatus& s);
    static void run_pass(stats::StatsDatabase db, std::vector<std::string> candidates, std::shared_ptr<State> state,
                         std::shared_ptr<std::atomic<bool>> cancel, FingerprintProgress progress,
                         StillWanted still_wanted);
    static std::size_t pool_size(std::size_t pending) noexcept;

    std::shared_ptr<State> state_;
    std::shared_ptr<std::atomic<bool>> cancel_;
};

// Whether a failure stored with `error` no longer holds its file back: its cause was the
// machine's and is gone (failed_unchanged_paths' `cause_gone` for every pass and count).
bool held_failure_cause_gone(std::string_view error);

// Why no file can be fingerprinted on this machine: the text of FFmpeg's or Chromaprint's
// library that cannot be opened; nothing when both can.
std::optional<std::string> fingerprinting_unavailable();

// Rated or played statistics rows first (by rating, then plays), then the library's
// tracks; only local, existing regular files, each once. A failed read contributes nothing.
std::vector<std::string> collect_fingerprint_candidates(stats::StatsDatabase& stats, LibraryDatabase* library);

// An automatic request under a standing cancel returns false before collecting anything.
// A candidate that only the library brought is passed over once the library no longer has
// it (its folder removed while the pass runs); the statistics' own candidates stay.
bool run_fingerprint_job(FingerprintJob& job, stats::StatsDatabase& stats, std::shared_ptr<LibraryDatabase> library,
                         FingerprintProgress progress, PassRequest request = PassRequest::Asked);

// The command body: a pass over the managed stores with "fingerprint:progress" events;
// false when one already runs or nothing is managed.
auto fingerprint_start(App& app) -> Result<bool>;
// The same pass started by itself (after launch, after a folder scan): false while a
// cancel stands. `after_new_prints`, when given, runs once on the pass's thread after its
// last event, if the pass stored at least one fingerprint; it must not throw. Asked while a
// pass runs (false now), it waits for the one pass after it that all asked for meanwhile share.
bool start_automatic_fingerprint_pass(App& app, std::function<void()> after_new_prints = {});

}  // namespace mavelin::library
