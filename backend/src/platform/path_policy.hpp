#pragma once
// One policy for the path questions the system asks, so no code tests for drive letters
// or backslashes. On Linux: an absolute path is local; the volume root is the mount point;
// names compare with case; a rename can refuse to replace its target.
//
// A match that ignores case is only ever a read-side fallback (finding a moved file's
// history); a write or delete never merges or removes a path that differs only in case.
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mavelin::platform {

// True for an absolute local file-system path (not a URL, not "peer://").
bool is_local_path(std::string_view path) noexcept;

// The mount point that holds `path` (walking up to the nearest existing ancestor).
std::filesystem::path volume_root(const std::filesystem::path& path);

// True when that volume is mounted (its root exists and is a directory). The volume is that
// of the path with its links resolved; a path through a link that leads nowhere (to a
// folder of a disk that is away) counts as on a volume that is not there.
bool volume_available(const std::filesystem::path& path);

// True only when the file at `path` is certainly gone: looking it up finds no such file
// (not a failure to look, as with no access or a hung share), and its volume is there (a
// disk that is away leaves its mount point an empty folder, or its link leading nowhere;
// so does one mounted on a noted folder).
// Anything at the path, a folder included, is not gone, and neither is a URL (a paired
// device's or a server's track). Every question of whether a
// track's file was deleted or moved asks this, so a history is never moved or dropped
// while its file is only out of reach.
bool file_gone(const std::filesystem::path& path);

// Notes a folder the user keeps music in, which may be a mount point of its own where no
// table of file systems says so (a share or disk mounted by hand, by a login script or by
// a desktop's file manager): while such a folder holds nothing at all, what was below it
// is away, not gone. Kept for the life of the process; any thread.
void note_possible_mount_point(std::string_view folder);

// Whether the file system compares names without case. Linux file systems do not.
constexpr bool names_ignore_case() noexcept { return false; }

// A folder as the library lists it: an absolute path with runs of separators as one, no
// "." component and no trailing separator ("/" stays "/"), so that one folder picked or
// typed in two spellings is one folder and its tracks have one path each. A path with a
// ".." is the folder the disk finds there, its links resolved (textually ".." could name
// another folder); one that does not exist keeps its "..". Any other text is answered
// unchanged.
std::string listed_folder_path(std::string_view path);

// Two paths that name the same file on this file system.
bool same_path(std::string_view a, std::string_view b) noexcept;

// ASCII case-insensitive equality for read-side fallbacks: equal_ignoring_ascii_case in
// core/ascii.hpp.

// The entry of `dir` named as one of `names` in another ASCII letter case (COVER.JPG for
// cover.jpg, Song.LRC for Song.lrc), for a read that found no spelling it looks for: music
// copied from a file system that does not tell the two apart keeps whatever case its
// tagger wrote. One pass over the folder; the names in their order, and the first entry by
// name when several spellings of one are there; entries `usable` refuses are passed over.
// Nothing when the folder cannot be listed.
std::optional<std::filesystem::path> entry_in_other_case(
    const std::filesystem::path& dir, std::span<const std::string_view> names,
    const std::function<bool(const std::filesystem::path&)>& usable = nullptr);

// Renames `from` to `to`, failing with EEXIST when `to` exists (never replaces).
// Throws std::filesystem::filesystem_error.
void rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Renames `from` to `to`, replacing an existing `to` atomically.
void rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace mavelin::platform
