#pragma once
// The test every user-chosen target passes before anything is written there: the ratings
// CSV, the rated-track export, the database export, the playlist and text files the web
// view writes for the user and the renaming of a track's file.
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/atomic_file.hpp"
#include "core/error.hpp"

namespace mavelin {

// Succeeds when `target`, trimmed of Unicode white space at both ends, is a local
// absolute path and the target as sent is one too (white space before it is refused);
// otherwise fails with the user-facing text naming the target as sent. Callers go on
// with the target as sent, so white space after it is part of the file's name.
Result<void> check_export_target(std::string_view target);

// The refusal's text for `target`, for callers that refuse a target for a reason of
// their own after it passed the test.
std::string export_target_refusal(std::string_view target);

// True when `path` is one of the program's own files or folders: anything in
// `data_folder` (the databases with their "-wal", "-shm" and "-journal" files, the
// scrobble queues, the playlist state, the reports) or in the application's
// configuration, data and cache folders (the settings redirect, the panic log, the web
// view's profile), the folders themselves, and any file that is the same file as one at
// any depth below these folders (a hard or symbolic link). The path is taken as a writer
// opens it: a relative one against the working directory, links resolved (a dangling last
// link too). Reads the file system (walks the folders for a file of several names); never
// throws.
bool names_own_file(const std::filesystem::path& path, const std::filesystem::path& data_folder);

// True when one of the folders of names_own_file lies at or below `path` (taken the same
// way): moving `path` would move that folder. Never throws.
bool holds_own_folder(const std::filesystem::path& path, const std::filesystem::path& data_folder);

// The one check of every command that writes where the web view points: check_export_target,
// then names_own_file, refused with own_file_refusal.
Result<void> check_write_target(std::string_view target, const std::filesystem::path& data_folder);

// check_write_target for a writer of one kind of file, whose content the web view chooses:
// a target whose extension, in any case, is none of `extensions` (given lower-case,
// without the dot) is refused with export_target_refusal first. A start-up script or a
// configuration file named there would run or read what the page wrote.
Result<void> check_write_target_of_kind(std::string_view target, const std::filesystem::path& data_folder,
                                        std::span<const std::string_view> extensions);

// For a writer that replaces its target by a rename: succeeds when `target` names nothing
// yet or a regular file (a link counts as what it points to, as for names_own_file), and
// fails with the user-facing text otherwise. A device or pipe renamed over would be lost.
Result<void> check_regular_target(std::string_view target);

// The replacement of a file the user chose, whole or not at all: on a disk that fills up
// part way the earlier file stays. A link at `target` stands for the file it names (as
// for names_own_file): that file is replaced and the link stays. The temporary files an
// export of the same file left when it was cut short go first. The caller has passed
// check_regular_target.
FileReplacement replace_user_file(std::string_view target);

// The text a write into one of the program's own files is refused with.
std::string own_file_refusal(std::string_view target);

}  // namespace mavelin
