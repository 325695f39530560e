#pragma once
// What the program keeps for the person it runs for (the stores and their logs, the
// reports, the scrobble queues, the settings redirect) tells their listening history, so
// other local users get no access to it: folders the program creates for it are 0700 and
// files 0600. A folder or file that exists keeps the mode its owner gave it. Takes no lock;
// any thread may call.
#include <filesystem>
#include <system_error>

#include <sys/types.h>

#include "core/error.hpp"

namespace mavelin {

inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr mode_t kPrivateFolderMode = 0700;

// std::filesystem::create_directories, with each folder it creates made kPrivateFolderMode.
// True when `folder` exists as a folder afterwards; `ec` says why not otherwise.
bool create_private_folders(const std::filesystem::path& folder, std::error_code& ec) noexcept;

// Creates `file` empty with kPrivateFileMode when nothing is there, so that whatever
// writes it next (SQLite among them, which gives its own files a mode of its choosing)
// writes into a private file. An existing entry is left alone. Never follows a link at the
// last component. True when a file exists there afterwards.
bool create_private_file(const std::filesystem::path& file) noexcept;

// A folder of this user's in a place every local user can write into (the temporary
// folder): made kPrivateFolderMode when nothing is there (its parent must exist). What is
// there already must be a folder itself, not a link, and this user's: anything else another
// user may have put there, and decides what it holds or where it leads. The folder's
// permission bits, or why it is not to be used. Never throws.
Result<mode_t> own_folder_in_shared_place(const std::filesystem::path& folder) noexcept;

}  // namespace mavelin
