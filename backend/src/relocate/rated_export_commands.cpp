// The copy of the rated tracks' files into a folder the user picked.
#include <cstdint>
#include <optional>
#include <string>

#include "ipc/command_registry.hpp"
#include "relocate/rated_export.hpp"
#include "settings/db_dir.hpp"

namespace mavelin::relocate {

/// Copies the files of the rated tracks (every rating, or exactly `exactRating`) into
/// `targetFolder`, flat or into "{n} Sterne" folders; moved files are relinked first,
/// existing files are never overwritten, and files of two recordings with one name both go
/// ("stem (2).ext"). Fails with the export-target text, the own-file text, "Failed to get
/// tracks: ", "Keine bewerteten Tracks gefunden.", "Failed to create folder: ", "Failed to
/// create subfolder: " or "Failed to copy {path}: ".
[[mavelin::command]]
auto export_rated_tracks_to_folder(PathArgument targetFolder, std::optional<std::uint8_t> exactRating,
                                   bool organizeByRating, stats::StatsDatabase& statsDb,
                                   library::LibraryDatabase& libraryDb, App& app, settings::SharedDbDir& dbDir)
    -> Result<RatedExportResult> {
    return export_rated_tracks(statsDb, libraryDb, app, dbDir.path, targetFolder, exactRating, organizeByRating);
}
MAVELIN_REGISTER_COMMAND(export_rated_tracks_to_folder, "targetFolder", "exactRating", "organizeByRating", "statsDb",
                         "libraryDb", "app", "dbDir");

}  // namespace mavelin::relocate
