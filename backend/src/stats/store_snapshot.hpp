#pragma once
// Private views of the statistics store: read-only connections to its file, each inside a
// read transaction begun while the shared lock was held, so a long read sees one committed
// state (write-ahead logging keeps it) without holding, or waiting for, the lock that play
// recording waits for.
#include <cstddef>
#include <filesystem>
#include <vector>

#include "stats/stats_database.hpp"

namespace mavelin::stats {

// `n` read-only connections to the file of `shared`, each wrapped as a store handle with a
// lock of its own. All of them read one committed state: each begins its read transaction
// while the shared lock is held, and every write of this program goes through that lock
// (a write of another program, such as the console, can still land between two of them).
// The transactions stay open until the handles are dropped, so the state stays the same
// for as long as they are used; a play recorded meanwhile is in none of them.
//
// Empty when the store has no file (in memory), its lock is poisoned or a connection does
// not open: the caller then reads through `shared`. Takes the shared lock twice, briefly
// (the file name, then the transactions' start); opening and reading the schema happen
// outside it. Throws nothing.
std::vector<StatsDatabase> open_snapshot_readers(const StatsDatabase& shared, std::size_t n) noexcept;

// One such read-only connection to the store's file, taking no lock of the shared store at
// all: each of its read transactions sees what was committed when it began. Throws
// sqlite::Error when the file does not open.
StatsDatabase open_private_reader(const std::filesystem::path& file);

}  // namespace mavelin::stats
