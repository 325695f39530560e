#pragma once
// What keeps the database folder's stores whole from one run to the next: one program per
// folder, a write-ahead log that belongs to its database file, no temporaries of an
// interrupted copy left behind, and the log copied into the file on the way out.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "lib/sqlite/sqlite.hpp"

namespace mavelin::settings {

// The file in the database folder that the running program holds locked.
inline constexpr std::string_view kFolderLockFile = "mavelin.lock";

// An advisory lock on kFolderLockFile, held until destroyed (and released by the system
// when the process ends or replaces its image).
class DataFolderLock {
public:
    // The lock, or the line to end with: another program holds the folder, or the lock
    // file cannot be opened.
    static Result<std::unique_ptr<DataFolderLock>> acquire(const std::filesystem::path& folder);
    ~DataFolderLock();
    DataFolderLock(const DataFolderLock&) = delete;
    DataFolderLock& operator=(const DataFolderLock&) = delete;

private:
    explicit DataFolderLock(int fd) noexcept : fd_(fd) {}
    int fd_;
};

// The folder's three stores with the table that every file of each has.
struct StoreFile {
    std::string_view name;
    std::string_view core_table;
};
inline constexpr StoreFile kStoreFiles[] = {
    {"stats.db", "track_stats"},
    {"library.db", "library_tracks"},
    {"settings.db", "settings"},
};

// For each store that has a "-wal" with frames, before anything of this process opens the
// stores: a log that does not belong on this very file (by what the file and the log hold,
// see sqlite::judge_log: another database's log, an older copy of its own, or its log beside
// a file put back from a backup) is moved to "<name>-wal.stray-<stamp>" (its "-shm" index is
// dropped) and the file opens alone; a log another program has open is left alone. A whole
// folder copied, moved or restored together keeps its logs. A store of an earlier version
// without a mark is judged by reading: when the file alone is ours (our application id or
// none, and the core table readable) and with its log it is not, the log goes the same way.
// Returns the new names of the logs moved aside. Never throws.
std::vector<std::filesystem::path> set_aside_stray_logs(const std::filesystem::path& folder);

// Removes what an interrupted import, export, restore or backup copy left behind; those
// copies write only their own temporary names, so nothing of the user's is among them.
void remove_stale_temporaries(const std::filesystem::path& folder);

// Copies a store's write-ahead log into its file and empties the log, so that the file
// alone holds every row (a copy of the ".db" files is the usual backup). False when a
// reader or writer kept it from completing. `passive` copies only what no reader still
// needs and waits for nobody; true then when that was all of it.
bool checkpoint_store(sqlite::Connection& conn,
                      sqlite::CheckpointMode mode = sqlite::CheckpointMode::truncate) noexcept;

}  // namespace mavelin::settings
