#include "settings/backup_snapshot.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/log.hpp"
#include "core/private_files.hpp"
#include "lib/zlib/gzip_inflater.hpp"
#include "settings/db_files.hpp"
#include "settings/secret_keys.hpp"
#include "settings/secret_migration.hpp"
#include "settings/settings_database.hpp"
#include "stats/stats_database.hpp"
#include "stats/stats_schema.hpp"

namespace mavelin::settings {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBufferSize = 32 * 1024;

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

class Fd {
public:
    explicit Fd(int fd) noexcept : fd_(fd) {}
    ~Fd() { close(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int close() noexcept {
        int rc = 0;
        if (fd_ >= 0) rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

bool write_all(int fd, const unsigned char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Inflates every gzip member of `in` into `out`; the error text (without its prefix).
// `write_failed` is set when writing `out` failed.
std::optional<std::string> inflate_members(int in, int out, std::uint64_t limit, bool& write_failed) {
    try {
        zlib::GzipInflater gz;
        std::vector<unsigned char> inbuf(kBufferSize);
        std::uint64_t total = 0;
        std::optional<std::string> stopped;
        const auto sink = [&](std::span<const unsigned char> piece) {
            total += piece.size();
            if (total > limit) {
                stopped = "unpacked size exceeds the limit of " + std::to_string(limit) + " bytes";
                return false;
            }
            if (!write_all(out, piece.data(), piece.size())) {
                stopped = errno_text(errno);
                write_failed = true;
                return false;
            }
            return true;
        };
        for (;;) {
            ssize_t n = ::read(in, inbuf.data(), inbuf.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return errno_text(errno);
            }
            if (n == 0) break;
            if (!gz.feed({inbuf.data(), static_cast<std::size_t>(n)}, sink)) return stopped;
        }
        if (!gz.complete()) return std::string("unexpected end of file");
        return std::nullopt;
    } catch (const zlib::Error& e) {
        return std::string(e.what());
    }
}

void remove_temp(const fs::path& tmp) {
    files::remove_quietly(tmp);
    for (std::string_view side : {"-journal", "-wal", "-shm"}) files::remove_quietly(files::with_suffix(tmp, side));
}

}  // namespace

Result<void> gunzip_file(const fs::path& source, const fs::path& destination, std::uint64_t unpack_limit,
                         bool* written_wrong) {
    if (written_wrong) *written_wrong = false;
    auto destination_failed = [&](std::string text) -> Result<void> {
        if (written_wrong) *written_wrong = true;
        return fail(std::move(text));
    };
    Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return fail("read: " + errno_text(errno));
    Fd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateFileMode));
    if (!out) return destination_failed("create: " + errno_text(errno));
    bool write_failed = false;
    if (auto err = inflate_members(in.get(), out.get(), unpack_limit, write_failed))
        return write_failed ? destination_failed("gunzip: " + *err) : fail("gunzip: " + *err);
    if (::fsync(out.get()) != 0) return destination_failed("sync: " + errno_text(errno));
    if (out.close() != 0) return destination_failed("sync: " + errno_text(errno));
    return {};
}

std::string quick_check_line(sqlite::Connection& conn) {
    auto st = conn.prepare("PRAGMA quick_check");
    return st.step() ? st.opt_text(0).value_or("") : std::string();
}

Result<void> quick_check(sqlite::Connection& conn) {
    std::string report;
    try {
        report = quick_check_line(conn);
    } catch (const sqlite::Error& e) {
        return fail(std::string("check: ") + e.what());
    }
    if (report == "ok") return {};
    return fail("damaged: " + report);
}

Result<void> table_exists(sqlite::Connection& conn, std::string_view table) {
    try {
        auto st = conn.prepare("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?1");
        st.bind(1, table);
        std::int64_t n = st.step() ? st.i64(0) : 0;
        if (n == 0) return fail("no " + std::string(table) + " table");
        return {};
    } catch (const sqlite::Error& e) {
        return fail(e.what());
    }
}

Result<void> opening_columns_present(sqlite::Connection& conn, std::string_view db_name) {
    std::vector<std::string> missing;
    try {
        missing = db_name == kSettingsFile ? columns_missing_for_opening(conn)
                                           : stats::columns_missing_for_opening(conn);
    } catch (const sqlite::Error& e) {
        return fail(e.what());
    }
    if (missing.empty()) return {};
    constexpr std::size_t kNamed = 5;
    std::string text;
    for (std::size_t i = 0; i < missing.size() && i < kNamed; ++i) text += (i ? ", " : "") + missing[i];
    if (missing.size() > kNamed) text += " and " + std::to_string(missing.size() - kNamed) + " more";
    return fail(std::move(text));
}

Result<void> drop_foreign_objects(sqlite::Connection& conn, std::string_view db_name, std::string_view what) {
    std::vector<std::string> dropped;
    try {
        auto reference = db_name == kSettingsFile ? settings::reference_schema() : stats::reference_schema();
        dropped = sqlite::drop_objects_not_in(conn, reference);
    } catch (const sqlite::Error& e) {
        return fail(e.what());
    }
    if (!dropped.empty())
        log::info("[Mavelin v9] {}: dropped {}, which the program does not create", what, fmt::join(dropped, ", "));
    return {};
}

std::int64_t tracks_in_file(const fs::path& db) {
    auto conn = sqlite::Connection::open(db.string(), {.read_only = true, .create = false, .pragmas = false});
    // A file with tables but not this one is another program's, and no count of ours.
    if (conn.query_int("SELECT count(*) FROM sqlite_master").value_or(0) == 0) return 0;
    return conn.query_int("SELECT count(*) FROM track_stats").value_or(0);
}

Result<void> restore_settings_snapshot(sqlite::Connection& conn) {
    std::vector<std::string> keys;
    try {
        // The scrubbed values must not survive in the restored file's free space.
        conn.exec("PRAGMA secure_delete = ON");
        auto st = conn.prepare("SELECT key FROM settings");
        while (st.step()) {
            if (auto k = st.opt_text(0)) keys.push_back(std::move(*k));
        }
    } catch (const sqlite::Error& e) {
        return fail(e.what());
    }
    for (const auto& key : keys) {
        // The name this device is shown under and the state of its own credential store
        // belong to the device that wrote the snapshot, as its id does.
        bool scrub = key == "sync.peers" || key == "firstrun.acknowledged" || key == "sync.device_id" ||
                     key == "sync.device_name" || key == secrets::kNamespaceMigratedSetting || holds_secret(key);
        if (!scrub) continue;
        try {
            conn.prepare("DELETE FROM settings WHERE key = ?1").bind(1, key).run();
        } catch (const sqlite::Error& e) {
            return fail("scrub " + key + ": " + e.what());
        }
    }
    // The device that wrote the snapshot may have left secrets it replaced or deleted long
    // ago in the file's free space, where secure deletion of ours never reaches: the file
    // is rewritten from its rows alone.
    try {
        conn.exec("VACUUM");
    } catch (const sqlite::Error& e) {
        return fail(std::string("scrub: ") + e.what());
    }
    return {};
}

Result<bool> restore_snapshot_file(const fs::path& folder, std::string_view db_name, std::string_view snapshot_rel,
                                   std::string_view required_table, std::uint64_t unpack_limit) {
    auto db = folder / db_name;
    auto snapshot = folder / snapshot_rel;
    // Only the statistics store tells an unused file by its rows; the settings store has its
    // defaults from the first open on.
    const bool retried = db_name == "stats.db";
    const auto retry_mark = folder / kRestoreRetryMark;
    if (files::present(db)) {
        if (!retried || !files::present(retry_mark)) return false;
        // A start that could not write the snapshot out went on with a new, empty store; the
        // snapshot takes its place as long as nothing has been played into it since.
        std::optional<std::int64_t> rows;
        try {
            // The start on a disk too full for the snapshot may have had no room for its new
            // store's schema either.
            rows = tracks_in_file(db);
        } catch (const sqlite::Error& e) {
            log::error("[Mavelin v9] Snapshot restore deferred: {} could not be read: {}", files::text(db), e.what());
            return false;
        }
        if (*rows > 0 || !files::is_regular(snapshot)) {
            files::remove_quietly(retry_mark);
            // The start before told the user that this one would bring the history back;
            // giving up without a word would leave them waiting for it.
            if (*rows > 0 && files::is_regular(snapshot))
                return fail(fmt::format("{} already holds {} track{} and stays as it is; the snapshot is not "
                                        "restored over it and stays at {}",
                                        files::text(db), *rows, *rows == 1 ? "" : "s", files::text(snapshot)));
            return false;
        }
    } else if (!files::is_regular(snapshot)) {
        if (retried) files::remove_quietly(retry_mark);
        return false;
    }
    auto tmp = folder / kRestoreTemporary;
    files::remove_quietly(tmp);

    // Whether a failure was this folder's (a full disk, a file that could not be made or
    // moved) rather than the snapshot's: the snapshot then stays for the next start.
    bool ours = false;
    auto attempt = [&]() -> Result<void> {
        if (auto r = gunzip_file(snapshot, tmp, unpack_limit, &ours); !r) return r;
        try {
            // Read-write so the settings scrub can run, but never created: a file that
            // vanished must not turn into an empty database.
            auto conn = sqlite::Connection::open(tmp.string(), {.create = false, .pragmas = false});
            // A step that failed on a disk that does not read or is full says nothing of the
            // snapshot; the code of the failure it ended with tells.
            const auto checked = [&](Result<void> r) {
                if (!r && sqlite::machine_fault(conn.last_error_code())) ours = true;
                return r;
            };
            if (auto r = checked(table_exists(conn, required_table)); !r) return r;
            if (auto r = checked(drop_foreign_objects(conn, db_name, "Restore of " + files::text(snapshot))); !r)
                return fail("drop: " + r.error());
            if (auto r = checked(quick_check(conn)); !r) return r;
            if (auto r = checked(opening_columns_present(conn, db_name)); !r)
                return fail("missing columns: " + r.error());
            if (required_table == "settings") {
                if (auto r = checked(restore_settings_snapshot(conn)); !r) return r;
            }
        } catch (const sqlite::Error& e) {
            if (e.machine_fault()) ours = true;
            return fail(std::string("open: ") + e.what());
        }
        for (std::string_view side : {"-wal", "-shm", "-journal"}) files::remove_quietly(files::with_suffix(db, side));
        if (auto err = files::rename_replacing(tmp, db)) {
            ours = true;
            return fail("rename: " + *err);
        }
        return {};
    };
    if (auto r = attempt(); !r) {
        remove_temp(tmp);
        if (ours) {
            if (retried && !files::present(retry_mark) && !create_private_file(retry_mark))
                return fail(r.error() + " (the snapshot stays in place, but the next start does not try again: " +
                            files::text(retry_mark) + " could not be written)");
            return fail(r.error() + (retried ? " (the snapshot stays in place; the next start tries it again)"
                                             : " (the snapshot stays in place)"));
        }
        if (retried) files::remove_quietly(retry_mark);
        // Tried at every start, a snapshot that cannot be restored would cost each start its
        // unpacking again (up to the limit's worth of writes); kept under another name, it
        // is still there for the user.
        const auto refused = files::stamped_free_name(snapshot, ".refused-");
        if (auto err = files::rename_replacing(snapshot, refused))
            return fail(r.error() + " (the snapshot could not be set aside: " + *err + ")");
        return fail(r.error() + " (the snapshot is kept as " + files::text(refused) + ")");
    }
    if (retried) files::remove_quietly(retry_mark);
    return true;
}

Result<bool> restore_settings_snapshot_file(const fs::path& folder) {
    auto r = restore_snapshot_file(folder, kSettingsFile, kSettingsSnapshot, "settings");
    if (!r) log::error("[Mavelin v9] Settings snapshot not restored: {}", r.error());
    return r;
}

Result<bool> restore_backup_snapshot(const fs::path& folder, std::optional<std::string>* settings_failure) {
    if (auto r = restore_settings_snapshot_file(folder); !r && settings_failure) *settings_failure = r.error();
    return restore_stats_snapshot(folder);
}

Result<bool> restore_stats_snapshot(const fs::path& folder) {
    auto stats = restore_snapshot_file(folder, "stats.db", kStatsSnapshot, "track_stats");
    if (stats && stats.value()) log::info("[Mavelin v9] Statistics restored from the Android backup");
    return stats;
}

}  // namespace mavelin::settings
