#include "settings/db_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <future>
#include <mutex>
#include <thread>
#include <vector>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app_config/access_control.hpp"
#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "core/os_error.hpp"
#include "core/private_files.hpp"
#include "core/regular_file.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "platform/background_priority.hpp"
#include "platform/folders.hpp"
#include "settings/backup_snapshot.hpp"
#include "settings/db_files.hpp"
#include "settings/db_guard.hpp"
#include "settings/db_seed.hpp"
#include "settings/store_recovery.hpp"
#include "stats/stats_database.hpp"

namespace mavelin::settings {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSeedFailedFile = "seed_failed.txt";
constexpr std::string_view kDatabases[] = {"stats.db", "library.db", "settings.db"};

// A folder that cannot be made (a read-only home, a file in its place) is said here, once,
// with its cause: what fails next (the folder's lock, a store) only finds the folder missing.
void create_folder(const fs::path& p) {
    std::error_code ec;
    if (!create_private_folders(p, ec))
        log::error("[Mavelin v9] The data folder {} cannot be created: {}", files::text(p), os_error_text(ec.value()));
}

// The folder named by the redirect file, when it names one; `missed`: the folder it names
// that is no directory.
std::optional<fs::path> read_override_file(const fs::path& default_folder, std::optional<std::string>& missed) {
    auto file = default_folder / kOverrideFile;
    if (!files::present(file)) return std::nullopt;
    auto bytes = files::read_bytes(file);
    if (!bytes) {
        log::error("[Mavelin v9] {} could not be read ({}); ignoring.", kOverrideFile, bytes.error());
        return std::nullopt;
    }
    if (!is_valid_utf8(bytes.value())) {
        log::error("[Mavelin v9] {} is not UTF-8 text; ignoring.", kOverrideFile);
        return std::nullopt;
    }
    auto trimmed = trim_unicode(bytes.value());
    if (trimmed.empty()) return std::nullopt;
    // No folder's name holds a zero byte, but a file zeroed by a crash of the disk does. The
    // system reads a name only up to that byte: the text passed for the folder before it
    // (the default folder, for a file of zeros only), and every store was then looked for
    // under its folder's name, cut short, where no store can open.
    if (trimmed.find('\0') != std::string_view::npos) {
        log::error("[Mavelin v9] {} does not hold the path of a folder; ignoring.", kOverrideFile);
        return std::nullopt;
    }
    fs::path named{std::string(trimmed)};
    // A folder written by hand may be relative: it is the redirect file's neighbour, not
    // something under whatever working directory this start (or the console) happens to have.
    if (named.is_relative()) named = default_folder / named;
    if (files::is_directory(named)) return named;
    log::error("[Mavelin v9] {} points to '{}' which is not a directory; ignoring.", kOverrideFile, trimmed);
    missed = files::text(named);
    return std::nullopt;
}

void remove_seeding_leftovers(const fs::path& folder) {
    std::vector<fs::path> staging, set_aside;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        auto name = it->path().filename().native();
        if (name.ends_with(files::kStagingSuffix)) staging.push_back(it->path());
        else if (name.ends_with(files::kSetAsideSuffix)) set_aside.push_back(it->path());
    }
    if (ec) return;  // a folder that cannot be listed skips the step
    for (const auto& p : staging) {
        log::error("[Mavelin v9] Removing seeding leftover {}", files::text(p));
        files::remove_quietly(p);
    }
    // The seeding moves stats.db into place last: without it, a database beside its own
    // set-aside file is a copy of a seeding that did not finish. It goes (the earlier
    // installation still has it), so that the folder's own file comes back and the seeding
    // runs again on the folder as it was, instead of the copy passing for the folder's use.
    if (!files::present(folder / "stats.db")) {
        for (std::string_view name : {"library.db", "settings.db"}) {
            const auto db = folder / name;
            if (!files::present(db) || !files::present(files::with_suffix(db, files::kSetAsideSuffix))) continue;
            log::error("[Mavelin v9] Removing seeding leftover {}", files::text(db));
            files::remove_quietly(db);
        }
    }
    // A seeding that died after moving one of the folder's own databases aside: put it
    // back where nothing has taken its name, and never delete it. Its log and index go back
    // with it only: where the seeding's copy has taken the file's name, the log beside the
    // copy would stand for the copy's pages.
    for (const auto& p : set_aside) {
        auto name = p.filename().native();
        auto original = p.parent_path() / name.substr(0, name.size() - files::kSetAsideSuffix.size());
        if (files::present(original)) continue;
        if (const auto& o = original.native(); o.ends_with("-wal") || o.ends_with("-shm")) {
            const fs::path db = o.substr(0, o.size() - 4);
            if (files::present(db) && files::present(files::with_suffix(db, files::kSetAsideSuffix))) continue;
        }
        if (!files::rename_replacing(p, original))
            log::error("[Mavelin v9] Restored {} set aside by an interrupted seeding", files::text(original));
    }
}

// Rows that show the databases of a first start have been used. Errors are texts.
Result<std::int64_t> count_tracks(const fs::path& db) {
    try {
        // A first start on a full disk may have left its store without a schema: unused.
        return tracks_in_file(db);
    } catch (const sqlite::Error& e) {
        return fail(e.what());
    }
}

enum class RetryDecision { NotApplicable, InUse, Unknown, Empty };

RetryDecision decide_retry(const fs::path& folder) {
    auto stats = folder / "stats.db";
    if (!files::is_regular(folder / kSeedFailedFile) || !files::present(stats)) return RetryDecision::NotApplicable;
    // Only ratings and plays count as use, as the failure notice tells the user: a music
    // folder added or a setting changed while waiting for the retry stopped it for good, and
    // the earlier installation's history never came. The carried-over library and settings
    // take the place of this start's.
    auto n = count_tracks(stats);
    if (!n) {
        log::error("[Mavelin v9] Seeding retry skipped: could not count the rows of {}: {}", files::text(stats),
                   n.error());
        return RetryDecision::Unknown;
    }
    return n.value() > 0 ? RetryDecision::InUse : RetryDecision::Empty;
}

}  // namespace

std::optional<fs::path> data_dir_override() {
    auto v = platform::env_nonempty(kDataDirVariable);
    if (!v) return std::nullopt;
    // A relative folder is read against the working directory of this start, once: the
    // folder announced, locked and shown to the user is the one actually used.
    std::error_code ec;
    fs::path folder = fs::absolute(fs::path(*v), ec);
    return ec ? fs::path(*v) : folder;
}

ResolvedDbDir resolve_db_dir(const fs::path& default_folder, const std::optional<fs::path>& override_dir,
                             bool announce) {
    ResolvedDbDir out;
    if (override_dir && !override_dir->empty()) {
        create_folder(*override_dir);
        out.folder = *override_dir;
        out.source = "env";
    } else if (auto named = read_override_file(default_folder, out.redirect_missed)) {
        out.folder = *named;
        out.source = "override";
    } else {
        create_folder(default_folder);
        out.folder = default_folder;
        out.source = "own";
    }
    if (announce) announce_db_dir(out);
    return out;
}

void announce_db_dir(const ResolvedDbDir& resolved) {
    const auto text = files::text(resolved.folder);
    if (resolved.source == "env") log::info("[Mavelin v9] Using MAVELIN_DATA_DIR: {}", text);
    else if (resolved.source == "override") log::info("[Mavelin v9] Using user-overridden database dir: {}", text);
    else log::info("[Mavelin v9] Using own database dir: {}", text);
}

namespace {

// A log of a store without its file. It holds that store's last rows, which a new store made
// under the name would throw away and a file put into its place would take for its own: it
// goes aside as a stray, never beside the new file. `to_kept_file`: an import interrupted by
// an earlier version left it (the file moved to "stats.db.replaced-<stamp>", the log not
// yet), and it goes to the newest kept file that lacks its log, if there is one.
void reunite_orphaned_log(const fs::path& folder, std::string_view name, bool to_kept_file) {
    const auto db = folder / name;
    const auto wal = files::with_suffix(db, "-wal");
    files::remove_quietly(files::with_suffix(db, "-shm"));
    if (!files::present(wal)) return;
    const auto kept_prefix = std::string(name) + ".replaced-";
    std::optional<fs::path> newest;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec); to_kept_file && !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const auto entry = it->path().filename().native();
        if (!entry.starts_with(kept_prefix) || entry.ends_with("-wal") || entry.ends_with("-shm")) continue;
        if (files::present(files::with_suffix(it->path(), "-wal"))) continue;
        if (!newest || entry > newest->filename().native()) newest = it->path();
    }
    const auto target = newest ? files::with_suffix(*newest, "-wal") : files::stamped_free_name(wal, ".stray-");
    if (auto err = files::rename_replacing(wal, target)) {
        log::error("[Mavelin v9] The log {} without its database could not be moved: {}", files::text(wal), *err);
        return;
    }
    log::error("[Mavelin v9] The log {} without its database moved to {}", files::text(wal), files::text(target));
}

// Before anything opens or places a store: every log with frames whose file is not there
// (the store moved or deleted by hand) or has no bytes (a copy cut short, a file emptied by
// hand), which SQLite deletes at the first opening of the name, even to judge the log. The
// statistics' log where the file is gone and an import is pending is the import's to judge
// (apply_pending_import).
void keep_orphaned_logs(const fs::path& folder) {
    for (auto name : kDatabases) {
        const auto db = folder / name;
        const auto wal = files::with_suffix(db, "-wal");
        std::error_code ec;
        if (!files::is_regular(wal) || fs::file_size(wal, ec) == 0 || ec) continue;
        const bool gone = !files::present(db);
        const bool emptied = !gone && files::is_regular(db) && fs::file_size(db, ec) == 0 && !ec;
        if (!gone && !emptied) continue;
        if (gone && name == "stats.db" && files::is_regular(folder / kPendingImport)) continue;
        reunite_orphaned_log(folder, name, false);
    }
}

// Copies the log of `db` into the file and removes it, so that the store is one file that
// one rename moves whole. Nothing to do without a log. The error text on failure.
std::optional<std::string> fold_log_into_file(const fs::path& db) {
    std::error_code ec;
    const auto wal = files::with_suffix(db, "-wal");
    if (!files::is_regular(wal) || fs::file_size(wal, ec) == 0 || ec) return std::nullopt;
    try {
        auto conn = sqlite::Connection::open(db.string(), {.create = false, .pragmas = false});
        // A first read, so that the connection finds the log at all.
        (void)conn.user_version();
        if (!conn.checkpoint(sqlite::CheckpointMode::truncate))
            return std::string("the write-ahead log is in use and could not be copied into the file");
    } catch (const sqlite::Error& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

}  // namespace

bool feed_restart_owed(const fs::path& folder) noexcept { return files::present(folder / kFeedRestartMark); }

void feed_restart_done(const fs::path& folder) noexcept {
    if (auto err = files::remove_file(folder / kFeedRestartMark))
        log::error("[Mavelin v9] {} not removed, the next start renews the feeds again: {}", kFeedRestartMark, *err);
}

namespace {

// Set before a copy may take the store's place. A copy that then does not costs only a
// needless renewal (the paired devices read each other's feeds once more from the start).
bool owe_feed_restart(const fs::path& folder) noexcept {
    const auto mark = folder / kFeedRestartMark;
    if (create_private_file(mark) && !files::sync_file(folder)) return true;
    log::error("[Mavelin v9] {} not written: a start ended before the feeds are renewed leaves them as they are",
               files::text(mark));
    return files::present(mark);
}

// The regular file that a link at `db` names, nullopt when `db` is no link or names nothing.
// The store's connections open that file, and its log lies beside it: a link stands for it.
std::optional<fs::path> linked_store_file(const fs::path& db) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(db, ec))) return std::nullopt;
    auto file = app_config::resolved_path(db);
    if (!files::is_regular(file) || fs::is_symlink(fs::symlink_status(file, ec))) return std::nullopt;
    return file;
}

// The import staged beside the file a link at stats.db names, to be renamed into its place:
// a second name of the same file where the disk is the same, else a copy on that disk.
Result<fs::path> stage_beside(const fs::path& pending, const fs::path& file) {
    const auto staged = files::with_suffix(file, ".import-tmp");
    files::remove_quietly(staged);
    if (::link(pending.c_str(), staged.c_str()) != 0) {
        std::optional<std::string> err = files::copy_bytes(pending, staged);
        if (!err) err = files::sync_file(staged);
        if (err) {
            files::remove_quietly(staged);
            return fail("could not copy the import beside " + files::text(file) + ": " + *err);
        }
    }
    return staged;
}

}  // namespace

Result<bool> apply_pending_import(const fs::path& folder, std::optional<fs::path>* kept_previous) {
    auto pending = folder / kPendingImport;
    if (!files::is_regular(pending)) return false;
    auto remove_sides = [&] {
        files::remove_quietly(files::with_suffix(pending, "-wal"));
        files::remove_quietly(files::with_suffix(pending, "-shm"));
    };
    remove_sides();

    // The file was checked when it was staged, but it may have been damaged since; a
    // broken import must not push the working database aside. It stays for the next start.
    // An earlier version staged files with whatever triggers they brought.
    {
        Result<void> usable = [&]() -> Result<void> {
            try {
                auto conn = sqlite::Connection::open(pending.string(), {.create = false, .pragmas = false});
                if (auto r = table_exists(conn, "track_stats"); !r) return r;
                if (auto r = drop_foreign_objects(conn, "stats.db", "Pending import"); !r) return r;
                if (auto r = quick_check(conn); !r) return r;
                if (auto r = opening_columns_present(conn, "stats.db"); !r)
                    return fail("missing columns: " + r.error());
                return {};
            } catch (const sqlite::Error& e) {
                return fail(e.what());
            }
        }();
        remove_sides();
        if (!usable) return fail(files::text(pending) + " is not a usable statistics database: " + usable.error());
    }

    auto stats = folder / "stats.db";
    // Set aside, a link would leave the history in the data folder from then on, and the
    // file the user linked to (on another disk, in a synced folder) as it was before: the
    // import goes into the file the link names, staged beside it, and the link stays.
    const auto linked = linked_store_file(stats);
    const fs::path target = linked.value_or(stats);
    fs::path source = pending;
    if (linked) {
        auto staged = stage_beside(pending, *linked);
        if (!staged) return fail(staged.error());
        source = std::move(staged).value();
    }
    const auto drop_staged = [&] {
        if (source != pending) files::remove_quietly(source);
    };
    std::optional<fs::path> kept;
    if (files::present(target)) {
        auto aside = files::stamped_free_name(target, ".replaced-");
        // The previous database and its log travel as one: with the log copied into the
        // file, one rename moves the store whole, and a stop before or after it starts with
        // the previous database or the import. A file SQLite cannot fold the log into still
        // moves, its log first.
        if (auto err = fold_log_into_file(target))
            log::error("[Mavelin v9] Import: the log of {} could not be copied into it ({}); moving both",
                       files::text(target), *err);
        if (auto err = files::move_with_sides(target, aside)) {
            drop_staged();
            return fail("could not set aside " + files::text(target) + ": " + *err);
        }
        log::info("[Mavelin v9] Import: previous database kept as {}", files::text(aside));
        kept = aside;
    } else {
        reunite_orphaned_log(folder, "stats.db", true);
    }
    // A file staged by an earlier version may carry the umask's mode; the log takes the file's.
    (void)::chmod(source.c_str(), kPrivateFileMode);
    if (auto err = files::rename_replacing(source, target)) {
        if (kept) (void)files::move_with_sides(*kept, target);
        drop_staged();
        return fail("could not move the import into place (previous database restored): " + *err);
    }
    // Staged beside a linked file, the pending import stays until this one is in place, so a
    // stop on the way leaves it for the next start.
    if (source != pending) files::remove_quietly(pending);
    log::info("[Mavelin v9] Import applied: {}", files::text(target));
    if (kept_previous) *kept_previous = kept;
    return true;
}

std::string undo_placed_database(const fs::path& folder, const PlacedDatabase& placed, std::string_view error) {
    // An import over a link went into the file it names, and goes aside there.
    const auto db = linked_store_file(folder / placed.name).value_or(folder / placed.name);
    const auto aside = files::stamped_free_name(db, ".unusable-");
    // Whole sentences, so that the window can put each into the user's language.
    const bool imported = placed.how == PlacedDatabase::How::imported;
    std::string line;
    if (auto err = files::move_with_sides(db, aside)) {
        line = imported ? fmt::format("Die importierte {} ließ sich nicht öffnen ({}) und nicht beiseitelegen: {}",
                                      placed.name, error, *err)
                        : fmt::format("Die wiederhergestellte {} ließ sich nicht öffnen ({}) und nicht beiseitelegen: {}",
                                      placed.name, error, *err);
    } else {
        std::string next;
        if (!placed.previous)
            next = "Begonnen wird mit einer neuen.";
        else if (auto back = files::move_with_sides(*placed.previous, db))
            next = fmt::format("Die vorherige Datenbank bleibt unter {} ({}).", files::text(*placed.previous), *back);
        else
            next = "Die vorherige Datenbank ist zurück.";
        line = imported ? fmt::format("Die importierte {} ließ sich nicht öffnen ({}) und liegt jetzt unter {}. {}",
                                      placed.name, error, files::text(aside), next)
                        : fmt::format("Die wiederhergestellte {} ließ sich nicht öffnen ({}) und liegt jetzt unter {}. {}",
                                      placed.name, error, files::text(aside), next);
    }
    log::error("[Mavelin v9] {}", line);
    return line;
}

namespace {

// The copy is no one else's: read as a file that nothing changes, with no side files. Opened
// here, before the copy may be renamed, and checked on a thread of its own, which gives way
// to every other (a large store's check is most of a second of one core, while the opening
// beside it is what the first answer waits for); `waited_for`: not so, for a caller that
// waits for it at once.
std::future<Result<void>> check_reads_whole(const fs::path& file, bool waited_for = false) {
    std::optional<sqlite::Connection> conn;
    try {
        conn = sqlite::Connection::open(file.string(), {.read_only = true, .immutable = true});
    } catch (const sqlite::Error& e) {
        std::promise<Result<void>> now;
        now.set_value(fail(std::string("check: ") + e.what()));
        return now.get_future();
    }
    auto check = [](sqlite::Connection c) -> Result<void> { return quick_check(c); };
    try {
        if (waited_for) return std::async(std::launch::async, check, std::move(*conn));
        return std::async(
            std::launch::async,
            [check](sqlite::Connection c) {
                platform::lower_thread_priority();
                return check(std::move(c));
            },
            std::move(*conn));
    } catch (const std::system_error&) {
        std::promise<Result<void>> now;
        now.set_value(check(std::move(*conn)));
        return now.get_future();
    }
}

// What a file was when its pages were held: a write to it changes its time, and a
// replacement its inode.
struct FileStamp {
    FileIdentity id;
    std::uint64_t size = 0;
    std::uint64_t mtime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

FileStamp stamp_of(const struct stat& st) noexcept {
    return FileStamp{identity_of(st), static_cast<std::uint64_t>(st.st_size),
                     static_cast<std::uint64_t>(mtime_ns_of(st))};
}

std::optional<FileStamp> stamp_of(const fs::path& file) noexcept {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    return stamp_of(st);
}

// The mark of a backup whose copy may not be on the disk yet while the store already
// changes: the backup's name, and the stamp of the store's file, which nothing has written
// since (the store's changes are all in its log).
struct BackupMark {
    std::string target;
    FileStamp stamp;
};

std::string mark_text(const BackupMark& m) {
    return fmt::format("target {}\ndev {}\nino {}\nsize {}\nmtime_ns {}\n", m.target, m.stamp.id.device, m.stamp.id.inode,
                       m.stamp.size, m.stamp.mtime_ns);
}

std::optional<BackupMark> parse_mark(std::string_view text) {
    BackupMark m;
    unsigned seen = 0;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const auto line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        const auto space = line.find(' ');
        if (space == std::string_view::npos) return std::nullopt;
        const auto key = line.substr(0, space), value = line.substr(space + 1);
        if (key == "target") {
            m.target = std::string(value);
            seen |= 1u;
            continue;
        }
        std::uint64_t n = 0;
        const auto [rest, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        if (ec != std::errc() || rest != value.data() + value.size()) return std::nullopt;
        if (key == "dev") m.stamp.id.device = n, seen |= 2u;
        else if (key == "ino") m.stamp.id.inode = n, seen |= 4u;
        else if (key == "size") m.stamp.size = n, seen |= 8u;
        else if (key == "mtime_ns") m.stamp.mtime_ns = n, seen |= 16u;
    }
    // Only a backup of the store beside it, under its own kind of name.
    if (seen != 31u || !m.target.starts_with("stats.db.backup-v") || m.target.ends_with(".tmp") ||
        m.target.find('/') != std::string::npos)
        return std::nullopt;
    return m;
}

// The size of the store's log; a missing one is empty.
std::uintmax_t log_size(const fs::path& db) noexcept {
    std::error_code ec;
    const auto n = fs::file_size(files::with_suffix(db, "-wal"), ec);
    return ec ? 0 : n;
}

// What the opening of this version may write beside a store's own size (its migrations
// and summaries going through the log) before its log is copied back.
constexpr std::uintmax_t kOpeningRoom = std::uintmax_t{16} << 20;

std::optional<std::string> no_room_for_copy(const fs::path& db) { return no_room_for_copies({&db, 1}, db.parent_path()); }

}  // namespace

std::optional<std::string> no_room_for_copies(std::span<const fs::path> dbs, const fs::path& folder) {
    std::uintmax_t stores = 0;
    std::vector<std::string> names;
    for (const auto& db : dbs) {
        std::error_code ec;
        const auto file = fs::file_size(db, ec);
        if (ec) return std::nullopt;
        stores += file + log_size(db);
        names.push_back(files::text(db));
    }
    std::error_code ec;
    const auto space = fs::space(folder, ec);
    if (ec) return std::nullopt;
    const auto needed = 2 * stores + kOpeningRoom;
    if (space.available >= needed) return std::nullopt;
    return fmt::format("no room for a copy of {} beside what its opening writes ({} bytes free, {} needed)",
                       fmt::join(names, ", "), space.available, needed);
}

namespace {

// A read of the store's file begun while its log is empty, and kept open: SQLite's
// checkpoint copies nothing into the file while a reader of the file alone (the first read
// lock) is there, so the file stays byte for byte what it is now, however much the opening
// commits to the log and whichever connection or process would checkpoint it (the last
// one's closing included). Only for a store in WAL mode; a log with frames is copied into
// the file first. Nothing when a step fails: the caller copies as before.
std::optional<sqlite::Connection> hold_file_as_it_is(const fs::path& db) noexcept {
    try {
        auto conn = sqlite::Connection::open(db.string(), {.create = false, .pragmas = false});
        conn.exec("PRAGMA busy_timeout = 0");
        if (conn.query_text("PRAGMA journal_mode").value_or("") != "wal") return std::nullopt;
        if (log_size(db) > 0 && !conn.checkpoint(sqlite::CheckpointMode::truncate)) return std::nullopt;
        conn.exec("BEGIN");
        (void)conn.query_int("SELECT COUNT(*) FROM sqlite_master");
        // Empty after the read began: it was empty when it began (a log is not emptied under
        // a reader of its frames), so the read is of the file alone.
        if (log_size(db) > 0) return std::nullopt;
        return conn;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

struct PendingBackup::State {
    std::mutex mutex;
    std::optional<StagedDatabaseCopy> staged;
    fs::path source;                  // the store copied, named when the copy is not kept
    std::future<Result<void>> whole;  // the copy's check, when one runs
    std::optional<fs::path> named;    // the copy on the disk under its name, not yet reported
    std::optional<std::string> failed;  // why it could not be put there

    // A copy still to take from the held file: the read that holds it (its handle of the
    // file is the copy's source, so that the copy is of it whatever takes its name
    // meanwhile: a store that the opening sets aside), the backup's name, the mark that
    // stands for the copy until it is on the disk, and the file's stamp.
    std::optional<sqlite::Connection> held;
    fs::path target, mark;
    FileStamp stamp;
    std::mutex mark_mutex;
    std::optional<bool> marked;  // whether the mark went to the disk, once tried

    // The mark on the disk, its name too; true when it is there (or was, until the copy
    // was). Never throws.
    bool write_mark() noexcept {
        std::lock_guard lock(mark_mutex);
        if (!marked) {
            try {
                const auto text = mark_text({target.filename().string(), stamp});
                marked = !write_file_atomically(mark, text) && !files::sync_file(mark.parent_path());
            } catch (const std::exception&) {
                marked = false;
            }
            if (!*marked) files::remove_quietly(mark);
        }
        return *marked;
    }

    // The file's bytes as they stand, without its log and not through SQLite (which would
    // take the log in), staged under the temporary name of `to` by `copy` and checked;
    // `waited_for` as check_reads_whole has it.
    template <class Copy>
    void stage_raw_copy(const fs::path& to, Copy&& copy, bool waited_for) {
        StagedDatabaseCopy taken{.staging = files::with_suffix(to, ".tmp"), .target = to, .needs_sync = true};
        files::remove_quietly(taken.staging);
        if (auto err = copy(taken.staging)) {
            files::remove_quietly(taken.staging);
            failed = *err;
            return;
        }
        whole = check_reads_whole(taken.staging, waited_for);
        staged = std::move(taken);
    }

    // With the mutex held.
    void copy_held_file() noexcept {
        const bool mark_stands = write_mark();
        stage_raw_copy(
            target,
            [&](const fs::path& to) { return files::copy_held_bytes(*held, to); },
            false);
        make_staged_durable();
        // The file may take the log's pages from now on.
        held.reset();
        if (mark_stands) files::remove_quietly(mark);
    }

    // With the mutex held.
    void make_staged_durable() noexcept {
        if (!staged) return;
        const StagedDatabaseCopy taken = std::move(*staged);
        staged.reset();
        if (auto r = complete_database_copy(taken); !r) {
            failed = r.error();
            return;
        }
        // The name too must be on the disk before the store changes: a stop right after the
        // opening's first commit would otherwise find neither the backup nor the store as
        // it was.
        if (auto err = files::sync_file(taken.target.parent_path())) {
            files::remove_quietly(taken.target);
            failed = *err;
            return;
        }
        named = taken.target;
    }

    // With the mutex held.
    void make_durable_locked() noexcept {
        if (held) copy_held_file();
        else make_staged_durable();
    }

    void make_durable() noexcept {
        std::lock_guard lock(mutex);
        make_durable_locked();
    }

    void ready_for_changes() noexcept {
        // With the mark on the disk the held file stands for the backup until the copy is
        // there: a stop before that leaves the copy to the next start.
        if (!target.empty() && write_mark()) return;
        make_durable();
    }

    void complete() noexcept {
        std::future<Result<void>> check;
        std::optional<fs::path> kept;
        std::optional<std::string> error;
        {
            std::lock_guard lock(mutex);
            make_durable_locked();
            check = std::move(whole);
            kept.swap(named);
            error.swap(failed);
        }
        if (!kept && !error) return;
        try {
            if (error) {
                log::error("[Mavelin v9] Pre-migration backup FAILED (continuing): {}", *error);
                return;
            }
            if (check.valid())
                if (auto r = check.get(); !r) {
                    files::remove_quietly(*kept);
                    log::error("[Mavelin v9] Pre-migration backup not taken: {} does not read whole ({})",
                               files::text(source), r.error());
                    return;
                }
            log::info("[Mavelin v9] Pre-migration backup written: {}", files::text(*kept));
        } catch (...) {
            // Logging failed; the copy itself has its outcome.
        }
    }
    ~State() { complete(); }
};

PendingBackup::PendingBackup(StagedDatabaseCopy staged, fs::path source, std::future<Result<void>> whole)
    : state_(std::make_shared<State>()) {
    state_->staged = std::move(staged);
    state_->source = std::move(source);
    state_->whole = std::move(whole);
}

PendingBackup::PendingBackup(sqlite::Connection held, fs::path source, fs::path target)
    : state_(std::make_shared<State>()) {
    auto& s = *state_;
    // Held, the file takes no write, so its stamp by name is the held file's unless another
    // took the name in between.
    if (auto stamp = stamp_of(source)) s.stamp = *stamp;
    s.held = std::move(held);
    s.mark = source.parent_path() / kBackupMarkFile;
    s.source = std::move(source);
    s.target = std::move(target);
}

void PendingBackup::make_durable() const noexcept {
    if (state_) state_->make_durable();
}

void PendingBackup::ready_for_changes() const noexcept {
    if (state_) state_->ready_for_changes();
}

void PendingBackup::make_durable_in_background() const noexcept {
    if (!state_) return;
    try {
        std::thread([state = state_] { state->make_durable(); }).detach();
    } catch (const std::system_error&) {
        // The opening's own call does it.
    }
}

void PendingBackup::complete() const noexcept {
    if (state_) state_->complete();
}

void PendingBackup::complete_in_background() const noexcept {
    if (!state_) return;
    try {
        std::thread([state = state_] { state->complete(); }).detach();
    } catch (const std::system_error&) {
        complete();
    }
}

void take_interrupted_backup(const fs::path& folder) noexcept {
    const auto mark_file = folder / kBackupMarkFile;
    if (!files::present(mark_file)) return;
    try {
        const auto stats = folder / "stats.db";
        const auto text = files::read_bytes(mark_file);
        const auto mark = text ? parse_mark(text.value()) : std::nullopt;
        if (!mark) {
            log::error("[Mavelin v9] Pre-migration backup not taken: {} does not name one", files::text(mark_file));
        } else if (const auto target = folder / mark->target; files::present(target)) {
            // Only the mark's removal was cut short.
        } else if (stamp_of(stats) != mark->stamp) {
            log::error("[Mavelin v9] Pre-migration backup not taken: {} was written to after its opening began",
                       files::text(stats));
        } else if (auto no_room = no_room_for_copy(stats)) {
            log::error("[Mavelin v9] Pre-migration backup not taken: {}", *no_room);
        } else {
            // Nothing has written the file since the mark: it is the store as it was, and
            // what the opening changed is in the log beside it, which the copy leaves out.
            PendingBackup::State state;
            state.source = stats;
            state.stage_raw_copy(target, [&](const fs::path& to) { return files::copy_bytes(stats, to); }, true);
            state.complete();
        }
    } catch (const std::exception&) {
    }
    files::remove_quietly(mark_file);
}

PendingBackup pre_migration_backup(const fs::path& folder, std::string_view version) {
    auto stats = folder / "stats.db";
    auto target = folder / ("stats.db.backup-v" + std::string(version));
    if (!files::present(stats) || files::present(target)) return {};
    // What the opening leaves as it is (another program's file, a link to nothing) it does
    // not migrate either.
    if (stats::stats_db_refusal(folder)) return {};
    // A store this version's opening leaves as it is needs no copy; on a large one the copy
    // is seconds of the start.
    if (!stats::opening_would_migrate(folder)) return {};
    // A copy of a damaged store's pages would keep the damage under the name of a good
    // backup, and the opening sets such a store aside anyway. What is no database at all is
    // known here; the check of every page (on a large store most of a second, and more on
    // a busy machine) reads the copy instead, its very pages, beside the opening, and the
    // copy is kept only once it has read whole.
    Result<void> readable = [&]() -> Result<void> {
        try {
            auto conn = sqlite::Connection::open(stats.string(), {.read_only = true, .create = false, .pragmas = false});
            (void)conn.query_int("SELECT COUNT(*) FROM sqlite_master");
            return {};
        } catch (const sqlite::Error& e) {
            return fail(std::string("check: ") + e.what());
        }
    }();
    if (!readable) {
        log::error("[Mavelin v9] Pre-migration backup not taken: {} does not read whole ({})", files::text(stats),
                   readable.error());
        return {};
    }
    if (auto err = no_room_for_copy(stats)) {
        log::error("[Mavelin v9] Pre-migration backup FAILED (continuing): {}", *err);
        return {};
    }
    // In WAL mode the file itself can be kept as it is while the opening writes to the log,
    // so that the copy and its flush run beside the opening instead of before it.
    if (auto held = hold_file_as_it_is(stats)) return PendingBackup(std::move(*held), stats, target);
    auto staged = stage_database_copy(stats, target, CopyKind::as_is);
    if (!staged) {
        log::error("[Mavelin v9] Pre-migration backup FAILED (continuing): {}", staged.error());
        return {};
    }
    auto whole = check_reads_whole(staged.value().staging);
    return PendingBackup(std::move(staged).value(), stats, std::move(whole));
}

namespace {

std::string stats_snapshot_not_restored(std::string_view error) {
    log::error("[Mavelin v9] Backup snapshot not restored: {}", error);
    return fmt::format("Die Statistik aus der Android-Sicherung wurde nicht wiederhergestellt ({}).", error);
}

std::string settings_snapshot_not_restored(std::string_view error) {
    return fmt::format("Die Einstellungen aus der Android-Sicherung wurden nicht wiederhergestellt ({}).", error);
}

// As at the preparation: a folder chosen by hand or by the environment is not the one whose
// backup brought the snapshots.
bool snapshots_belong_to(const PreparedDatabases& prepared) {
    return prepared.source != "env" && prepared.source != "override";
}

// Why a stats.db is no store at all: a file of no bytes (a crash or a full disk while it was
// first written), which SQLite would take for a new, empty store.
constexpr std::string_view kNoBytes = "the file has no bytes";

// Not a link: what it points to is not the folder's to set aside.
bool holds_no_bytes(const fs::path& db) noexcept {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(db, ec))) return false;
    return fs::file_size(db, ec) == 0 && !ec;
}

}  // namespace

std::optional<PlacedDatabase> restore_snapshot_over_damaged_settings(const PreparedDatabases& prepared,
                                                                     std::vector<std::string>& notices) {
    if (!snapshots_belong_to(prepared) || !files::is_regular(prepared.folder / kSettingsSnapshot)) return std::nullopt;
    auto r = restore_settings_snapshot_file(prepared.folder);
    if (r && r.value()) return PlacedDatabase{std::string(kSettingsFile), PlacedDatabase::How::restored, std::nullopt};
    if (!r) notices.push_back(settings_snapshot_not_restored(r.error()));
    return std::nullopt;
}

std::optional<PlacedDatabase> restore_snapshot_over_damaged_stats(const PreparedDatabases& prepared,
                                                                  std::vector<std::string>& notices) {
    const auto& folder = prepared.folder;
    if (!snapshots_belong_to(prepared)) return std::nullopt;
    if (!files::is_regular(folder / kStatsSnapshot)) return std::nullopt;
    const bool feeds_owed = feed_restart_owed(folder);
    const bool owed_now = owe_feed_restart(folder);
    auto r = restore_stats_snapshot(folder);
    if (r && r.value()) return PlacedDatabase{"stats.db", PlacedDatabase::How::restored, std::nullopt};
    if (!r) notices.push_back(stats_snapshot_not_restored(r.error()));
    if (owed_now && !feeds_owed) feed_restart_done(folder);
    return std::nullopt;
}

PreparedDatabases prepare_databases(const fs::path& default_folder, const std::optional<fs::path>& override_dir,
                                    const std::vector<fs::path>& earlier_roots, std::string_view version) {
    return prepare_databases(resolve_db_dir(default_folder, override_dir), earlier_roots, version);
}

PreparedDatabases prepare_databases(const ResolvedDbDir& resolved, const std::vector<fs::path>& earlier_roots,
                                    std::string_view version) {
    PreparedDatabases out;
    out.folder = resolved.folder;
    out.source = resolved.source;
    const auto& folder = out.folder;
    // Plays would go into this folder's statistics unseen, while the user's are on a disk
    // that is not there yet.
    if (resolved.redirect_missed)
        out.notices.push_back(fmt::format("Der gewählte Datenordner {} ist nicht erreichbar; verwendet wird {}.",
                                          *resolved.redirect_missed, files::text(folder)));

    remove_seeding_leftovers(folder);
    remove_stale_temporaries(folder);
    // A log without its file goes before any opening can delete it.
    keep_orphaned_logs(folder);
    // Before anything opens the store: its file is still the store as it was only as long
    // as no checkpoint has copied the log into it.
    take_interrupted_backup(folder);
    // Before anything reads the stores through their logs: the pre-migration backup and the
    // import's set-aside would otherwise carry another database's log along.
    (void)set_aside_stray_logs(folder);

    // Owed by an earlier start, the renewal stays owed whatever this one places.
    const bool feeds_owed = feed_restart_owed(folder);
    bool owed_now = false;
    std::optional<fs::path> kept;
    if (files::is_regular(folder / kPendingImport)) owed_now = owe_feed_restart(folder);
    if (auto r = apply_pending_import(folder, &kept); r) {
        out.imported = r.value();
        if (out.imported) out.placed.push_back({"stats.db", PlacedDatabase::How::imported, kept});
    } else {
        log::error("[Mavelin v9] Pending import not applied: {}", r.error());
        // The user was told at the import that the restart would apply it; without a word
        // now the old statistics would pass for the restored ones.
        out.notices.push_back(fmt::format(
            "Der Datenbank-Import wurde nicht angewendet ({}). Er bleibt vorgemerkt und wird beim nächsten Start "
            "erneut versucht.",
            r.error()));
    }

    if (out.source == "own") {
        bool restored = false;
        // A store of no bytes beside the snapshot is the missing store it is; the empty
        // store of a start that owes the snapshot a retry is the retry's to replace.
        std::optional<fs::path> emptied;
        if (holds_no_bytes(folder / "stats.db") && files::is_regular(folder / kStatsSnapshot) &&
            !files::present(folder / kRestoreRetryMark))
            emptied = set_aside_damaged(folder, "stats.db", kNoBytes);
        std::optional<fs::path> settings_emptied;
        if (holds_no_bytes(folder / kSettingsFile) && files::is_regular(folder / kSettingsSnapshot))
            settings_emptied = set_aside_damaged(folder, kSettingsFile, kNoBytes);
        const bool settings_missing = !files::present(folder / kSettingsFile);
        const auto notices_before = out.notices.size();
        if ((!files::present(folder / "stats.db") || files::present(folder / kRestoreRetryMark)) &&
            files::is_regular(folder / kStatsSnapshot))
            owed_now = owe_feed_restart(folder) || owed_now;
        // The user who brought a backup along expects it back; a start that goes on without
        // it must say so, not greet them with new, empty stores.
        std::optional<std::string> settings_failure;
        if (auto r = restore_backup_snapshot(folder, &settings_failure); r) {
            restored = r.value();
        } else {
            out.notices.push_back(stats_snapshot_not_restored(r.error()));
        }
        if (emptied)
            out.notices.insert(out.notices.begin() + static_cast<std::ptrdiff_t>(notices_before),
                               damaged_set_aside_line("stats.db", kNoBytes, *emptied, restored));
        const bool settings_restored = settings_missing && files::present(folder / kSettingsFile);
        if (settings_emptied)
            out.notices.push_back(damaged_set_aside_line(kSettingsFile, kNoBytes, *settings_emptied, settings_restored));
        if (settings_failure) out.notices.push_back(settings_snapshot_not_restored(*settings_failure));
        if (settings_restored)
            out.placed.push_back({std::string(kSettingsFile), PlacedDatabase::How::restored, std::nullopt});
        if (restored) out.placed.push_back({"stats.db", PlacedDatabase::How::restored, std::nullopt});

        if (restored) {
            out.source = "restored";
        } else {
            // The retry moves the unused first-start databases aside instead of deleting
            // them, so a seeding that fails (or finds nothing) puts them back.
            bool set_aside = false;
            switch (decide_retry(folder)) {
                case RetryDecision::NotApplicable:
                case RetryDecision::Unknown: break;
                case RetryDecision::InUse:
                    log::error("[Mavelin v9] Seeding retry skipped: the new database is in use");
                    files::remove_quietly(folder / kSeedFailedFile);
                    break;
                case RetryDecision::Empty:
                    log::info("[Mavelin v9] Retrying seeding: removing the empty first-start databases");
                    if (auto err = files::set_aside(folder / "stats.db")) {
                        log::error("[Mavelin v9] Seeding retry: could not remove the empty stats.db: {}", *err);
                    } else {
                        set_aside = true;
                        (void)files::set_aside(folder / "library.db");
                        (void)files::set_aside(folder / "settings.db");
                    }
                    break;
            }

            auto outcome = seed_from_previous_install(folder, earlier_roots);
            if (auto* seeded = std::get_if<SeedSeeded>(&outcome)) {
                files::remove_quietly(folder / kSeedFailedFile);
                out.seeded = seeded->app_id;
                out.source = "seeded";
            } else if (auto* failed = std::get_if<SeedFailed>(&outcome)) {
                std::string text = failed->app_id + ": " + failed->message;
                log::error("[Mavelin v9] Seeding failed, next start tries again: {}", text);
                (void)files::write_bytes(folder / kSeedFailedFile, text + "\n");
                out.seed_failed = std::move(text);
            }
            if (set_aside) {
                for (auto name : kDatabases) {
                    if (out.seeded)
                        files::discard_set_aside(folder / name);
                    else
                        files::restore_set_aside(folder / name);
                }
            }
        }
    }

    const bool placed_stats =
        std::any_of(out.placed.begin(), out.placed.end(), [](const PlacedDatabase& p) { return p.name == "stats.db"; });
    if (owed_now && !feeds_owed && !placed_stats) feed_restart_done(folder);

    out.backup = pre_migration_backup(folder, version);
    out.existed = files::present(folder / "stats.db");
    return out;
}

Result<SettingsDatabase> open_settings_db(const fs::path& folder) {
    try {
        return SettingsDatabase::open(folder);
    } catch (const mavelin::Error& e) {
        return fail(std::string("Failed to create settings database: ") + e.what());
    }
}

DbOrigin make_db_origin(const PreparedDatabases& prepared, std::optional<std::uint32_t> track_count) {
    return DbOrigin{
        .source = prepared.source,
        .existed = prepared.existed,
        .db_path = files::text(prepared.folder / "stats.db"),
        .track_count = track_count.value_or(0),
        .seeded_from = prepared.seeded,
        .seed_failed = prepared.seed_failed,
        .imported = prepared.imported,
        .set_aside = prepared.notices,
    };
}

}  // namespace mavelin::settings
