#pragma once
// The process-wide library handle, for code that renames or re-tags audio files and has
// no access to managed state. Filled once during set-up and never replaced; before that
// every hook does nothing. Reading the slot takes no lock; the hooks take the library's
// lock only inside its operations, one after another, on the calling thread.
#include <memory>
#include <optional>
#include <string_view>

#include "library/library_database.hpp"

namespace mavelin::library {

// Keeps `handle` when the slot is empty; a later call is ignored and the first handle stays.
void set_library_db_handle(std::shared_ptr<LibraryDatabase> handle) noexcept;

// The published handle, or null before set-up published one.
std::shared_ptr<LibraryDatabase> library_db_handle() noexcept;

// After a file was renamed on disk: moves its row, when the library holds exactly the old
// path, to the new path. `before`, the file's version looked at just before the rename,
// lets the row go on telling the file from a changed one (rename_path). Reports nothing;
// every failure is dropped.
void library_rename_hook(std::string_view old_path, std::string_view new_path,
                         std::optional<FileMark> before = std::nullopt) noexcept;

// After new tags were saved into a file: re-reads it into its row, when the library holds
// exactly that path (a file the library does not hold is never added). Reports nothing.
void library_refresh_hook(std::string_view path) noexcept;

}  // namespace mavelin::library
