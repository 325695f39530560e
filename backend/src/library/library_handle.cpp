#include "library/library_handle.hpp"

#include <atomic>
#include <optional>
#include <string>

#include "library/track_file.hpp"

namespace mavelin::library {

namespace {

// Written once by set-up, then only read; the atomic makes the read safe from any thread.
std::atomic<std::shared_ptr<LibraryDatabase>*> g_slot{nullptr};

}  // namespace

void set_library_db_handle(std::shared_ptr<LibraryDatabase> handle) noexcept {
    if (!handle) return;
    auto* fresh = new std::shared_ptr<LibraryDatabase>(std::move(handle));
    std::shared_ptr<LibraryDatabase>* expected = nullptr;
    // The slot owns its handle until the process ends.
    if (!g_slot.compare_exchange_strong(expected, fresh)) delete fresh;
}

std::shared_ptr<LibraryDatabase> library_db_handle() noexcept {
    auto* slot = g_slot.load(std::memory_order_acquire);
    return slot ? *slot : nullptr;
}

void library_rename_hook(std::string_view old_path, std::string_view new_path,
                         std::optional<FileMark> before) noexcept {
    auto db = library_db_handle();
    if (!db || !db->has_track(old_path)) return;
    // A file without a title tag is listed by its name, and a rescan passes over the
    // unchanged file: the row takes the new name now or keeps the old one for good.
    std::optional<std::string> title_by_name;
    try {
        auto title = read_track_file(std::string(new_path)).title;
        if (title && *title == title_from_file_name(new_path)) title_by_name = std::move(title);
    } catch (...) {
    }
    std::optional<std::pair<FileMark, FileMark>> moved;
    if (before)
        if (auto after = file_mark(std::string(new_path))) moved.emplace(*before, *after);
    try {
        db->rename_path(old_path, new_path, title_by_name, moved);
    } catch (...) {
    }
}

void library_refresh_hook(std::string_view path) noexcept {
    auto db = library_db_handle();
    if (!db) return;
    auto stored = db->has_track(path);
    if (!stored) return;
    try {
        db->upsert_track(*stored);
    } catch (...) {
    }
}

}  // namespace mavelin::library
