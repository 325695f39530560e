/*
 * Moves the files of a store that fails to open out of the way, one step at a time, so that the
 * opening can be tried again after each. StoreRecovery::open in the header drives this: it hands
 * the exception's text to next_step, where true means another try and false lets the exception
 * through. The member flags remember which steps are spent, so one object must serve the whole
 * series of tries for a store.
 */
#include "settings/store_recovery.hpp"

#include <utility>

#include <fmt/format.h>

#include "core/log.hpp"
#include "settings/db_files.hpp"

namespace mavelin::settings {

namespace fs = std::filesystem;

bool reads_as_damage(std::string_view error) noexcept {
    // A case-sensitive search within the text: "database disk image is malformed" matches,
    // "database is locked" does not.
    for (std::string_view sign : {"malformed", "file is not a database", "database corrupt"})
        if (error.find(sign) != std::string_view::npos) return true;
    return false;
}

std::optional<fs::path> set_aside_damaged(const fs::path& folder, std::string_view name, std::string_view error) {
    const auto db = folder / name;
    const auto aside = files::stamped_free_name(db, ".damaged-");
    // SQLite could take a rollback journal left beside the next file of this name for that file's
    // own and play it back into it.
    if (const auto journal = files::with_suffix(db, "-journal"); files::present(journal))
        (void)files::rename_replacing(journal, files::with_suffix(aside, "-journal"));
    if (auto err = files::move_with_sides(db, aside)) {
        log::error("[Mavelin v9] {} is damaged ({}) and could not be moved aside: {}", name, error, *err);
        return std::nullopt;
    }
    return aside;
}

std::string damaged_set_aside_line(std::string_view name, std::string_view error, const fs::path& aside,
                                   bool replaced) {
    auto line = replaced
                    ? fmt::format("{} ist beschädigt ({}) und liegt jetzt unter {}; an ihre Stelle tritt {} aus "
                                  "der Android-Sicherung.",
                                  name, error, files::text(aside), name)
                    : fmt::format("{} ist beschädigt ({}) und liegt jetzt unter {}; begonnen wird mit einer neuen {}.",
                                  name, error, files::text(aside), name);
    log::error("[Mavelin v9] {}", line);
    return line;
}

StoreRecovery::StoreRecovery(fs::path folder, std::string name, const PlacedDatabase* placed, Replacement replace)
    : folder_(std::move(folder)), name_(std::move(name)), replace_(std::move(replace)) {
    if (placed) placed_ = *placed;
}

bool StoreRecovery::next_step(std::string_view error, std::vector<std::string>& lines) {
    if (placed_ && !placed_undone_) {
        placed_undone_ = true;
        lines.push_back(undo_placed_database(folder_, *placed_, error));
        return true;
    }
    if (!reads_as_damage(error)) return false;
    const auto db = folder_ / name_;
    if (!files::present(db)) return false;
    const auto wal = files::with_suffix(db, "-wal");
    std::error_code ec;
    if (!log_tried_) {
        // Spent even when there is no log to move, so the next damage goes straight to the file
        // itself.
        log_tried_ = true;
        if (files::is_regular(wal) && fs::file_size(wal, ec) > 0 && !ec) {
            const auto target = files::stamped_free_name(wal, ".stray-");
            if (!files::rename_replacing(wal, target)) {
                // The -shm file is only an index into the log just moved; SQLite builds a new one
                // when it needs it.
                files::remove_quietly(files::with_suffix(db, "-shm"));
                auto line = fmt::format(
                    "Das Protokoll von {} ließ sich nicht lesen ({}) und liegt jetzt unter {}; {} öffnet ohne es.",
                    name_, error, files::text(target), name_);
                log::error("[Mavelin v9] {}", line);
                lines.push_back(std::move(line));
                return true;
            }
        }
    }
    const auto aside = set_aside_damaged(folder_, name_, error);
    if (!aside) return false;
    // A good copy of the store (a backup that came with the folder) is worth more to the
    // user than a new, empty store; only once, so that a copy damaged in turn ends the turns.
    std::vector<std::string> notices;
    std::optional<PlacedDatabase> replacement;
    if (replace_) replacement = std::exchange(replace_, nullptr)(notices);
    lines.push_back(damaged_set_aside_line(name_, error, *aside, replacement.has_value()));
    lines.insert(lines.end(), notices.begin(), notices.end());
    if (replacement) {
        placed_ = std::move(replacement);
        // Arms the first step again, now for the replacement. With no placed file at the start, a
        // filled log and damage each time, failure one moves the log, two moves the file and
        // brings the replacement, three takes that back.
        placed_undone_ = false;
    }
    return true;
}

}  // namespace mavelin::settings
