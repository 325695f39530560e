#pragma once
// Bringing local state into the feed: a key's local statistics published on first use,
// the one-time adoption of existing statistics and smart playlists per device id, and the
// rebase of this device's own counter rows after local merges. Database failures throw.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/sqlite/sqlite.hpp"

namespace mavelin::sync {

struct SyncContext;

struct LocalAggregates {
    std::int64_t plays = 0;
    std::int64_t skips = 0;
    std::int64_t completes = 0;
    double play_time = 0.0;
    std::optional<std::string> first_played;
    std::optional<std::string> last_played;
};

// Largest counts over the key's track_stats rows; none when no row carries the key.
std::optional<LocalAggregates> local_aggregates_for_key(sqlite::Connection& conn, std::string_view key);
// Opens no transaction.
void seed_key(sqlite::Connection& conn, SyncContext& ctx, std::string_view key);
// The rebase of one key's own counter row, for a key whose local rows changed under it;
// opens no transaction.
void rebase_key_counters(sqlite::Connection& conn, SyncContext& ctx, std::string_view key);
// This device's counts of a key that no track here carries any more, taken back where paired
// devices see them: the own row stays, emptied, with a new feed number (a deleted row would
// leave its last counts on every device that had it). An own row that is empty already, or
// none, is left as it is (false). Opens no transaction.
bool empty_own_counter_row(sqlite::Connection& conn, SyncContext& ctx, std::string_view key);
// Once per device id, in one transaction (a savepoint inside the caller's).
void adopt_existing_counters(sqlite::Connection& conn, SyncContext& ctx);
// In one transaction (a savepoint inside the caller's); returns rows written plus rows deleted.
std::uint64_t rebase_local_counters(sqlite::Connection& conn, SyncContext& ctx);
// Returns how many playlists entered the feed; no transaction.
std::uint64_t adopt_smart_playlists(sqlite::Connection& conn, SyncContext& ctx);

}  // namespace mavelin::sync
