#pragma once
// The feed side of the statistics store's hooks: each local change becomes a counter row
// or register write with a new feed number. Run for each change notice of the
// statistics store, on the connection the writer holds; database failures throw sqlite::Error.
#include <optional>
#include <string_view>

#include "lib/sqlite/sqlite.hpp"
#include "sync/sync_hooks.hpp"

namespace mavelin::sync {

struct SyncContext;

void on_play_started(sqlite::Connection& conn, SyncContext& ctx, std::string_view path, std::string_view started_at);
void on_play_ended(sqlite::Connection& conn, SyncContext& ctx, std::string_view path, bool skipped, bool completed,
                   double seconds);
void on_rating_changed(sqlite::Connection& conn, SyncContext& ctx, std::string_view path, std::int64_t rating);
void on_tag_changed(sqlite::Connection& conn, SyncContext& ctx, std::string_view path, std::string_view tag,
                    bool deleted);
void on_track_purged(sqlite::Connection& conn, SyncContext& ctx, std::string_view key);
// `path`: the row that received the hash, when known; only its own sessions and feedback can
// have been passed over by the pages built before (none: those of every row of the key).
void on_hash_assigned(sqlite::Connection& conn, SyncContext& ctx, std::string_view key,
                      std::optional<std::string_view> path = std::nullopt);
// on_hash_assigned for every key that got a track while no hook was listening (the opening
// hashes tracks, and writes come before the set-up): its waiting rows are attached, the
// other devices' counters folded and its rating and tags entered; and for every hash this
// process assigned unheard (stats::take_unheard_hashes), its row's plays and thumbs are
// numbered anew. The number of keys and unheard hashes taken up.
std::size_t attach_unheard_hashes(sqlite::Connection& conn, SyncContext& ctx);

// The hook handler init_sync installs: runs the body that matches the hook.
void run_local_hook(sqlite::Connection& conn, SyncContext& ctx, const stats::StoreChange& change);

}  // namespace mavelin::sync
