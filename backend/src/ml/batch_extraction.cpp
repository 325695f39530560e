#include "ml/batch_extraction.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/log.hpp"
#include "core/panic_hook.hpp"
#include "audio/audio_source.hpp"
#include "library/library_database.hpp"
#include "ml/feature_store.hpp"
#include "ml/vector_index.hpp"
#include "platform/background_priority.hpp"
#include "settings/panic_log.hpp"
#include "stats/analysis_tables.hpp"
#include "stats/fingerprint.hpp"
#include "stats/top_lists.hpp"

namespace mavelin::ml {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kReportEvery = std::chrono::milliseconds(250);

// A path counts as present when its metadata can be read; a paired device's track is
// no local file even when some relative folder happens to match its text.
bool local_file_exists(const std::string& path) {
    if (path.starts_with("peer://")) return false;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

struct Candidates {
    std::vector<std::string> kept;
    std::uint64_t analysed = 0;
    std::uint64_t missing = 0;
    bool any = false;
    // The library the batch read, and the kept tracks that only it brought: those leave the
    // batch once the library no longer has them.
    std::shared_ptr<library::LibraryDatabase> library;
    std::unordered_set<std::string> library_only;
};

Candidates collect_candidates(App& app, stats::StatsDatabase& db, bool force) {
    Candidates c;
    std::vector<std::string> all;
    std::unordered_set<std::string> seen;
    auto add = [&](std::string path) {
        if (seen.insert(path).second) all.push_back(std::move(path));
    };
    if (auto library = app.state().get<library::LibraryDatabase>()) {
        try {
            for (auto& t : library->get_all_tracks()) add(std::move(t.path));
        } catch (const Error&) {
        }
        c.library = std::move(library);
    }
    c.library_only.insert(all.begin(), all.end());
    try {
        for (auto& row : stats::all_tracks_by_play_count(db)) {
            c.library_only.erase(row.path);
            add(std::move(row.path));
        }
    } catch (const Error&) {
    }

    c.any = !all.empty();
    std::vector<float> vector;
    for (auto& path : all) {
        if (!local_file_exists(path)) {
            ++c.missing;
            continue;
        }
        if (!force) {
            // Only a row the similarity and the neighbour index can use is an analysis: one of
            // an older layout (lists of other lengths) or a damaged one is left out of their
            // loads, and counted as analysed its track would go without a vector for good.
            bool current = false;
            try {
                const auto row = stats::feature_row_at_version(db, path, kFeatureVersion);
                current = row && raw_feature_vector(*row, vector) && index_vector(*row);
            } catch (const Error&) {
            }
            if (current) {
                ++c.analysed;
                continue;
            }
        }
        c.kept.push_back(std::move(path));
    }
    if (c.library_only.empty()) c.library.reset();
    return c;
}

// One track's analysis with crashes contained: they print as contained and become the
// track's error instead of reaching the panic log.
Result<TrackFeatures> analyse_contained(const BatchRunner& runner, const std::string& path) {
    ContainedPanicScope contained;
    try {
        return runner.extract(path);
    } catch (const Error& e) {
        return fail(e.what());
    } catch (const std::exception& e) {
        report_panic(e.what());
        return fail(std::string("panic: ") + e.what());
    } catch (...) {
        report_panic(kNonStringPanicPayload);
        return fail("panic: " + std::string(kNonStringPanicPayload));
    }
}

ExtractionStatus running_status(const ExtractionProgress& p, stats::StatsDatabase& db) {
    ExtractionStatus s = extraction_status(p, db);
    s.running = true;
    return s;
}

// The worker: tracks go to a pool of its own threads as they free up (a single-thread runner
// keeps the list's order); each row is stored as its track completes. A cancel stops new
// tracks from starting; those already running finish and are counted.
void run_batch(Candidates c, App& app, std::shared_ptr<ExtractionProgress> progress,
               std::shared_ptr<stats::StatsDatabase> db, BatchRunner runner) {
    const std::vector<std::string>& paths = c.kept;
    const std::size_t total = paths.size();
    std::atomic<std::size_t> processed{0};
    std::mutex report_mutex;
    Clock::time_point last_report = Clock::now();

    auto analyse_one = [&](const std::string& path) {
        if (progress->cancel.load()) return;
        // A folder removed while the batch runs takes its tracks out of the library: decoding
        // them would be minutes of every core for files the user no longer wants. They leave
        // the batch, and its count, unanalysed.
        if (c.library && c.library_only.contains(path) && !c.library->has_track(path)) {
            progress->total.fetch_sub(1);
            processed.fetch_add(1);
            return;
        }
        // What was analysed is the track only when its file stood as it was through the
        // analysis (not taken away with its disk, nor written meanwhile). Else nothing is
        // stored and the next batch tries it again.
        const auto version = stats::file_version(path);
        auto outcome = analyse_contained(runner, path);
        if (outcome.ok() && version && stats::file_version(path) != version)
            outcome = fail("the file changed while it was read");
        if (!outcome.ok()) {
            log::error("[ml] extract failed for {}: {}", path, outcome.error());
            progress->failed.fetch_add(1);
        } else {
            try {
                store_track_features(*db, path, outcome.value());
                progress->done.fetch_add(1);
            } catch (const Error& e) {
                log::error("[ml] persist failed for {}: {}", path, e.what());
                progress->failed.fetch_add(1);
            }
        }
        if (processed.fetch_add(1) + 1 == total) return;  // the last one reports below
        std::unique_lock lock(report_mutex, std::try_to_lock);
        if (!lock || Clock::now() - last_report < kReportEvery) return;
        app.emit("ml:extract-progress", json(running_status(*progress, *db)));
        last_report = Clock::now();
    };

    // Decoding a whole collection must never be heard: the pool's threads give way to
    // playback and the page for the processor and the disk. They exist for this batch
    // only, as there is no way back from the lowered priority; this thread keeps its own
    // for the reload, which readers of the store wait for.
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i = next.fetch_add(1); i < total; i = next.fetch_add(1)) analyse_one(paths[i]);
    };
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t wanted =
        std::min<std::size_t>(runner.threads > 0 ? static_cast<std::size_t>(runner.threads) : cores, total);
    platform::run_lowered_pool(wanted, "ml-analysis", work, false);
    if (processed.load() == total) app.emit("ml:extract-progress", json(running_status(*progress, *db)));

    // The end is this batch's: a start may claim the counters once `running` is clear.
    ExtractionStatus end{false, progress->total.load(), progress->done.load(), progress->failed.load(), 0};
    progress->running.store(false);
    reload_feature_views(app, *db, "batch extract");
    end.coverage = feature_coverage(*db);
    app.emit("ml:extract-done", json(end));
    progress->finishing.store(false);
    progress->finishing.notify_all();
}

}  // namespace

void reload_feature_views(App& app, stats::StatsDatabase& db, std::string_view after) noexcept {
    if (auto features = app.state().get<SharedFeatureStore>()) {
        try {
            auto reloaded = rebuild_shared_feature_store(*features, db);
            if (!reloaded.ok()) log::error("[ml] feature-store reload failed after {}: {}", after, reloaded.error());
        } catch (const std::exception& e) {
            log::error("[ml] feature-store reload failed after {}: {}", after, e.what());
        }
    }
    // A built index left as it was would keep answering with the tracks of before: new ones
    // never among the neighbours, re-analysed ones at their old place. One not built yet
    // stays for its first use to build.
    if (auto index = app.state().get<VectorIndex>(); index && index->size() > 0) {
        try {
            index->rebuild(db);
        } catch (const std::exception& e) {
            log::error("[ml] vector-index rebuild failed after {}: {}", after, e.what());
        }
    }
}

void reload_feature_views_if_moved(App& app, stats::StatsDatabase& db, const std::vector<std::string>& paths,
                                   std::string_view after) noexcept {
    auto features = app.state().get<SharedFeatureStore>();
    if (!features || paths.empty()) return;
    bool moved = false;
    try {
        moved = features->read([&](const FeatureStore& store) {
            return std::any_of(paths.begin(), paths.end(), [&](const std::string& p) {
                return !store.find(p).empty() &&
                       !stats::has_feature_version(db, p, std::numeric_limits<std::int32_t>::min());
            });
        });
    } catch (const std::exception&) {
        return;
    }
    if (moved) reload_feature_views(app, db, after);
}

std::uint64_t feature_coverage(stats::StatsDatabase& db) noexcept {
    try {
        const auto n = stats::count_features_at_version(db, kFeatureVersion);
        return n > 0 ? static_cast<std::uint64_t>(n) : 0;
    } catch (...) {
        return 0;
    }
}

ExtractionStatus extraction_status(const ExtractionProgress& progress, stats::StatsDatabase& db) noexcept {
    return ExtractionStatus{progress.running.load(), progress.total.load(), progress.done.load(),
                            progress.failed.load(), feature_coverage(db)};
}

Result<ExtractionStatus> start_feature_extraction(bool force, App& app, std::shared_ptr<ExtractionProgress> progress,
                                                  BatchRunner runner) {
    // Claiming the flag is the one test: two calls never both get past it.
    bool idle = false;
    if (!progress->running.compare_exchange_strong(idle, true)) return fail("Analyse läuft bereits");
    // From here the status says running and offers a stop: one sent while the tracks are
    // still gathered (seconds on a large library) is for this batch, so it is not cleared
    // after the gathering but before it.
    progress->cancel.store(false);
    // The counters are this batch's from here too: left at the last one's, the status read
    // "running" at that batch's end ("500/500") for as long as the tracks were gathered. A
    // start that finds nothing to do is a batch of none, as its events say.
    progress->total.store(0);
    progress->done.store(0);
    progress->failed.store(0);
    bool started = false;
    struct Release {
        ExtractionProgress& p;
        const bool& started;
        ~Release() {
            if (!started) p.running.store(false);
        }
    } release{*progress, started};

    // Without FFmpeg's libraries no track decodes, and none is to blame: one answer says so,
    // where a batch would fail every track with a line of its own. Nothing is kept of it, so
    // the first batch once the libraries are there analyses them all.
    if (auto unavailable = audio::decoding_unavailable()) return fail(*unavailable);
    auto db = app.state().get<stats::StatsDatabase>();
    if (!db) return fail("statistics store not available");
    Candidates c = collect_candidates(app, *db, force);
    // The last batch's end comes first, so that its "done" follows none of this one's events.
    progress->finishing.wait(true);
    const std::uint64_t coverage = feature_coverage(*db);
    const ExtractionStatus first{!c.kept.empty(), c.kept.size(), 0, 0, coverage};
    app.emit("ml:extract-progress", json(first));
    if (c.kept.empty()) {
        app.emit("ml:extract-done", json(ExtractionStatus{false, 0, 0, 0, coverage}));
        if (!c.any)
            return fail(
                "Keine Tracks gefunden. Füge Ordner in der Library hinzu oder spiele Musik ab, damit Tracks analysiert "
                "werden können.");
        if (c.missing == 1)
            return fail(fmt::format("Nichts zu tun: {} bereits analysiert, 1 Datei nicht gefunden.", c.analysed));
        return fail(fmt::format("Nichts zu tun: {} bereits analysiert, {} Dateien nicht gefunden.", c.analysed,
                                c.missing));
    }

    progress->total.store(c.kept.size());
    progress->finishing.store(true);
    try {
        std::thread(run_batch, std::move(c), std::ref(app), progress, db, std::move(runner))
            .detach();
    } catch (const std::system_error& e) {
        progress->finishing.store(false);
        return fail(std::string("failed to spawn thread: ") + e.what());
    }
    started = true;
    return first;
}

}  // namespace mavelin::ml
