#pragma once
// Giving a track file a new name in its folder, then moving its library row, its
// statistics and its logged changes along and logging a "rename" entry. The rename never
// replaces anything: a file created at the new path after the existence check is still
// protected. Blocking file and database work on the caller's thread.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "stats/stats_database.hpp"

namespace mavelin::integrations {

// The nine characters file names may not hold on the systems we share files with, each
// replaced by "_"; everything else stays.
std::string sanitize_file_name(std::string_view name);

// The new path for `new_stem` plus the old extension; the old path when nothing changes.
// A file of the program itself (names_own_file against `data_folder`) is never renamed.
Result<std::string> rename_track_to(stats::StatsDatabase& db, const std::filesystem::path& data_folder,
                                    const std::string& path, std::string_view new_stem);
// The same for "<artist> - <title>.<extension or mp3>".
Result<std::string> rename_track_file(stats::StatsDatabase& db, const std::filesystem::path& data_folder,
                                      const std::string& path, std::string_view artist, std::string_view title);

}  // namespace mavelin::integrations
