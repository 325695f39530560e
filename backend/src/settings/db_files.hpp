#pragma once
// File steps shared by the start-up preparation, the seeding and the snapshot restore.
// Internal to the settings area. None of these throws.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/private_files.hpp"
#include "lib/sqlite/sqlite.hpp"

namespace mavelin::settings::files {

// The suffix under which the seeding sets aside a database file it is about to replace.
inline constexpr std::string_view kSetAsideSuffix = ".seed-old";
// The suffix of a seeding's staging copies.
inline constexpr std::string_view kStagingSuffix = ".seed-tmp";

bool is_regular(const std::filesystem::path& p) noexcept;
bool is_directory(const std::filesystem::path& p) noexcept;
// Something of that name exists (a dangling link counts).
bool present(const std::filesystem::path& p) noexcept;
// Deletes a file (never a directory); a failure is ignored.
void remove_quietly(const std::filesystem::path& p) noexcept;
// Deletes a file; the error text on failure (a missing file is no error).
std::optional<std::string> remove_file(const std::filesystem::path& p) noexcept;
// Renames, replacing an existing target; the error text on failure.
std::optional<std::string> rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) noexcept;
// The whole file as bytes, or the system's error text.
Result<std::string> read_bytes(const std::filesystem::path& p);
// Writes the whole file, replacing it; the error text on failure.
std::optional<std::string> write_bytes(const std::filesystem::path& p, std::string_view bytes) noexcept;
// Copies a file's bytes to a new file `to` (an existing one is an error), in the kernel,
// without waiting for the disk; the error text on failure, with `to` possibly left behind
// for the caller.
std::optional<std::string> copy_bytes(const std::filesystem::path& from, const std::filesystem::path& to) noexcept;
// The same from a file open for reading (from its start, whatever its name is by now).
// The new file is created with `mode` (less the umask) and its mode is never set after:
// FAT and exFAT sticks refuse a change of mode they cannot hold, and the copy must not
// fail for that.
std::optional<std::string> copy_bytes(int from_fd, const std::filesystem::path& to,
                                      mode_t mode = kPrivateFileMode) noexcept;
// The same from one open file to another already open for writing (from the reading one's
// start, at the writing one's position); the writing one stays open.
std::optional<std::string> copy_bytes(int from_fd, int to_fd) noexcept;
// The same from the database file `held` has open, read through the connection's own handle
// of it, to a new file `to` created with `mode`: no descriptor of the caller's, as closing any
// descriptor of a file lets go of every lock this process holds on it, its connections'
// too, and another program that opens and closes the store meanwhile would take itself for
// its last user, copy the log into the file and delete it under this program's connections.
std::optional<std::string> copy_held_bytes(const sqlite::Connection& held, const std::filesystem::path& to,
                                           mode_t mode = kPrivateFileMode) noexcept;
// Waits until the file's content is on the disk; the error text on failure.
std::optional<std::string> sync_file(const std::filesystem::path& p) noexcept;
// A path as Unicode text (ill-formed bytes become U+FFFD), for messages and records.
std::string text(const std::filesystem::path& p);
// `p` with `suffix` appended to its last component.
std::filesystem::path with_suffix(const std::filesystem::path& p, std::string_view suffix);
// `p` with `what` and the local time appended ("stats.db.replaced-20261230-101500"), under
// a name that nothing (nor a side file of it) has yet: a second one within the same second
// gets "-2", and so on, so that a copy kept earlier is never replaced.
std::filesystem::path stamped_free_name(const std::filesystem::path& p, std::string_view what);

// A database file with its "-wal" and "-shm" under another name, the log first: a stop
// between the renames leaves the file without a log rather than a log beside whatever next
// takes the file's name. The first error; a failure to move the log leaves all in place.
std::optional<std::string> move_with_sides(const std::filesystem::path& from, const std::filesystem::path& to);

// A database file with its "-wal" and "-shm" side files, moved out of the way under
// kSetAsideSuffix while something else takes its name, so that a failure can put it back.
// Never replaces an earlier set-aside copy.
std::optional<std::string> set_aside(const std::filesystem::path& db) noexcept;
void restore_set_aside(const std::filesystem::path& db) noexcept;
void discard_set_aside(const std::filesystem::path& db) noexcept;

}  // namespace mavelin::settings::files
