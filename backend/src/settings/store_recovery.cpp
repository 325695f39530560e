#include "settings/store_recovery.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "settings/db_files.hpp"

namespace mavelin::settings {

namespace fs = std::filesystem;

bool reads_as_damage(std::string_view error) noexcept {
    for (std::string_view sign : {"malformed", "file is not a database", "database corrupt"})
        if (error.find(sign) != std::string_view::npos) return true;
    return false;
}

StoreRecovery::StoreRecovery(fs::path folder, std::string name, const PlacedDatabase* placed)
    : folder_(std::move(folder)), name_(std::move(name)), placed_(placed) {}

std::optional<std::string> StoreRecovery::next_step(std::string_view error) {
    if (placed_ && !placed_undone_) {
        placed_undone_ = true;
        return undo_placed_database(folder_, *placed_, error);
    }
    if (!reads_as_damage(error)) return std::nullopt;
    const auto db = folder_ / name_;
    if (!files::present(db)) return std::nullopt;
    const auto wal = files::with_suffix(db, "-wal");
    std::error_code ec;
    if (!log_tried_) {
        log_tried_ = true;
        if (files::is_regular(wal) && fs::file_size(wal, ec) > 0 && !ec) {
            const auto target = files::stamped_free_name(wal, ".stray-");
            if (!files::rename_replacing(wal, target)) {
                files::remove_quietly(files::with_suffix(db, "-shm"));
                auto line = fmt::format(
                    "Das Protokoll von {} ließ sich nicht lesen ({}) und liegt jetzt unter {}; {} öffnet ohne es.",
                    name_, error, files::text(target), name_);
                log::error("[Mavelin v9] {}", line);
                return line;
            }
        }
    }
    const auto aside = files::stamped_free_name(db, ".damaged-");
    if (const auto journal = files::with_suffix(db, "-journal"); files::present(journal))
        (void)files::rename_replacing(journal, files::with_suffix(aside, "-journal"));
    if (auto err = files::move_with_sides(db, aside)) {
        log::error("[Mavelin v9] {} is damaged ({}) and could not be moved aside: {}", name_, error, *err);
        return std::nullopt;
    }
    auto line = fmt::format("{} ist beschädigt ({}) und liegt jetzt unter {}; begonnen wird mit einer neuen {}.", name_,
                            error, files::text(aside), name_);
    log::error("[Mavelin v9] {}", line);
    return line;
}

}  // namespace mavelin::settings
