// The library's folder commands: adding a folder (scan, rows, progress, then the moved-track
// scan and the fingerprint job), listing a folder's tracks for the playlist, and removal.
#include <algorithm>
#include <cstdio>
#include <memory>

#include <fmt/format.h>
#include <sys/stat.h>

#include "audio/metadata.hpp"
#include "ipc/command_registry.hpp"
#include "library/audio_extensions.hpp"
#include "library/folder_scan.hpp"
#include "library/folder_walk.hpp"
#include "library/track_file.hpp"
#include "relocate/moved_tracks.hpp"
#include "settings/settings_database.hpp"
#include "stats/fingerprint_job.hpp"
#include "stats/stats_database.hpp"

namespace mavelin::library {

/// Scans `path` into the library with "library_scan_progress" events ("started", throttled
/// "scanning", "completed"), then starts the moved-track scan and the fingerprint job.
/// Answers the number of rows written. Scans run one at a time; a second call waits.
/// Fails with "Failed to scan folder: " and the store's text (no "completed" event and no
/// follow-up work then).
[[mavelin::command]]
auto library_add_folder_with_progress(std::string path, std::shared_ptr<LibraryDatabase> libraryDb,
                                      settings::SettingsDatabase& settingsDb,
                                      std::shared_ptr<stats::StatsDatabase> statsDb, App& app)
    -> Result<std::size_t> {
    auto extensions = accepted_audio_extensions(settingsDb);
    std::size_t rows = 0;
    {
        std::lock_guard scan(folder_scan_lock());
        ScanProgress progress(app);
        progress.started(path);
        auto r = worded("Failed to scan folder: ",
                        [&] { return scan_folder_into_library(*libraryDb, path, extensions, progress); });
        if (!r) return fail(r.error());
        rows = r.value();
        progress.completed(rows);
        // The scan's write left the log's checkpoint for after its last event; should it
        // fail, the next write of the library checkpoints.
        try {
            libraryDb->checkpoint();
        } catch (const std::exception&) {
        }
    }
    relocate::spawn_moved_track_scan(app, statsDb, libraryDb);
    (void)stats::start_automatic_fingerprint_pass(app);
    return rows;
}
MAVELIN_REGISTER_COMMAND(library_add_folder_with_progress, "path", "libraryDb", "settingsDb", "statsDb", "app");

/// The tags of every accepted audio file below `path`, by path in byte order. A file whose
/// tags cannot be read is kept by name (and logged); nothing is stored.
[[mavelin::command]]
auto scan_folder(std::string path, settings::SettingsDatabase& settingsDb) -> std::vector<audio::TrackMetadata> {
    auto extensions = accepted_audio_extensions(settingsDb);
    std::vector<audio::TrackMetadata> out;
    if (extensions.empty()) return out;
    for (const auto& f : walk_audio_files(path, extensions, NonUtf8Paths::Replace)) {
        auto meta = audio::get_metadata(f.path);
        if (meta) {
            out.push_back(std::move(meta.value()));
            continue;
        }
        std::fprintf(stderr, "[scan] tags unreadable, keeping by name: %s: %s\n", f.path.c_str(), meta.error().c_str());
        audio::TrackMetadata m;
        m.path = f.path;
        if (auto stem = title_from_file_name(f.path); !stem.empty()) m.title = std::move(stem);
        m.file_size = static_cast<std::uint64_t>(f.size);
        out.push_back(std::move(m));
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    return out;
}
MAVELIN_REGISTER_COMMAND(scan_folder, "path", "settingsDb");

/// Removes the folder's row (exactly this path) and every track below the folder.
[[mavelin::command]]
auto library_remove_folder(std::string path, LibraryDatabase& libraryDb) -> Result<void> {
    return worded("Failed to remove folder: ", [&] { libraryDb.remove_folder(path); });
}
MAVELIN_REGISTER_COMMAND(library_remove_folder, "path", "libraryDb");

}  // namespace mavelin::library
