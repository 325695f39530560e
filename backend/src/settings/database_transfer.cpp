#include "settings/database_transfer.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include "app_config/access_control.hpp"
#include "app_config/export_target.hpp"
#include "core/atomic_file.hpp"
#include "core/os_error.hpp"
#include "core/private_files.hpp"
#include "core/random_token.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "platform/path_policy.hpp"
#include "settings/backup_snapshot.hpp"
#include "settings/db_dir.hpp"
#include "settings/db_files.hpp"
#include "stats/stats_database.hpp"

namespace mavelin::settings {

namespace fs = std::filesystem;

namespace {

constexpr std::array<char, 16> kSqliteHeader{'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                             'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};

std::string errc_text(const std::error_code& ec) { return os_error_text(ec.value()); }

constexpr std::string_view kPartSuffix = ".export-part";

// Held (flock) by the export that writes it until its rename, so that another export's
// clean-up leaves it alone. A file system without locks has no clean-up that could take it.
void hold(int fd) {
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
}

// Part files of backups into `folder` that an export left when it never finished (the
// program ended, the machine went off): backup names carry the date, so no later export
// writes that name again and replaces it. Only what no export holds, and only what is a
// database's start or nothing yet.
void remove_stale_parts(const fs::path& folder) {
    remove_unheld_files(
        folder, [](std::string_view name) { return name.size() > kPartSuffix.size() && name.ends_with(kPartSuffix); },
        [](int fd) {
            std::array<char, kSqliteHeader.size()> head{};
            ssize_t n;
            while ((n = ::pread(fd, head.data(), head.size(), 0)) < 0 && errno == EINTR) {
            }
            return n == 0 || (n == static_cast<ssize_t>(head.size()) && head == kSqliteHeader);
        });
}

// Brings `from` to a temporary name beside `to`, flushes it and renames it over `to`, so an
// earlier file at `to` stays until the new one is whole. `from` is a temporary file the
// caller removes afterwards: on the same file system it is moved rather than copied, which
// spares writing the whole database a second time while the lock is held.
// A link at `to` stands for the file it names (as the target checks take it): that file is
// replaced and the link stays, instead of the link giving way to a file of its own.
std::optional<std::string> copy_replacing(const fs::path& from, const fs::path& target) {
    const fs::path to = app_config::resolved_path(target);
    const auto part = name_beside(to, kPartSuffix);
    remove_stale_parts(to.parent_path());
    std::error_code ec;
    int fd = -1;
    if (::rename(from.c_str(), part.c_str()) == 0) {
        fd = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            const int err = errno;
            files::remove_quietly(part);
            return os_error_text(err);
        }
        hold(fd);
    } else {
        // Onto another disk. Copied by hand: the library's copy calls a full disk an
        // input/output error, and the system's own reason is what the user needs to hear.
        const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0) return os_error_text(errno);
        fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFileMode);
        if (fd < 0) {
            const int err = errno;
            ::close(in);
            return os_error_text(err);
        }
        hold(fd);
        auto err = files::copy_bytes(in, fd);
        ::close(in);
        if (err) {
            files::remove_quietly(part);
            ::close(fd);
            return *err;
        }
    }
    if (::fsync(fd) != 0) ec = std::error_code(errno, std::generic_category());
    // A backup exported again keeps who may read it: one the user kept to themselves
    // must not come back readable by everyone. Where the file system keeps no modes
    // (a FAT stick) a refusal is no reason to keep the backup from the user.
    struct stat earlier {};
    if (!ec && ::stat(to.c_str(), &earlier) == 0 && S_ISREG(earlier.st_mode)) {
        keep_owner_of_replaced(fd, earlier);
        (void)::fchmod(fd, earlier.st_mode & 07777);
    }
    // Renamed while still held, so that no other export's clean-up takes it on the way.
    if (!ec) {
        try {
            platform::rename_replace(part, to);
            ::close(fd);
            return std::nullopt;
        } catch (const fs::filesystem_error& e) {
            ec = e.code();
        } catch (const std::exception& e) {
            files::remove_quietly(part);
            ::close(fd);
            return std::string(e.what());
        }
    }
    files::remove_quietly(part);
    ::close(fd);
    return errc_text(ec);
}

// The first 16 bytes are SQLite's header. Opens and closes the file itself.
Result<void> check_header(const fs::path& source) {
    int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("Quelle konnte nicht geöffnet werden: " + os_error_text(errno));
    std::array<char, 16> head{};
    std::size_t got = 0;
    int err = 0;
    while (got < head.size()) {
        ssize_t n = ::read(fd, head.data() + got, head.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = errno;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got < head.size())
        return fail("Quelle ist leer oder beschädigt: " + (err ? os_error_text(err) : std::string("unexpected end of file")));
    if (head != kSqliteHeader) return fail("Datei ist keine SQLite-Datenbank.");
    return {};
}

// The staged candidate (our copy) rid of the triggers, views and indexes that the store
// does not make itself, then sound by the quick check, and a statistics database by its
// table, as the next start requires.
Result<void> check_candidate(const fs::path& candidate, const fs::path& source) {
    std::string detail;
    try {
        auto conn = sqlite::Connection::open(candidate.string(), {.create = false, .pragmas = false});
        if (auto dropped = drop_foreign_objects(conn, "stats.db", "Import of " + files::text(source)); !dropped)
            return fail("Backup ist beschädigt (quick_check: " + dropped.error() + ")");
        detail = quick_check_line(conn);
        if (detail == "ok") {
            if (!table_exists(conn, "track_stats"))
                return fail("Datei ist keine Statistik-Datenbank (Tabelle track_stats fehlt).");
            // Staged, such a file would stop every later start.
            if (auto fits = opening_columns_present(conn, "stats.db"); !fits)
                return fail("Datei ist keine Statistik-Datenbank (es fehlen Spalten: " + fits.error() + ").");
            return {};
        }
    } catch (const sqlite::Error& e) {
        detail = e.what();
    }
    return fail("Backup ist beschädigt (quick_check: " + detail + ")");
}

// What the stores of a first start take with their logs is under 3 MiB; a folder that
// cannot hold a few times that is full for them.
constexpr off_t kRoomForNewStores = off_t{8} << 20;

// The system's reason when no file can be made in `folder` (a read-only medium or share,
// another user's folder) or the stores of a first start find no room there (a full disk
// still takes an empty file), nullopt when they can.
std::optional<std::string> refuses_new_files(const fs::path& folder) {
    const auto probe = folder / (".mavelin-write-check-" + random_alnum(12));
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFileMode);
    if (fd < 0) return os_error_text(errno);
    // Reserved, not written: the blocks are the file system's to give, and the probe's
    // removal gives them back.
    const int room = ::posix_fallocate(fd, 0, kRoomForNewStores);
    ::close(fd);
    ::unlink(probe.c_str());
    if (room != 0 && room != EOPNOTSUPP && room != ENOSYS) return os_error_text(room);
    return std::nullopt;
}

}  // namespace

Result<void> export_database(stats::StatsDatabase& db, const fs::path& folder, std::string_view target_text) {
    // Copying over a file the program has open would corrupt it.
    if (auto ok = check_write_target(target_text, folder); !ok) return ok;
    if (auto ok = check_regular_target(target_text); !ok) return ok;
    const fs::path target{std::string(target_text)};
    if (auto parent = target.parent_path(); !parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) return fail("Zielordner konnte nicht erstellt werden: " + errc_text(ec));
    }
    const auto tmp = folder / kExportTemporary;
    // With the journal SQLite keeps beside a copy it writes: what a failed copy wrote is of no
    // use, and on a full disk it would keep the store from writing until the next start.
    const auto remove_tmp = [&] {
        files::remove_quietly(tmp);
        files::remove_quietly(files::with_suffix(tmp, "-journal"));
    };
    // One export at a time: each goes through the one temporary name, which the lock of the
    // statistics no longer keeps for it while it is copied.
    static std::mutex exporting;
    std::lock_guard one_at_a_time(exporting);
    try {
        auto copied = db.locked(
            [&](sqlite::Connection& c) -> Result<void> {
                remove_tmp();
                try {
                    (void)c.checkpoint(sqlite::CheckpointMode::truncate);
                } catch (const sqlite::Error& e) {
                    return fail(std::string("WAL-Checkpoint fehlgeschlagen: ") + e.what());
                }
                try {
                    auto st = c.prepare("VACUUM INTO ?1");
                    // The folder's own bytes: SQLite opens what it is given, and a name made
                    // readable would be another file in a folder that does not exist.
                    st.bind(1, tmp.string());
                    st.run();
                } catch (const sqlite::Error& e) {
                    remove_tmp();
                    return fail(std::string("VACUUM INTO fehlgeschlagen: ") + e.what());
                }
                return {};
            },
            "DB-Lock vergiftet");
        if (!copied) return copied;
    } catch (const sqlite::PoisonedError& e) {
        return fail(e.what());
    }
    // The temporary copy is whole and no one else's: it goes to the target without the
    // lock, so plays go on being recorded, at their own times, while a stick or a share
    // takes the copy slowly, or a share that stopped answering holds it.
    auto err = copy_replacing(tmp, target);
    remove_tmp();
    if (err) return fail("Export fehlgeschlagen: " + *err);
    return {};
}

Result<void> import_database(std::string_view source_text, const fs::path& folder) {
    // A phone's document provider ("content://") names nothing on this system.
    const fs::path source{std::string(source_text)};
    if (!files::is_regular(source)) return fail("Quelle ist keine Datei: " + std::string(source_text));
    return validate_and_stage_import(source, folder);
}

Result<void> validate_and_stage_import(const fs::path& source, const fs::path& folder) {
    if (auto ok = check_header(source); !ok) return ok;
    // One import at a time: each stages under the one candidate name, and a second one
    // beside it would check, stage or remove the first one's file as its own.
    static std::mutex staging;
    std::lock_guard lock(staging);
    const auto candidate = folder / kImportCandidate;
    // A leftover of an interrupted import is no one's file.
    files::remove_quietly(candidate);
    if (auto copied = backup_database_file(source, candidate); !copied)
        return fail("Kopieren fehlgeschlagen: " + copied.error());
    if (auto ok = check_candidate(candidate, source); !ok) {
        files::remove_quietly(candidate);
        return ok;
    }
    // SQLite gives its new files the umask's mode, and the store and its log take the
    // staged file's at the next start.
    if (::chmod(candidate.c_str(), kPrivateFileMode) != 0) {
        const int err = errno;
        files::remove_quietly(candidate);
        return fail("Kopieren fehlgeschlagen: " + os_error_text(err));
    }
    if (auto err = files::rename_replacing(candidate, folder / kPendingImport)) {
        files::remove_quietly(candidate);
        return fail("Kopieren fehlgeschlagen: " + *err);
    }
    return {};
}

Result<void> create_new_database(std::string_view target_text, const std::optional<fs::path>& app_data,
                                 const std::optional<fs::path>& environment_folder) {
    // The next start would read the variable, not the redirect: the new folder would not be
    // used, and the program started without the variable would move to it unasked.
    if (environment_folder)
        return fail("Der Datenordner ist über MAVELIN_DATA_DIR festgelegt (" + files::text(*environment_folder) +
                    "); ein neuer Ordner würde beim Neustart nicht verwendet.");
    const fs::path target{std::string(target_text)};
    // A relative folder would be read against whatever working directory the next start has.
    if (target_text.empty() || !target.has_relative_path()) return fail("Ungültiger Zielpfad");
    const auto folder = target.parent_path();
    if (folder.empty()) return fail("Zielordner ist leer");
    if (!target.is_absolute()) return fail("Ungültiger Zielpfad");
    // The next start reads the redirect back as trimmed UTF-8 text: a folder whose name ends
    // in white space would be read as another one, not found, and the own folder used.
    if (const auto text = files::text(folder); text != folder.native() || trim_unicode(text) != text)
        return fail("Ungültiger Zielpfad");
    std::error_code ec;
    create_private_folders(folder, ec);
    if (ec) return fail("Zielordner konnte nicht erstellt werden: " + errc_text(ec));
    if (const auto existing = folder / "stats.db"; files::present(existing))
        return fail("Im gewählten Ordner existiert bereits eine 'stats.db'. Wähle einen anderen Ordner — oder nutze "
                    "'DB importieren', wenn du diese Datei verwenden möchtest. (Pfad: " +
                    files::text(existing) + ")");
    // The program restarts into the folder at once, and a store it cannot write there ends
    // that start.
    if (auto err = refuses_new_files(folder)) return fail("Zielordner ist nicht beschreibbar: " + *err);
    if (!app_data) return fail("App-Data-Dir nicht verfügbar: neither XDG_CONFIG_HOME nor HOME is set");
    create_private_folders(*app_data, ec);
    if (ec) return fail("App-Data-Dir nicht erstellbar: " + errc_text(ec));
    if (auto err = write_file_atomically(*app_data / kOverrideFile, files::text(folder)))
        return fail("Override-Datei konnte nicht geschrieben werden: " + *err);
    return {};
}

}  // namespace mavelin::settings
