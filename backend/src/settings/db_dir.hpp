#pragma once
// The database folder: choosing it, preparing its files at start-up before any store opens
// a connection, and the consistent copy of a database file that the preparation, the
// seeding and the database import share.
//
// Everything here runs on the set-up path, one step after another, and logs its own
// "[Mavelin v9]" lines; nothing but open_settings_db stops the start.
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "settings/settings_database.hpp"

namespace mavelin::settings {

// The program's version as written into the pre-migration backup's name.
inline constexpr std::string_view kProgramVersion = MAVELIN_VERSION;

// The redirect file in the application data folder naming the database folder to use.
inline constexpr std::string_view kOverrideFile = "db_path_override.txt";
// The statistics import staged for the next start, in the database folder.
inline constexpr std::string_view kPendingImport = "stats.db.import-pending";

// In the database folder while the feeds of a statistics store put there from a copy (an
// import, a snapshot) are still to start anew: set before the store takes its place and
// removed by set-up once the feeds are renewed, so that a start ended in between leaves
// the renewal to the next one.
inline constexpr std::string_view kFeedRestartMark = "stats.db.feed-restart";

// The environment variable that moves the database folder (and allows several instances).
inline constexpr const char* kDataDirVariable = "MAVELIN_DATA_DIR";

// The database folder chosen at start; managed state, never changed afterwards.
struct SharedDbDir {
    std::filesystem::path path;
};

// Where the statistics came from; managed state built once by set-up.
struct DbOrigin {
    std::string source;  // "env", "override", "own", "restored" or "seeded"
    bool existed = false;
    std::string db_path;
    std::uint32_t track_count = 0;
    std::optional<std::string> seeded_from;
    std::optional<std::string> seed_failed;
    bool imported = false;
    // A restored or imported file that failed to open at this start, a damaged store or log
    // set aside, and the preparation's notices, one line each for the user: where it was
    // moved, or what stays as it was, and why.
    std::vector<std::string> set_aside;
};
MAVELIN_RECORD(DbOrigin, source, existed, db_path, track_count, seeded_from, seed_failed, imported, set_aside)

struct ResolvedDbDir {
    std::filesystem::path folder;
    std::string source;  // "env", "override" or "own"
    // The folder the redirect file names when it is no directory (a disk not mounted yet),
    // and the own folder is used instead.
    std::optional<std::string> redirect_missed;
};

// A database file that this start put into place from outside the store's own writing.
struct PlacedDatabase {
    enum class How { imported, restored };
    std::string name;  // "stats.db" or "settings.db"
    How how = How::imported;
    std::optional<std::filesystem::path> previous;  // where the file it replaced was kept
};

// How backup_database_file copies. `compacted`: VACUUM INTO, which reads every row, so a
// source that is damaged or no database fails the copy. `as_is`: the file's pages
// unchanged under an exclusive lock, damage included, much faster on a large file; while
// another connection has the source open it copies `compacted` instead.
enum class CopyKind { compacted, as_is };

// A consistent copy of a database that may be in use, written to "<target>.tmp" and then
// renamed to `target`. Refuses an existing target. Leaves no temporary file on failure.
// The same as stage_database_copy followed by complete_database_copy.
Result<void> backup_database_file(const std::filesystem::path& source, const std::filesystem::path& target,
                                  CopyKind kind = CopyKind::compacted);

// backup_database_file in two steps, for a caller that may write to the source as soon as
// the copy's content is taken: stage_database_copy writes "<target>.tmp" (its content
// final, an `as_is` copy perhaps not on the disk yet), and complete_database_copy, on any
// thread and at any later time, waits for the disk and renames it to `target`. Each
// leaves no temporary file on failure.
struct StagedDatabaseCopy {
    std::filesystem::path staging, target;
    bool needs_sync = false;
};
Result<StagedDatabaseCopy> stage_database_copy(const std::filesystem::path& source,
                                               const std::filesystem::path& target, CopyKind kind);
Result<void> complete_database_copy(const StagedDatabaseCopy& staged);

// The mark, in the database folder, of a pre-migration backup not on the disk yet while
// the store may already have changed (see PendingBackup).
inline constexpr std::string_view kBackupMarkFile = "stats.db.backup-pending";

// The pre-migration backup between its copy and the line saying it is kept. Of a store in
// WAL mode the file itself is held as it is (a read begun while its log was empty, which no
// checkpoint copies past), the opening's changes going to the log meanwhile: the copy, its
// flush to the disk and its rename (make_durable) run beside the opening, and before the
// opening's first change (ready_for_changes) only a small mark goes to the disk, naming the
// backup and the file's stamp; the hold ends once the copy is on the disk. A stop before
// that leaves the mark, and the next start copies the file, still the store as it was,
// before anything opens it (take_interrupted_backup). Of any other store the copy is taken
// before the opening (its content final then) and is on the disk under its name before
// the opening's first change. The check of the copy's pages runs beside the opening; the
// line saying the backup is kept waits until the first answers are out (complete), and a
// copy that fails the check is removed then. Copies share one backup; the last one to go
// completes it if no one did. A stop before the rename loses only the backup: its
// temporary file goes at the next start, and the store is not touched.
class PendingBackup {
public:
    PendingBackup() = default;
    // With `whole`, the check of the copy's pages: a copy that fails it is removed, not
    // kept, and the line names `source`, the store copied.
    explicit PendingBackup(StagedDatabaseCopy staged, std::filesystem::path source = {},
                           std::future<Result<void>> whole = {});
    // The copy still to take from `source`, whose file `held` keeps as it is, to `target`.
    PendingBackup(sqlite::Connection held, std::filesystem::path source, std::filesystem::path target);

    // The copy on the disk under its name (and the held file let go); a call while another
    // one runs waits for it, a later one does nothing. Never throws.
    void make_durable() const noexcept;
    // The same on a thread of its own, so that the copy and its flush run beside the
    // opening.
    void make_durable_in_background() const noexcept;
    // What must be on the disk before the opening's first change: the mark of a held file
    // (make_durable, when it cannot be written), or the copy itself. Never throws.
    void ready_for_changes() const noexcept;
    // That and the last steps, here and now (a second call does nothing). Never throws.
    void complete() const noexcept;
    // The same on a thread of its own.
    void complete_in_background() const noexcept;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// At a start before anything opens stats.db: the backup that a stop cut short after its
// mark, copied from the store's file if nothing has written it since (its stamp the same),
// and the mark removed. Logs what it does. Never throws.
void take_interrupted_backup(const std::filesystem::path& folder) noexcept;

// Writes "stats.db.backup-v<version>" once per version, before migrations touch stats.db:
// the file as it is (CopyKind::as_is), so that a large store does not hold up the start.
// A store in WAL mode is held here and copied later; any other is copied here. The caller
// completes it (PendingBackup).
PendingBackup pre_migration_backup(const std::filesystem::path& folder, std::string_view version);

struct PreparedDatabases {
    std::filesystem::path folder;
    std::optional<std::string> seeded;       // earlier identifier seeded from at this start
    std::optional<std::string> seed_failed;  // failure text written to "seed_failed.txt"
    std::string source;
    bool imported = false;  // a pending statistics import was moved into place
    bool existed = false;   // stats.db present after preparation
    // What the user must hear of this start's preparation, one sentence each: a redirect to
    // a folder that is not there, an import that stayed pending.
    std::vector<std::string> notices;
    std::vector<PlacedDatabase> placed;
    PendingBackup backup;  // the pre-migration backup's last steps, if one was taken
};

// The value of MAVELIN_DATA_DIR, a relative one made absolute against the working
// directory; unset and empty both count as absent (an empty folder name would put the
// databases into the working directory).
std::optional<std::filesystem::path> data_dir_override();

// Chooses the folder: the override, else the folder named by "db_path_override.txt" in
// `default_folder`, else `default_folder`. Creates the override and the default folder
// when missing. Never throws. `announce`: print the "Using ..." line now (otherwise the
// caller does, through announce_db_dir).
ResolvedDbDir resolve_db_dir(const std::filesystem::path& default_folder,
                             const std::optional<std::filesystem::path>& override_dir, bool announce = true);
void announce_db_dir(const ResolvedDbDir& resolved);

// The whole start-up preparation: folder, seeding leftovers, pending import, snapshot
// restore, seeding retry and seeding (own folder only), pre-migration backup. Never throws.
PreparedDatabases prepare_databases(const std::filesystem::path& default_folder,
                                    const std::optional<std::filesystem::path>& override_dir,
                                    const std::vector<std::filesystem::path>& earlier_roots,
                                    std::string_view version = kProgramVersion);
// The same on a folder resolved beforehand (the program locks it first).
PreparedDatabases prepare_databases(const ResolvedDbDir& resolved,
                                    const std::vector<std::filesystem::path>& earlier_roots,
                                    std::string_view version = kProgramVersion);

// Moves "stats.db.import-pending" into place, keeping the previous stats.db as
// "stats.db.replaced-<stamp>" (its path into `kept` when given). True when applied, false
// when nothing was pending.
Result<bool> apply_pending_import(const std::filesystem::path& folder,
                                  std::optional<std::filesystem::path>* kept = nullptr);

// Whether the feeds of a store put into place are still to be renewed (kFeedRestartMark).
bool feed_restart_owed(const std::filesystem::path& folder) noexcept;
// Removes kFeedRestartMark; a failure leaves the renewal to run again at the next start.
void feed_restart_done(const std::filesystem::path& folder) noexcept;

// For a placed file that then failed to open: moves it (with its "-wal" and "-shm") to
// "<name>.unusable-<stamp>" and the file it replaced back, so that the store opens the
// previous file or starts a new one. Logs and returns the line saying so.
std::string undo_placed_database(const std::filesystem::path& folder, const PlacedDatabase& placed,
                                 std::string_view error);

// For a stats.db that its opening found damaged and set aside: the folder's statistics
// snapshot restored in its place, as the preparation restores it where stats.db is missing
// (not for a folder chosen by the environment or the redirect file), the feeds' renewal
// owed before it takes the name. The record of the file placed, or nullopt, with the notice
// of a snapshot that could not be restored appended to `notices`.
std::optional<PlacedDatabase> restore_snapshot_over_damaged_stats(const PreparedDatabases& prepared,
                                                                  std::vector<std::string>& notices);

// The same for a settings.db found damaged: the folder's settings snapshot in its place, as
// the preparation restores it where settings.db is missing.
std::optional<PlacedDatabase> restore_snapshot_over_damaged_settings(const PreparedDatabases& prepared,
                                                                     std::vector<std::string>& notices);

// Why the disk of `folder` has no room for copies of `dbs` (each with its log) that leave
// their openings room of their own: a full disk fails an opening, and the start with it,
// and every later one while the copy stays. Nullopt when there is room, or when the sizes
// cannot be read (the copy then tries).
std::optional<std::string> no_room_for_copies(std::span<const std::filesystem::path> dbs,
                                              const std::filesystem::path& folder);

// "VACUUM INTO" from `source` (opened read-only, 5 s busy timeout) to `destination`, which
// must not exist. The copy includes content still in the source's write-ahead log, and is
// private to its owner (kPrivateFileMode). A failure may leave `destination` behind, never
// SQLite's journal of it.
Result<void> vacuum_into_copy(const std::filesystem::path& source, const std::filesystem::path& destination);

// Which step of vacuum_into_copy failed, for callers that word the two differently.
enum class CopyStep { open_source, copy };
Result<void> vacuum_into_copy(const std::filesystem::path& source, const std::filesystem::path& destination,
                              CopyStep& failed_step);

// Opens the settings store in the folder; the error is
// "Failed to create settings database: " + the store's error.
Result<SettingsDatabase> open_settings_db(const std::filesystem::path& folder);

// The record of where the statistics came from, once stats.db is open. `track_count` is
// the statistics store's row count, nullopt when counting failed (it reads 0).
DbOrigin make_db_origin(const PreparedDatabases& prepared, std::optional<std::uint32_t> track_count);

}  // namespace mavelin::settings
