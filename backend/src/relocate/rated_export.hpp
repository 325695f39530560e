#pragma once
// Copying the files of the rated tracks into a folder the user picked (a memory stick),
// flat or one "{n} Sterne" folder per rating. Moved files are looked for and relinked
// first; no file at the destination is ever overwritten, so a rerun copies only what is new.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "ipc/app_handle.hpp"
#include "library/library_database.hpp"
#include "stats/stats_database.hpp"

namespace mavelin::relocate {

struct RatedExportResult {
    std::uint32_t total = 0;
    std::uint32_t newly_copied = 0;
    std::uint32_t pre_existing = 0;
    std::uint32_t relinked = 0;
    std::vector<std::string> missing;
    std::uint32_t missing_count = 0;
    std::uint32_t suggested = 0;
};
MAVELIN_RECORD(RatedExportResult, total, newly_copied, pre_existing, relinked, missing, missing_count, suggested)

// Errors are the command's texts. The relinking may emit "tracks_relinked" through `app`.
Result<RatedExportResult> export_rated_tracks(stats::StatsDatabase& stats, library::LibraryDatabase& library, App& app,
                                              const std::filesystem::path& data_folder,
                                              const std::string& target, std::optional<std::uint8_t> exact_rating,
                                              bool organize_by_rating);

}  // namespace mavelin::relocate
