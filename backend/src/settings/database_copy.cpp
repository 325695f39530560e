// Consistent copies of SQLite databases that may be open elsewhere (the console program,
// an earlier installation that still runs). Both ways go through SQLite's own locking, so
// content still in the write-ahead log is part of the copy.
#include <filesystem>

#include "lib/sqlite/sqlite.hpp"
#include "settings/db_dir.hpp"
#include "settings/db_files.hpp"

namespace mavelin::settings {

namespace fs = std::filesystem;

Result<void> vacuum_into_copy(const fs::path& source, const fs::path& destination) {
    CopyStep ignored{};
    return vacuum_into_copy(source, destination, ignored);
}

Result<void> vacuum_into_copy(const fs::path& source, const fs::path& destination, CopyStep& failed_step) {
    failed_step = CopyStep::open_source;
    try {
        auto conn = sqlite::Connection::open(source.string(), {.read_only = true, .create = false, .pragmas = false});
        failed_step = CopyStep::copy;
        auto st = conn.prepare("VACUUM INTO ?1");
        st.bind(1, destination.string());
        st.run();
        return {};
    } catch (const sqlite::Error& e) {
        return fail(e.what());
    }
}

namespace {

// The file's pages as they are, copied while this connection holds the database's
// exclusive lock: from the checkpoint to the end of the copy no other connection can read
// or write it, and the checkpoint has folded the write-ahead log into the file, so its
// bytes are the whole database. A tenth of the time of VACUUM INTO, which rebuilds every
// table and index. Fails at once, without waiting, while another connection has the
// database open (in WAL mode every open connection keeps a shared lock).
Result<void> exclusive_file_copy(const fs::path& source, const fs::path& destination) {
    try {
        auto conn = sqlite::Connection::open(source.string(), {.create = false, .pragmas = false});
        // Set before the first access, so the lock is taken on the file itself and kept
        // until the connection closes.
        conn.exec("PRAGMA busy_timeout = 0; PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; COMMIT;");
        if (!conn.checkpoint(sqlite::CheckpointMode::truncate)) return fail("the write-ahead log was not folded in");
        if (auto err = files::copy_synced(source, destination)) return fail(*err);
        return {};
    } catch (const sqlite::Error& e) {
        return fail(e.what());
    }
}

Result<void> copy_of_kind(const fs::path& source, const fs::path& destination, CopyKind kind) {
    if (kind == CopyKind::as_is) {
        if (exclusive_file_copy(source, destination)) return {};
        files::remove_quietly(destination);
    }
    return vacuum_into_copy(source, destination);
}

}  // namespace

Result<void> backup_database_file(const fs::path& source, const fs::path& target, CopyKind kind) {
    if (files::present(target)) return fail(files::text(target) + " already exists");
    auto tmp = files::with_suffix(target, ".tmp");
    files::remove_quietly(tmp);
    if (auto r = copy_of_kind(source, tmp, kind); !r) {
        files::remove_quietly(tmp);
        return r;
    }
    if (auto err = files::rename_replacing(tmp, target)) {
        files::remove_quietly(tmp);
        return fail(*err);
    }
    return {};
}

}  // namespace mavelin::settings
