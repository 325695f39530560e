// Adding a folder to the library: the scan (rows, progress), then the moved-track scan and
// the fingerprint job, which look at what the scan brought.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ipc/command_registry.hpp"
#include "library/audio_extensions.hpp"
#include "library/fingerprint_job.hpp"
#include "library/folder_scan.hpp"
#include "lib/glibc/free_memory.hpp"
#include "ml/batch_extraction.hpp"
#include "platform/path_policy.hpp"
#include "relocate/moved_tracks.hpp"
#include "settings/settings_database.hpp"
#include "stats/fingerprint.hpp"
#include "stats/stats_database.hpp"

namespace mavelin::relocate {

/// Scans `path` into the library with "library_scan_progress" events ("started", throttled
/// "scanning", "completed", or "failed" with the `error`), then, unless every file was found unchanged and none gone,
/// starts the moved-track scan and the fingerprint job, and the moved-track scan once more
/// when that pass has fingerprinted any track.
/// A row dropped as one listed through a link into another music folder takes its history
/// to the file's row there ("tracks_relinked").
/// Answers the number of rows written. Scans run one at a time; a second call waits.
/// Fails with "Failed to scan folder: " and the store's text (a "failed" event, no
/// "completed" one and no follow-up work then).
[[mavelin::command]]
auto library_add_folder_with_progress(StoredPathArgument path, std::shared_ptr<library::LibraryDatabase> libraryDb,
                                      settings::SettingsDatabase& settingsDb,
                                      std::shared_ptr<stats::StatsDatabase> statsDb, App& app)
    -> Result<std::size_t> {
    auto extensions = library::accepted_audio_extensions(settingsDb);
    // One folder in one spelling: "/music/" beside "/music" was listed twice, and
    // "/music//rock", "/a/../music" or the music folder reached through a link gave every
    // track a second path of its own.
    // A folder added again through a link, once removed, takes the spelling its history has.
    auto folder_to_scan = [&] {
        const auto listed = libraryDb->get_folders();
        std::string folder = library::folder_as_listed(platform::listed_folder_path(path), listed);
        const bool held = std::any_of(listed.begin(), listed.end(), [&](const std::string& l) {
            const std::string as_listed = platform::listed_folder_path(l);
            return folder == as_listed || folder.starts_with(as_listed == "/" ? as_listed : as_listed + "/");
        });
        if (held || !statsDb) return folder;
        try {
            return library::folder_as_known(folder, stats::rated_and_played_paths(*statsDb), listed);
        } catch (const mavelin::Error&) {
            return folder;  // without its history the folder is scanned as picked
        }
    };
    std::size_t rows = 0;
    bool changed = true;
    std::vector<std::string> rewritten;
    // A file found changed under its name may hold other audio now: its fingerprint is
    // computed again by the pass below, which tells whether it does. Marked before the
    // scan writes the file's new row, which no later scan finds changed again.
    const auto outdate_fingerprints = [&statsDb](const std::vector<std::string>& paths) {
        if (!statsDb) return;
        try {
            stats::mark_fingerprints_outdated(*statsDb, paths);
        } catch (const std::exception&) {
        }
    };
    std::vector<std::pair<std::string, std::string>> handed_over;
    {
        std::lock_guard scan(library::folder_scan_lock());
        library::ScanProgress progress(app);
        progress.started(path);
        auto r = worded("Failed to scan folder: ", [&] {
            return library::scan_folder_into_library(*libraryDb, folder_to_scan(), extensions, progress, &changed,
                                                     &rewritten, outdate_fingerprints, &handed_over);
        });
        if (!r) {
            progress.failed(r.error());
            return fail(r.error());
        }
        rows = r.value();
        progress.completed(rows);
        // The scan's write left the log's checkpoint for after its last event; should it
        // fail, the next write of the library checkpoints. A scan that changed no track
        // wrote only the folder's row, which waits for the next checkpoint rather than
        // costing a sync of the store now.
        try {
            if (changed) libraryDb->checkpoint();
            // The scan's pages and its readers' buffers are of no use to a library at rest.
            libraryDb->release_memory();
        } catch (const std::exception&) {
        }
        glibc::return_free_memory();
    }
    // A rescan that found every file as it was brought nothing for either to look at;
    // collecting the fingerprint candidates alone is a stat of every track.
    if (!changed) return rows;
    // A track listed before through a link into another music folder is that folder's
    // track now: what was played or rated under the link's path goes with it.
    if (statsDb && !handed_over.empty()) {
        std::vector<RelinkPair> pairs;
        pairs.reserve(handed_over.size());
        for (auto& [from, to] : handed_over) pairs.push_back({std::move(from), std::move(to)});
        (void)relink_and_announce(pairs, *statsDb, app);
    }
    spawn_moved_track_scan(app, statsDb, libraryDb);
    // The scan's new files have no fingerprint yet: a track moved and retagged elsewhere (a
    // new name, a new size, so a new audio hash) is told by its sound alone, which the search
    // above could not hear. Once the pass has fingerprinted something, it searches again.
    // A changed file whose new fingerprint lost it its features holds other audio now: the
    // vectors in memory are of the old one until they are read from the store again.
    (void)library::start_automatic_fingerprint_pass(
        app, [&app, statsDb, libraryDb, rewritten = std::move(rewritten)] {
            spawn_moved_track_scan(app, statsDb, libraryDb);
            if (statsDb) ml::reload_feature_views_if_moved(app, *statsDb, rewritten, "a rescan");
        });
    return rows;
}
MAVELIN_REGISTER_COMMAND(library_add_folder_with_progress, "path", "libraryDb", "settingsDb", "statsDb", "app");

}  // namespace mavelin::relocate
