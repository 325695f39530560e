#pragma once
// Restoring gzip snapshots of settings.db and stats.db that arrive with a system backup of
// the data folder ("backup/settings-snapshot.db.gz", "backup/stats-snapshot.db.gz"). A
// database is restored only while it is missing; a snapshot that does not unpack, is no
// SQLite database, lacks its table or fails the quick check never takes the database's
// name. Snapshots are never changed; one that was refused is renamed to
// "<snapshot>.refused-<stamp>" and not tried again.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "lib/sqlite/sqlite.hpp"

namespace mavelin::settings {

// The one temporary name of a restore, in the database folder.
inline constexpr std::string_view kRestoreTemporary = ".backup-restore.tmp";

// The snapshots, relative to the database folder.
inline constexpr std::string_view kStatsSnapshot = "backup/stats-snapshot.db.gz";
inline constexpr std::string_view kSettingsSnapshot = "backup/settings-snapshot.db.gz";

// Left by a start that could not write the statistics snapshot out (a full disk): the next
// start restores it over the empty store that this one goes on with, unless that store has
// rows by then.
inline constexpr std::string_view kRestoreRetryMark = "stats.db.restore-pending";

// Unpacked snapshots larger than this are refused, so a broken or hostile snapshot cannot
// fill the disk.
inline constexpr std::uint64_t kSnapshotUnpackLimit = std::uint64_t{4} << 30;  // 4 GiB

// Both snapshots; the settings failure is only logged, and handed to `settings_failure` when
// given. True when stats.db was restored.
Result<bool> restore_backup_snapshot(const std::filesystem::path& folder,
                                     std::optional<std::string>* settings_failure = nullptr);

// The statistics snapshot alone, as restore_backup_snapshot restores it.
Result<bool> restore_stats_snapshot(const std::filesystem::path& folder);

// The settings snapshot alone, as restore_backup_snapshot restores it (the failure logged).
Result<bool> restore_settings_snapshot_file(const std::filesystem::path& folder);

// One snapshot. True when restored, false when the database exists or the snapshot does not.
Result<bool> restore_snapshot_file(const std::filesystem::path& folder, std::string_view db_name,
                                   std::string_view snapshot_rel, std::string_view required_table,
                                   std::uint64_t unpack_limit = kSnapshotUnpackLimit);

// Unpacks gzip (all members) from `source` into `destination`, truncating it, and syncs it
// to disk. Errors: "read: ", "create: ", "gunzip: ", "sync: " + the cause. `written_wrong`,
// when given, tells whether a failure was the destination's (it could not be created, written
// or synced) rather than the source's.
Result<void> gunzip_file(const std::filesystem::path& source, const std::filesystem::path& destination,
                         std::uint64_t unpack_limit = kSnapshotUnpackLimit, bool* written_wrong = nullptr);

// The first line of "PRAGMA quick_check" ("ok" for a sound file; empty when it gives no
// row). Throws sqlite::Error.
std::string quick_check_line(sqlite::Connection& conn);
// "PRAGMA quick_check": "damaged: " + the first line of its report, or "check: " + the error.
Result<void> quick_check(sqlite::Connection& conn);
// "no " + table + " table" when missing, or the SQLite error's text.
Result<void> table_exists(sqlite::Connection& conn, std::string_view table);
// The columns that the opening of the store `db_name` ("stats.db" or "settings.db") and its
// later steps read, present in every table of theirs that the file has. The error names the
// first few missing as "table.column" (", " between them), or is the SQLite error's text;
// callers word it.
Result<void> opening_columns_present(sqlite::Connection& conn, std::string_view db_name);
// Drops the triggers, views and indexes of a file from outside (an import, a snapshot) that
// the store `db_name` ("stats.db" or "settings.db") does not create itself, and logs the
// line "[Mavelin v9] <what>: dropped <objects>, which the program does not create" when
// there were any. `what` names the file for that line. The error is the SQLite error's text.
Result<void> drop_foreign_objects(sqlite::Connection& conn, std::string_view db_name, std::string_view what);
// The rows of track_stats in the statistics file `db`, read without changing it: 0 where
// the file has no schema at all (a store a start never got written, on a full disk: no
// bytes, or a first page and no tables). Throws sqlite::Error when the file does not read
// or has tables but not track_stats.
std::int64_t tracks_in_file(const std::filesystem::path& db);
// Removes the per-device and secret settings from an unpacked settings snapshot.
Result<void> restore_settings_snapshot(sqlite::Connection& conn);

}  // namespace mavelin::settings
