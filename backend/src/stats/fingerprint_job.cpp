/*
 * Computes and stores audio fingerprints on a detached thread and reports how far it has got.
 * run_fingerprint_job collects candidate paths and passes them to start_worker, which claims the
 * shared status and launches run_pass. The worker narrows the candidates to those still pending,
 * handles them in order, and sends its counts through publish, where status() picks them up.
 */
#include "stats/fingerprint_job.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <unordered_set>

#include "core/log.hpp"
#include "core/panic_hook.hpp"
#include "library/library_database.hpp"
#include "platform/path_policy.hpp"
#include "stats/fingerprint.hpp"

namespace mavelin::stats {

// Both objects sit behind shared pointers because the detached worker holds its own copies: it can
// go on using them after the job object is destroyed.
FingerprintJob::FingerprintJob()
    : state_(std::make_shared<State>()), cancel_(std::make_shared<std::atomic<bool>>(false)) {}

FingerprintStatus FingerprintJob::status() const {
    std::lock_guard lock(state_->mutex);
    return state_->status;
}

void FingerprintJob::cancel() noexcept { cancel_->exchange(true); }

FingerprintStatus FingerprintJob::settle_idle(std::uint32_t done, std::uint32_t total) {
    FingerprintStatus s{done, total, false, 0};
    std::lock_guard lock(state_->mutex);
    // Written only while no pass runs and no total is recorded, so counts computed earlier cannot
    // overwrite what a pass has published.
    if (!state_->status.running && state_->status.total == 0) state_->status = s;
    return s;
}

void FingerprintJob::publish(State& state, const FingerprintProgress& progress, const FingerprintStatus& s) {
    {
        std::lock_guard lock(state.mutex);
        state.status = s;
    }
    // Called after the mutex is released: a callback that asks for status() would otherwise
    // deadlock on the non-recursive mutex.
    if (progress) progress(s);
}

bool FingerprintJob::start_worker(StatsDatabase db, std::vector<std::string> candidates, FingerprintProgress progress) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->status.running) return false;
        // Set under the same lock as the test, before the thread exists, so of two simultaneous
        // callers only one gets past it.
        state_->status.running = true;
        state_->status.skipped = 0;
    }
    // Clears a cancel left from an earlier pass, which would end this one before its first track.
    cancel_->store(false);
    try {
        std::thread(&FingerprintJob::run_pass, std::move(db), std::move(candidates), state_, cancel_,
                    std::move(progress))
            .detach();
    } catch (const std::system_error& e) {
        log::error("[fingerprint] worker not started: {}", e.what());
        std::lock_guard lock(state_->mutex);
        // No worker will publish a final status here, so the claim is withdrawn by hand; otherwise
        // every later start would be refused.
        state_->status.running = false;
        return false;
    }
    return true;
}

void FingerprintJob::run_pass(StatsDatabase db, std::vector<std::string> candidates, std::shared_ptr<State> state,
                              std::shared_ptr<std::atomic<bool>> cancel, FingerprintProgress progress) {
    set_thread_name("fingerprint-job");
    std::vector<std::string> pending;
    try {
        pending = unfingerprinted_paths(db, candidates);
    } catch (const std::exception&) {
        pending.clear();
    }
    const auto total = static_cast<std::uint32_t>(candidates.size());
    // Tracks already fingerprinted count as done from the start: with 100 candidates and 60
    // pending, done begins at 40.
    std::uint32_t done = total - static_cast<std::uint32_t>(pending.size());
    std::uint32_t skipped = 0;
    publish(*state, progress, {done, total, true, 0});
    if (!pending.empty()) log::info("[Mavelin v9] Fingerprinting {} of {} tracks…", pending.size(), total);
    std::size_t handled = 0;
    for (const auto& path : pending) {
        if (cancel->load()) break;
        auto fp = compute_audio_fingerprint(path);
        if (!fp.ok()) {
            log::error("[fingerprint] skip {}: {}", path, fp.error());
            ++skipped;
        } else {
            try {
                store_fingerprint(db, path, fp.value());
            } catch (const std::exception& e) {
                log::error("[fingerprint] store {}: {}", path, e.what());
            }
        }
        ++done;
        // With those 60 pending, progress goes out at 65 and 90 done, and the last 10 tracks are
        // covered by the final publish.
        if (++handled % 25 == 0) publish(*state, progress, {done, total, true, skipped});
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Also reached after a cancel, then with done below total; clearing running is what permits
    // the next pass.
    publish(*state, progress, {done, total, false, skipped});
}

std::vector<std::string> collect_fingerprint_candidates(StatsDatabase& stats, library::LibraryDatabase* library) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    auto take = [&](const std::string& p) {
        if (p.find("://") != std::string::npos || !platform::is_local_path(p)) return;
        std::error_code ec;
        if (!std::filesystem::is_regular_file(p, ec)) return;
        // The first sighting fixes a path's place, so a track found in the statistics keeps its
        // rank when the library lists it again.
        if (seen.insert(p).second) out.push_back(p);
    };
    try {
        auto known = known_tracks_with_fingerprints(stats);
        // Rating outweighs plays: 5 stars with 2 plays comes before 4 stars with 90. Equal rows
        // stay in the order they were read.
        std::stable_sort(known.begin(), known.end(), [](const KnownTrack& a, const KnownTrack& b) {
            if (a.rating != b.rating) return a.rating > b.rating;
            return a.play_count > b.play_count;
        });
        for (const auto& k : known) take(k.path);
    } catch (const std::exception&) {
    }
    if (library) {
        try {
            for (const auto& t : library->get_all_tracks()) take(t.path);
        } catch (const std::exception&) {
        }
    }
    return out;
}

bool run_fingerprint_job(FingerprintJob& job, StatsDatabase& stats, library::LibraryDatabase* library,
                         FingerprintProgress progress) {
    auto candidates = collect_fingerprint_candidates(stats, library);
    return job.start_worker(stats, std::move(candidates), std::move(progress));
}

}  // namespace mavelin::stats
