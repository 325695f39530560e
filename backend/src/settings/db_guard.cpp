/*
 * Guards a data folder around a run: it takes an exclusive lock, moves aside logs that do not fit
 * their database, deletes leftovers of interrupted copies and checkpoints a store's log. The log
 * check asks sqlite::judge_log first and falls back on trial reads only for a log without a mark.
 * It has to run before this process opens the stores, because a store opened earlier would already
 * have read the wrong log. The lock lives as long as its object; the other functions keep nothing
 * between calls.
 */
#include "settings/db_guard.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "core/log.hpp"
#include "core/os_error.hpp"
#include "core/private_files.hpp"
#include "lib/sqlite/log_tie.hpp"
#include "platform/folders.hpp"
#include "settings/backup_snapshot.hpp"
#include "settings/database_transfer.hpp"
#include "settings/db_files.hpp"

namespace mavelin::settings {

namespace fs = std::filesystem;

Result<std::unique_ptr<DataFolderLock>> DataFolderLock::acquire(const fs::path& folder) {
    const auto file = folder / kFolderLockFile;
    // Close-on-exec: a restart replaces the image and takes the lock again.
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kPrivateFileMode);
    if (fd < 0)
        return fail("[Mavelin v9] The data folder " + files::text(folder) +
                    " cannot be locked: " + os_error_text(errno));
    // The lock belongs to this one opening of the file, so a second acquire fails even within the
    // same process. LOCK_NB makes it fail at once with EWOULDBLOCK instead of waiting for the
    // holder to end.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK)
            return fail("[Mavelin v9] Another copy of the program is using the data folder " + files::text(folder) +
                        "; ending.");
        return fail("[Mavelin v9] The data folder " + files::text(folder) + " cannot be locked: " + os_error_text(err));
    }
    return std::unique_ptr<DataFolderLock>(new DataFolderLock(fd));
}

// Closing the descriptor lets go of the lock. The file itself stays, and its presence alone does
// not mean that the folder is in use.
DataFolderLock::~DataFolderLock() { ::close(fd_); }

namespace {

enum class Reading { Ours, NotOurs };

// Ours: our id or none, and the core table there and readable. Any failure to read is
// "not ours".
Reading read_as(const fs::path& db, std::string_view core_table, bool alone) {
    try {
        // With `alone` the file is opened as immutable, which makes SQLite ignore the log; without
        // it the log is read too. Keeping the log on close matters because the log is what is
        // being judged, and it must still be there to move.
        auto conn = sqlite::Connection::open(db.string(), {.read_only = true,
                                                           .create = false,
                                                           .pragmas = false,
                                                           .immutable = alone,
                                                           .keep_log_on_close = true});
        // An id of 0 is SQLite's default for a file that never set one, so it does not count
        // against the file.
        const auto id = conn.query_int("PRAGMA application_id").value_or(0);
        if (id != 0 && id != platform::kStoreApplicationId) return Reading::NotOurs;
        // Finding the table proves only that the schema can be read; the query after it touches
        // the table itself, and damage there throws. An empty table passes.
        if (!conn.has_table(core_table)) return Reading::NotOurs;
        (void)conn.query_int("SELECT 1 FROM \"" + std::string(core_table) + "\" LIMIT 1");
        return Reading::Ours;
    } catch (const sqlite::Error&) {
        return Reading::NotOurs;
    }
}

}  // namespace

std::vector<fs::path> set_aside_stray_logs(const fs::path& folder) {
    std::vector<fs::path> moved;
    for (const auto& store : kStoreFiles) {
        const auto db = folder / store.name;
        const auto wal = files::with_suffix(db, "-wal");
        if (!files::is_regular(db) || !files::is_regular(wal)) continue;
        std::string why;
        const auto judged = sqlite::judge_log(db);
        switch (judged.verdict) {
            case sqlite::LogVerdict::no_log:
            case sqlite::LogVerdict::own:
            case sqlite::LogVerdict::in_use: continue;
            case sqlite::LogVerdict::foreign: why = judged.reason; break;
            case sqlite::LogVerdict::unmarked:
                // No mark to judge by (a store of an earlier version): a genuine log of an
                // earlier run reads as ours with the file; so does a file whose rows are all
                // still in its log (the file alone is then no store at all).
                if (read_as(db, store.core_table, false) == Reading::Ours) continue;
                // The log is blamed only when the file reads as ours without it and not with it.
                // If both readings fail, the fault may be the file's own, and the log stays.
                if (read_as(db, store.core_table, true) != Reading::Ours) continue;
                why = "the file does not read with it";
                break;
        }
        const auto target = files::stamped_free_name(wal, ".stray-");
        if (auto err = files::rename_replacing(wal, target)) {
            log::error("[Mavelin v9] {} does not belong to {} and could not be moved aside: {}", files::text(wal),
                       store.name, *err);
            continue;
        }
        // Dropped only after the log has really moved, as the index describes that log and is of
        // no use without it.
        files::remove_quietly(files::with_suffix(db, "-shm"));
        log::error("[Mavelin v9] {} does not belong to {} ({}); moved to {}, {} opens without it", files::text(wal),
                   store.name, why, files::text(target), store.name);
        moved.push_back(target);
    }
    return moved;
}

void remove_stale_temporaries(const fs::path& folder) {
    std::vector<fs::path> stale{folder / kImportCandidate, files::with_suffix(folder / kImportCandidate, ".tmp"),
                                folder / kExportTemporary, folder / kRestoreTemporary};
    std::error_code ec;
    // A folder that cannot be listed just ends the loop; the fixed names above are still cleaned
    // up.
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const auto name = it->path().filename().native();
        // The pre-migration backup's copy under its temporary name.
        if (name.starts_with("stats.db.backup-v") && name.ends_with(".tmp")) stale.push_back(it->path());
    }
    for (const auto& p : stale) {
        for (std::string_view side : {"", "-journal", "-wal", "-shm"}) {
            const auto file = files::with_suffix(p, side);
            if (!files::is_regular(file)) continue;
            files::remove_quietly(file);
            log::info("[Mavelin v9] Removed the leftover {}", files::text(file));
        }
    }
}

bool checkpoint_store(sqlite::Connection& conn, sqlite::CheckpointMode mode) noexcept {
    try {
        return conn.checkpoint(mode);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace mavelin::settings
