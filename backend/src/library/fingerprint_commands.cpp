// The fingerprint job's commands: start, status, rebuild and cancel of the background pass.
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "ipc/app_handle.hpp"
#include "ipc/command_registry.hpp"
#include "library/fingerprint_job.hpp"
#include "library/library_database.hpp"
#include "stats/fingerprint.hpp"

namespace mavelin::library {

using namespace stats;

namespace {

struct JobParts {
    std::shared_ptr<FingerprintJob> job;
    std::shared_ptr<StatsDatabase> stats;
    std::shared_ptr<LibraryDatabase> library;
};

JobParts job_parts(App& app) {
    return {app.state().get<FingerprintJob>(), app.state().get<StatsDatabase>(),
            app.state().get<LibraryDatabase>()};
}

FingerprintProgress emitter(App& app) {
    return [&app](const FingerprintStatus& s) { app.emit("fingerprint:progress", json(s)); };
}

}  // namespace

/// Starts a fingerprint pass over the tracks that need one; true when a new pass began.
/// Fails with "Fingerabdrücke nicht berechnet: " and the library that cannot be opened.
[[mavelin::command]]
auto fingerprint_start(App& app) -> Result<bool> {
    auto parts = job_parts(app);
    if (!parts.job || !parts.stats) return false;
    // Asked for by the user, a pass that would end at once says why.
    if (const auto unavailable = fingerprinting_unavailable())
        return fail("Fingerabdrücke nicht berechnet: " + *unavailable);
    return run_fingerprint_job(*parts.job, *parts.stats, parts.library, emitter(app));
}
MAVELIN_REGISTER_COMMAND(fingerprint_start, "app");

bool start_automatic_fingerprint_pass(App& app, std::function<void()> after_new_prints) {
    auto parts = job_parts(app);
    if (!parts.job || !parts.stats) return false;
    // A pass under way took its candidates before what this request follows (a scan's new
    // files, a move among them): left to the next start, a moved track found only by its
    // sound would keep its history apart all session.
    if (parts.job->after_running_pass(after_new_prints, [&app](std::vector<std::function<void()>> afters) {
            std::function<void()> all;
            if (!afters.empty())
                all = [afters = std::move(afters)] {
                    for (const auto& after : afters) after();
                };
            (void)start_automatic_fingerprint_pass(app, std::move(all));
        }))
        return false;
    FingerprintProgress progress = emitter(app);
    if (after_new_prints) {
        // The pass's first event counts what was there before it, its last what it handled;
        // the fingerprints it stored are the handled tracks that did not fail.
        auto printed = [](const FingerprintStatus& s) { return std::int64_t{s.done} - std::int64_t{s.skipped}; };
        progress = [emit = std::move(progress), after = std::move(after_new_prints), printed,
                    before = std::optional<std::int64_t>()](const FingerprintStatus& s) mutable {
            emit(s);
            if (!before) before = printed(s);
            else if (!s.running && printed(s) > *before) after();
        };
    }
    return run_fingerprint_job(*parts.job, *parts.stats, parts.library, std::move(progress),
                               PassRequest::Automatic);
}

/// The fingerprint job's status; before any pass, the counts computed from the stores.
[[mavelin::command]]
auto fingerprint_status(App& app) -> Result<FingerprintStatus> {
    auto parts = job_parts(app);
    if (!parts.job) return FingerprintStatus{};
    auto s = parts.job->status();
    if (s.running || s.total != 0 || !parts.stats) return s;
    auto candidates = collect_fingerprint_candidates(*parts.stats, parts.library.get());
    std::size_t pending = candidates.size();
    std::size_t failed = 0;
    try {
        const auto unprinted = unfingerprinted_paths(*parts.stats, candidates);
        pending = unprinted.size();
        // Counted as a pass counts them: a file that failed and has not changed since is
        // handled (and skipped), not waiting.
        failed = failed_unchanged_paths(*parts.stats, unprinted, held_failure_cause_gone).size();
    } catch (const std::exception&) {
    }
    auto total = static_cast<std::uint32_t>(candidates.size());
    return parts.job->settle_idle(total - static_cast<std::uint32_t>(pending - failed), total,
                                  static_cast<std::uint32_t>(failed));
}
MAVELIN_REGISTER_COMMAND(fingerprint_status, "app");

/// Discards the stored fingerprints of the files that are there and starts a new pass that
/// computes them again; those of files that are gone are kept. Fails with
/// "Fingerprint-Berechnung läuft bereits." during a pass, or "Fingerabdrücke nicht neu
/// berechnet: " and the library that cannot be opened, clearing nothing.
[[mavelin::command]]
auto fingerprint_rebuild(App& app) -> Result<bool> {
    auto parts = job_parts(app);
    if (!parts.job || !parts.stats) return false;
    if (parts.job->status().running) return fail("Fingerprint-Berechnung läuft bereits.");
    // The stored fingerprints go only where new ones can be computed: without the libraries
    // the pass would end at once, and moved files be known by name and hash alone.
    if (const auto unavailable = fingerprinting_unavailable())
        return fail("Fingerabdrücke nicht neu berechnet: " + *unavailable);
    try {
        clear_fingerprints(*parts.stats);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return run_fingerprint_job(*parts.job, *parts.stats, parts.library, emitter(app));
}
MAVELIN_REGISTER_COMMAND(fingerprint_rebuild, "app");

/// Stops a running fingerprint pass after the tracks under way, and keeps the passes that
/// start by themselves from starting until the next fingerprint_start.
[[mavelin::command]]
auto fingerprint_cancel(FingerprintJob& job) -> Result<void> {
    job.cancel();
    return {};
}
MAVELIN_REGISTER_COMMAND(fingerprint_cancel, "job");

}  // namespace mavelin::library
