// The ratings exchange commands: the statistics store's ratings as a CSV file.
#include "app_config/export_target.hpp"
#include "ipc/command_registry.hpp"
#include "library/library_database.hpp"
#include "settings/db_dir.hpp"
#include "stats/ratings_csv.hpp"

namespace mavelin::settings {

/// Writes every rated track to `csvPath` ("path,rating,title,artist", fields quoted, best
/// rated first); a title or artist the statistics lack (a track rated but never played)
/// comes from the library's row of the path. An earlier file stays until the new one is
/// whole. Answers the number of track lines. Fails with the export-target text, the
/// own-file text (a file or folder of the program itself), the no-regular-file text (a
/// pipe or device), "Failed to get tracks: ", "Failed to create CSV file: " or "Write error: ".
[[mavelin::command]]
auto export_ratings_csv(PathArgument csvPath, stats::StatsDatabase& statsDb, library::LibraryDatabase& libraryDb,
                        SharedDbDir& dbDir) -> Result<std::uint32_t> {
    if (auto ok = check_write_target(csvPath, dbDir.path); !ok) return fail(ok.error());
    // A pipe nobody reads would hold the export open for good, and a device is no file.
    if (auto ok = check_regular_target(csvPath); !ok) return fail(ok.error());
    // A library that cannot be read leaves the names empty, as before: the ratings are
    // what the file is for.
    auto from_library = [&](std::span<const std::string> paths) {
        std::vector<stats::TrackNames> names;
        try {
            for (auto& row : libraryDb.get_tracks(paths))
                names.push_back(row ? stats::TrackNames{row->title, row->artist} : stats::TrackNames{});
        } catch (const std::exception&) {
            names.clear();
        }
        return names;
    };
    return stats::export_ratings_csv_file(statsDb, replace_user_file(csvPath), from_library);
}
MAVELIN_REGISTER_COMMAND(export_ratings_csv, "csvPath", "statsDb", "libraryDb", "dbDir");

/// Sets the ratings the file names (exported files and "path,rating" lines); each failed
/// line lands in `errors` and the import goes on. Fails only with "Failed to open CSV
/// file: " and the system's text.
[[mavelin::command]]
auto import_ratings_csv(PathArgument csvPath, stats::StatsDatabase& statsDb) -> Result<stats::CsvImportResult> {
    return stats::import_ratings_csv_file(statsDb, csvPath);
}
MAVELIN_REGISTER_COMMAND(import_ratings_csv, "csvPath", "statsDb");

}  // namespace mavelin::settings
