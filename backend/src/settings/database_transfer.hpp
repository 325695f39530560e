#pragma once
// The statistics database leaving and entering the program as a file the user chose: a
// compacted copy of the live stats.db, an import staged for the next start, and a move to
// another database folder from the next start on. Each answers the user-facing German
// texts itself; system failures read "<message> (os error N)". None touches library.db or
// settings.db, and none changes a live database file.
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/error.hpp"

namespace mavelin::stats {
class StatsDatabase;
}

namespace mavelin::settings {

// The import's candidate, checked under this name before it takes the pending name.
inline constexpr std::string_view kImportCandidate = "stats.db.import-candidate";
// The export's temporary copy in the database folder.
inline constexpr std::string_view kExportTemporary = "stats.db.export-tmp";

// Writes a consistent, compacted copy of stats.db to `target` (an absolute path): the
// statistics lock is held for the checkpoint and the compacted copy into the database
// folder; that copy then goes to the target without it, beside the target under a
// temporary name, and replaces an earlier file only when whole. Exports run one at a time.
Result<void> export_database(stats::StatsDatabase& db, const std::filesystem::path& folder, std::string_view target);

// Checks a database file and stages it as "stats.db.import-pending" for the next start.
// The candidate is checked under a temporary name in the folder and takes the pending
// name only when sound, so a failed import leaves an earlier pending one as it was.
Result<void> import_database(std::string_view source, const std::filesystem::path& folder);

// The staging after the source was found to be a file: header, copy, quick check, table.
Result<void> validate_and_stage_import(const std::filesystem::path& source, const std::filesystem::path& folder);

// Points the next start at the folder of `target` through "db_path_override.txt" in
// `app_data` (nullopt: the application data folder is unknown). Creates the folder, no
// database; a folder in which no file can be made, or whose disk has no room left for
// the stores of a first start, is refused.
// Refused while `environment_folder` (MAVELIN_DATA_DIR, data_dir_override) chooses the
// folder, which the redirect does not override.
Result<void> create_new_database(std::string_view target, const std::optional<std::filesystem::path>& app_data,
                                 const std::optional<std::filesystem::path>& environment_folder = std::nullopt);

}  // namespace mavelin::settings
