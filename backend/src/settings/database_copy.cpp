// Consistent copies of SQLite databases that may be open elsewhere (the console program,
// an earlier installation that still runs). Both ways go through SQLite's own locking, so
// content still in the write-ahead log is part of the copy; only a file in WAL mode that
// nothing has open is read alone.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string_view>
#include <tuple>

#include "core/os_error.hpp"
#include "core/private_files.hpp"
#include "core/regular_file.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "settings/db_dir.hpp"
#include "settings/db_files.hpp"

namespace mavelin::settings {

namespace fs = std::filesystem;

Result<void> vacuum_into_copy(const fs::path& source, const fs::path& destination) {
    CopyStep ignored{};
    return vacuum_into_copy(source, destination, ignored);
}

namespace {

// What changes with every write to a file, and with its replacement.
using FileStamp = std::tuple<std::uint64_t, std::uint64_t, std::int64_t, std::int64_t, std::int64_t>;
std::optional<FileStamp> stamp_of(const fs::path& file) noexcept {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    const auto id = identity_of(st);
    return FileStamp{id.device, id.inode, st.st_size, mtime_ns_of(st), status_change_ns_of(st)};
}

}  // namespace

Result<void> vacuum_into_copy(const fs::path& source, const fs::path& destination, CopyStep& failed_step) {
    // SQLite takes an empty name for a private database of its own, which copies as an
    // empty store, and answers a folder with "disk I/O error": neither says what is wrong
    // with the name the user gave.
    failed_step = CopyStep::open_source;
    if (source.empty()) return fail(os_error_text(ENOENT));
    if (files::is_directory(source)) return fail(os_error_text(EISDIR));
    const bool destination_there = files::present(destination);
    auto copy = [&](bool alone) -> Result<void> {
        failed_step = CopyStep::open_source;
        try {
            auto conn = sqlite::Connection::open(
                source.string(), {.read_only = true, .create = false, .pragmas = false, .immutable = alone});
            failed_step = CopyStep::copy;
            // SQLite gives the file it writes the umask's mode, and a copy of a store tells
            // as much as the store; it writes into an empty file as into a new one.
            create_private_file(destination);
            auto st = conn.prepare("VACUUM INTO ?1");
            st.bind(1, destination.string());
            st.run();
            return {};
        } catch (const sqlite::Error& e) {
            // The journal SQLite keeps beside the copy it writes is of no use once the copy
            // failed, and no later start would know it for a leftover (on a full disk it
            // holds room that none can spare).
            files::remove_quietly(files::with_suffix(destination, "-journal"));
            // A source found damaged part-way through the copy comes back under the copy's
            // name ("unable to open database: " + the copy), which sends the user to the
            // copy's folder instead of to the damaged file.
            if (failed_step == CopyStep::copy && e.damaged() &&
                std::string_view(e.what()).find(destination.string()) != std::string_view::npos)
                return fail(sqlite::result_code_text(e.code()));
            return fail(e.what());
        }
    };
    // A reading connection gives a file in WAL mode a log and its index, which it leaves
    // beside the file in a folder that is not ours to change (an earlier installation's,
    // one the user picked). A file nothing has open is read as one nothing changes, and that
    // reading stands only when nothing did change it meanwhile: a program that began
    // writing leaves its log beside it or a new time on it, and the copy is then made again
    // through SQLite's locks.
    if (sqlite::wal_file_alone(source)) {
        const auto before = stamp_of(source);
        auto alone = copy(true);
        if (before && stamp_of(source) == before && sqlite::wal_file_alone(source)) return alone;
        if (!destination_there) files::remove_quietly(destination);
    }
    auto copied = copy(false);
    if (copied || !sqlite::readable_alone_only(source)) return copied;
    if (!destination_there) files::remove_quietly(destination);
    return copy(true);
}

namespace {

// The file's pages as they are, copied while this connection holds the database's
// exclusive lock: from the checkpoint to the end of the copy no other connection can read
// or write it, and the checkpoint has folded the write-ahead log into the file, so its
// bytes are the whole database. A tenth of the time of VACUUM INTO, which rebuilds every
// table and index. Fails at once, without waiting, while another connection has the
// database open (in WAL mode every open connection keeps a shared lock). The copy is in
// the page cache when the lock goes: what the source's next writer changes is not in it,
// whenever the disk gets it (complete_database_copy waits for that).
Result<void> exclusive_file_copy(const fs::path& source, const fs::path& destination) {
    try {
        auto conn = sqlite::Connection::open(source.string(), {.create = false, .pragmas = false});
        // Set before the first access, so the lock is taken on the file itself and kept
        // until the connection closes.
        conn.exec("PRAGMA busy_timeout = 0; PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; COMMIT;");
        if (!conn.checkpoint(sqlite::CheckpointMode::truncate)) return fail("the write-ahead log was not folded in");
        // Through the connection's own handle: a descriptor of ours, closed, would end the
        // lock while the connection still takes it for held.
        struct stat st {};
        if (::stat(source.c_str(), &st) != 0) return fail(os_error_text(errno));
        if (auto err = files::copy_held_bytes(conn, destination, st.st_mode & 0777)) return fail(*err);
        return {};
    } catch (const sqlite::Error& e) {
        return fail(e.what());
    }
}

}  // namespace

Result<StagedDatabaseCopy> stage_database_copy(const fs::path& source, const fs::path& target, CopyKind kind) {
    if (files::present(target)) return fail(files::text(target) + " already exists");
    StagedDatabaseCopy staged{.staging = files::with_suffix(target, ".tmp"), .target = target};
    files::remove_quietly(staged.staging);
    if (kind == CopyKind::as_is) {
        if (exclusive_file_copy(source, staged.staging)) {
            staged.needs_sync = true;
            return staged;
        }
        files::remove_quietly(staged.staging);
    }
    if (auto r = vacuum_into_copy(source, staged.staging); !r) {
        files::remove_quietly(staged.staging);
        return fail(r.error());
    }
    return staged;
}

Result<void> complete_database_copy(const StagedDatabaseCopy& staged) {
    // Renamed only once its content is on the disk: a stop before that leaves a temporary
    // file (removed at the next start), never a damaged copy under the target's name.
    if (staged.needs_sync)
        if (auto err = files::sync_file(staged.staging)) {
            files::remove_quietly(staged.staging);
            return fail(*err);
        }
    if (auto err = files::rename_replacing(staged.staging, staged.target)) {
        files::remove_quietly(staged.staging);
        return fail(*err);
    }
    return {};
}

Result<void> backup_database_file(const fs::path& source, const fs::path& target, CopyKind kind) {
    auto staged = stage_database_copy(source, target, kind);
    if (!staged) return fail(staged.error());
    return complete_database_copy(staged.value());
}

}  // namespace mavelin::settings
