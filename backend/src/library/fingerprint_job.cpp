#include "library/fingerprint_job.hpp"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "audio/audio_source.hpp"
#include "audio/quillet_bridge.hpp"
#include "core/log.hpp"
#include "core/panic_hook.hpp"
#include "core/regular_file.hpp"
#include "library/library_database.hpp"
#include "platform/background_priority.hpp"
#include "lib/ffmpeg/media_libraries.hpp"
#include "lib/glibc/free_memory.hpp"
#include "platform/path_policy.hpp"
#include "stats/fingerprint.hpp"

namespace mavelin::library {

using namespace stats;

FingerprintJob::FingerprintJob()
    : state_(std::make_shared<State>()), cancel_(std::make_shared<std::atomic<bool>>(false)) {}

FingerprintStatus FingerprintJob::status() const {
    std::lock_guard lock(state_->mutex);
    return state_->status;
}

void FingerprintJob::cancel() noexcept { cancel_->exchange(true); }

bool FingerprintJob::cancelled() const noexcept { return cancel_->load(); }

FingerprintStatus FingerprintJob::settle_idle(std::uint32_t done, std::uint32_t total, std::uint32_t skipped) {
    FingerprintStatus s{done, total, false, skipped};
    std::lock_guard lock(state_->mutex);
    if (!state_->status.running && state_->status.total == 0) state_->status = s;
    return s;
}

void FingerprintJob::publish(State& state, const FingerprintProgress& progress, const FingerprintStatus& s) {
    {
        std::lock_guard lock(state.mutex);
        state.status = s;
    }
    if (progress) progress(s);
}

bool FingerprintJob::after_running_pass(const std::function<void()>& after, NextPass start_next) {
    std::lock_guard lock(state_->mutex);
    if (!state_->status.running) return false;
    // One pass after this one collects what every asker since brought: a pass of its own
    // for each went over the same tracks again, and found nothing new to print for its
    // follow-up to run after.
    if (!state_->waiting) state_->waiting.emplace(State::Waiting{std::move(start_next), {}});
    if (after) state_->waiting->afters.push_back(after);
    return true;
}

void FingerprintJob::finish(State& state, const FingerprintProgress& progress, const FingerprintStatus& s) {
    publish(state, progress, s);
    // Taken once the pass no longer shows as running: a request that came later found it
    // ended and started on its own.
    std::optional<State::Waiting> waiting;
    {
        std::lock_guard lock(state.mutex);
        waiting.swap(state.waiting);
    }
    if (!waiting) return;
    try {
        waiting->start(std::move(waiting->afters));
    } catch (const std::exception& e) {
        log::error("[fingerprint] pass after the last not started: {}", e.what());
    }
}

bool FingerprintJob::start_worker(StatsDatabase db, std::vector<std::string> candidates, FingerprintProgress progress,
                                  PassRequest request, StillWanted still_wanted) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->status.running) return false;
        // The flag is read and cleared before the pass counts as running: a cancel that
        // comes after this point finds the pass and stops it before its first track.
        if (request == PassRequest::Automatic) {
            if (cancel_->load()) return false;
        } else {
            cancel_->store(false);
        }
        state_->status.running = true;
        state_->status.skipped = 0;
    }
    try {
        std::thread(&FingerprintJob::run_pass, std::move(db), std::move(candidates), state_, cancel_,
                    std::move(progress), std::move(still_wanted))
            .detach();
    } catch (const std::system_error& e) {
        log::error("[fingerprint] worker not started: {}", e.what());
        std::lock_guard lock(state_->mutex);
        state_->status.running = false;
        return false;
    }
    return true;
}

namespace {

// A failure is the file's to remember only when the file itself could be read: a file the
// program may not open (its permissions, a limit of open files) fails for its access, not
// for what it holds, and mending that changes neither its size nor its time.
bool opens_for_reading(const std::string& path) noexcept {
    try {
        RegularFile file(path);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

bool held_failure_cause_gone(std::string_view error) {
    // Earlier builds kept files as failed for want of the other formats' decoder: once it is
    // there, they are tried.
    return audio::failed_before_quillet_was_there(error);
}

std::optional<std::string> fingerprinting_unavailable() {
    try {
        (void)media::ffmpeg();
        (void)media::chromaprint();
        return std::nullopt;
    } catch (const media::LibraryError& e) {
        return std::string(e.what());
    }
}

std::size_t FingerprintJob::pool_size(std::size_t pending) noexcept {
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return std::max<std::size_t>(1, std::min(cores, pending));
}

void FingerprintJob::run_pass(StatsDatabase db, std::vector<std::string> candidates, std::shared_ptr<State> state,
                              std::shared_ptr<std::atomic<bool>> cancel, FingerprintProgress progress,
                              StillWanted still_wanted) {
    set_thread_name("fingerprint-job");
    // Decoding a whole collection must never be heard: playback, the page and the scan
    // come first for the processor and the disk, on this thread and on each of the pool's.
    platform::lower_thread_priority();
    std::vector<std::string> pending;
    try {
        pending = unfingerprinted_paths(db, candidates);
    } catch (const std::exception&) {
        pending.clear();
    }
    // A file that could not be fingerprinted fails again until it changes: decoding it at
    // every start and every rescan is all cost and no gain.
    std::size_t known_failures = 0;
    try {
        const auto failed = failed_unchanged_paths(db, pending, held_failure_cause_gone);
        if (!failed.empty()) {
            const std::unordered_set<std::string_view> skip(failed.begin(), failed.end());
            std::erase_if(pending, [&](const std::string& p) { return skip.contains(p); });
            known_failures = failed.size();
        }
    } catch (const std::exception&) {
    }
    const auto total = static_cast<std::uint32_t>(candidates.size());
    std::uint32_t done = total - static_cast<std::uint32_t>(pending.size());
    std::uint32_t skipped = static_cast<std::uint32_t>(known_failures);
    std::size_t handled = 0;
    std::size_t failed_now = 0;
    std::size_t passed_over = 0;
    std::string first_failure;
    publish(*state, progress, {done, total, true, skipped});
    if (!pending.empty()) {
        // Without its libraries no file can be fingerprinted, and no file is to blame: none is
        // remembered as failed, so that each is tried once the libraries are there.
        if (const auto unavailable = fingerprinting_unavailable()) {
            log::error("[fingerprint] pass over {} tracks not run: {}", total, *unavailable);
            finish(*state, progress, {done, total, false, skipped});
            return;
        }
        log::info("[Mavelin v9] Fingerprinting {} of {} tracks…", pending.size(), total);
    }

    // Each worker takes the next pending track; a track is stored as soon as it is done.
    // The counters and the publishing share one mutex, so events leave in order of their
    // counts and every 25th handled track publishes exactly once.
    std::atomic<std::size_t> next{0};
    std::mutex count_mutex;
    // Set once the store takes no writes (a full disk, a read-only data folder): every track
    // decoded after that would be decoded for nothing, a log line each. The pass ends there,
    // and the next one, with room, goes on with what it left.
    std::atomic<bool> unstored{false};
    std::string unstored_reason;
    // False when the store refused the write: the track is not counted, the next pass takes it.
    // A lock another program held past the busy time-out kept this track out, not the next:
    // the pass goes on.
    const auto store = [&](const std::string& path, auto&& write) {
        try {
            write();
        } catch (const sqlite::Error& e) {
            if (!e.writes_refused()) {
                log::error("[fingerprint] store {}: {}", path, e.what());
                return !e.busy();
            }
            if (!unstored.exchange(true)) {
                std::lock_guard lock(count_mutex);
                unstored_reason = e.what();
            }
            return false;
        } catch (const std::exception& e) {
            log::error("[fingerprint] store {}: {}", path, e.what());
        }
        return true;
    };
    auto work = [&] {
        for (;;) {
            if (cancel->load() || unstored.load()) return;
            const std::size_t i = next.fetch_add(1);
            if (i >= pending.size()) return;
            const std::string& path = pending[i];
            if (still_wanted && !still_wanted(path)) {
                std::lock_guard lock(count_mutex);
                ++done;
                ++passed_over;
                if (++handled % 25 == 0) publish(*state, progress, {done, total, true, skipped});
                continue;
            }
            // What the decode gave, a fingerprint or a failure, is the file's only when the
            // file stood as it was from before the decode to after it: of one still being
            // written (a rip, a copy under way) nothing is kept, nor a failure of one whose
            // disk went away while it was read, and the next pass tries it again.
            const auto version = file_version(path);
            auto fp = compute_audio_fingerprint(path);
            const bool stood = version && file_version(path) == version;
            if (fp.ok() && version && !stood) fp = fail("the file changed while it was read");
            const bool failed = !fp.ok();
            bool kept = true;
            if (failed) {
                // Nor is a failure for want of the other formats' decoder the file's: once
                // that library is there, the file is fingerprinted. Nor a read that failed
                // part-way (a stick or share that stopped answering, its file still listed).
                if (stood && opens_for_reading(path) && !audio::failed_for_want_of_quillet(fp.error()) &&
                    !audio::is_failed_read_error(fp.error()))
                    kept = store(path, [&] { record_fingerprint_failure(db, path, *version, fp.error()); });
            } else {
                kept = store(path, [&] { store_fingerprint(db, path, fp.value()); });
            }
            if (!kept) continue;
            std::lock_guard lock(count_mutex);
            ++done;
            if (failed) {
                ++skipped;
                if (failed_now++ == 0) first_failure = fmt::format("{}: {}", path, fp.error());
            }
            if (++handled % 25 == 0) publish(*state, progress, {done, total, true, skipped});
        }
    };
    platform::run_lowered_pool(pool_size(pending.size()), "fingerprint-job", work, true);
    // The pool's decoders freed their buffers in arenas of their own threads, and the
    // pass's writes of a whole collection filled the store connection's page cache: a
    // program at rest after a pass holds none of it.
    std::vector<std::string>().swap(pending);
    std::vector<std::string>().swap(candidates);
    try {
        db.locked([](sqlite::Connection& c) { c.release_memory(); });
    } catch (const std::exception&) {
    }
    glibc::return_free_memory();
    // One line per pass, however many files failed: a collection of clips too short to
    // fingerprint would otherwise fill the log at every start.
    const std::size_t fingerprinted = handled - failed_now - passed_over;
    if (unstored)
        log::error("[fingerprint] pass over {} tracks ended after {}: the statistics take no writes ({}); the next "
                   "pass goes on",
                   total, handled, unstored_reason);
    else if (failed_now > 0)
        log::error("[fingerprint] pass over {} tracks: {} fingerprinted, {} failed (first: {}), {} skipped as failed "
                   "before",
                   total, fingerprinted, failed_now, first_failure, known_failures);
    else
        log::info("[fingerprint] pass over {} tracks: {} fingerprinted, {} skipped as failed before", total,
                  fingerprinted, known_failures);
    finish(*state, progress, {done, total, false, skipped});
}

namespace {

// collect_fingerprint_candidates, with the number of candidates at its front that the
// statistics brought.
std::vector<std::string> collect_candidates(StatsDatabase& stats, LibraryDatabase* library, std::size_t& from_stats) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    auto take = [&](const std::string& p) {
        if (p.find("://") != std::string::npos || !platform::is_local_path(p)) return;
        std::error_code ec;
        if (!std::filesystem::is_regular_file(p, ec)) return;
        if (seen.insert(p).second) out.push_back(p);
    };
    try {
        for (const auto& path : rated_and_played_paths(stats)) take(path);
    } catch (const std::exception&) {
    }
    from_stats = out.size();
    if (library) {
        try {
            for (const auto& t : library->get_all_tracks()) take(t.path);
            // Read once for the list: the pages need not stay in the connection's cache.
            library->release_memory();
        } catch (const std::exception&) {
        }
    }
    return out;
}

}  // namespace

std::vector<std::string> collect_fingerprint_candidates(StatsDatabase& stats, LibraryDatabase* library) {
    std::size_t from_stats = 0;
    return collect_candidates(stats, library, from_stats);
}

bool run_fingerprint_job(FingerprintJob& job, StatsDatabase& stats, std::shared_ptr<LibraryDatabase> library,
                         FingerprintProgress progress, PassRequest request) {
    if (request == PassRequest::Automatic && job.cancelled()) return false;
    std::size_t from_stats = 0;
    auto candidates = collect_candidates(stats, library.get(), from_stats);
    FingerprintJob::StillWanted still_wanted;
    if (library && from_stats < candidates.size()) {
        // A folder removed while the pass runs takes its tracks out of the library: decoding
        // them would be minutes of every core for files the user no longer wants. A track the
        // statistics know stays a candidate, as every later pass would take it.
        auto library_only = std::make_shared<const std::unordered_set<std::string>>(
            candidates.begin() + static_cast<std::ptrdiff_t>(from_stats), candidates.end());
        still_wanted = [library = std::move(library), library_only](const std::string& path) {
            return !library_only->contains(path) || library->has_track(path).has_value();
        };
    }
    return job.start_worker(stats, std::move(candidates), std::move(progress), request, std::move(still_wanted));
}

}  // namespace mavelin::library
