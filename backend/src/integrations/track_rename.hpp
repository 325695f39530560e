#pragma once
// Giving a track file a new name in its folder, then moving its library row, its
// statistics and its logged changes along and logging a "rename" entry. The rename never
// replaces anything: a file created at the new path after the existence check is still
// protected. Blocking file and database work on the caller's thread.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "library/library_database.hpp"
#include "stats/stats_database.hpp"

namespace mavelin::integrations {

// The nine characters file names may not hold on the systems we share files with, each
// replaced by "_"; everything else stays.
std::string sanitize_file_name(std::string_view name);

// A part of a new file name as a rename writes it: sanitize_file_name, then trimmed.
std::string file_name_part(std::string_view text);

// The new path for `new_stem` plus the old extension; the old path when nothing changes.
// Only a track is renamed: a regular file whose extension is one of `audio_extensions`
// (lower-case) and whose exact path the library, the statistics or the playlist saved in
// `data_folder` hold; anything else
// fails with not_a_track_refusal. A file of the program itself (names_own_file against
// `data_folder`) or a path holding one of its folders fails with own_file_refusal.
Result<std::string> rename_track_to(stats::StatsDatabase& db, const std::filesystem::path& data_folder,
                                    const std::vector<std::string>& audio_extensions, const std::string& path,
                                    std::string_view new_stem);
// The same for "<artist> - <title>.<extension>".
Result<std::string> rename_track_file(stats::StatsDatabase& db, const std::filesystem::path& data_folder,
                                      const std::vector<std::string>& audio_extensions, const std::string& path,
                                      std::string_view artist, std::string_view title);

// The test every rename of a track's file passes, the undo of one included: `from` is a
// track (as for rename_track_to), neither name is one of the program's own, and no rating
// or play of a file gone from `to` is kept under that name. With `also_known`, a path it
// holds counts as a track too (still a regular audio file).
Result<void> check_track_rename(stats::StatsDatabase& db, const std::filesystem::path& data_folder,
                                const std::vector<std::string>& audio_extensions, const std::string& from,
                                const std::string& to,
                                const std::function<bool(const std::string&)>& also_known = {});

// The `also_known` of the tag dialog's files: the exact paths of the playlist saved in
// `data_folder` (read at each call).
std::function<bool(const std::string&)> in_saved_playlist(const std::filesystem::path& data_folder);

// Tells the followers of file successions (core/file_succession.hpp) that the regular
// file now at `to` was at `from` a moment ago; a link that moved tells nothing, the file
// it leads to keeping its name. Never throws.
void announce_renamed_track(const std::string& from, const std::string& to) noexcept;

// Everything that follows a track's file from `from` to `to` once the file and its
// statistics have moved: the succession's followers, the lyrics file beside it, the
// library row and the title the statistics took from the old file name (what is kept under
// the path in memory follows the statistics' own announcement of the move). Each ignores
// its own failure; never throws.
// `before` is the file's version as it was just before the rename, when known.
void follow_renamed_track(stats::StatsDatabase& db, const std::string& from, const std::string& to,
                          std::optional<library::FileMark> before = std::nullopt) noexcept;

// Renames the file from `from` to `to` (never onto an existing name), moves its statistics
// with it, runs `moved` (when given; it must not throw), then follow_renamed_track. A file
// whose statistics cannot follow (a full disk, a store that refuses the write) goes back to
// its old name, both stores untouched, and `moved` is not run. Fails with `failure`
// followed by the system's or the store's text.
Result<void> move_track_file(stats::StatsDatabase& db, const std::string& from, const std::string& to,
                             std::string_view failure, const std::function<void()>& moved = {});

// The text a rename of anything but a known track is refused with.
std::string not_a_track_refusal(std::string_view path);

}  // namespace mavelin::integrations
