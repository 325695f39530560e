#pragma once
// Changing or removing a track's path across every table that keys something by path
// (PATH_COLUMNS). Where names compare with case (Linux), a path that differs from another
// only in letter case is a different file: these operations never merge, move or delete it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "stats/stats_database.hpp"

namespace mavelin::stats {

// The columns of one track_stats row that a relink needs.
struct RelinkRow {
    std::string path;
    std::uint32_t play_count = 0, skip_count = 0, complete_count = 0;
    double total_play_time = 0.0;
    std::uint8_t rating = 0;
    std::optional<std::string> first_played, last_played, rating_updated_at, audio_hash;
};

struct PurgeResult {
    std::vector<std::string> paths;
    std::uint64_t deleted = 0;
};

// The row stored under `path` (other than `excluded`): exact first, then, where names
// ignore case, ignoring case. Throws sqlite::Error.
std::optional<RelinkRow> find_stats_row(Connection& conn, const std::string& path, const std::string& excluded);

// A history the store moved from one path to another: a relink, a rename, a moved file
// found again by its sound at its first play or rating (ensure_track_row), a copy folded by
// a duplicate merge. What other areas keep in memory under a path (feature vectors, the
// guests a file name credits) must follow it, and they cannot do it from inside the write:
// their own locks come before the store's. So every operation here that moves a path
// announces its moves (announce_path_moves) once its write is committed, and its callers
// leave the following to the follower.
struct PathMove {
    std::string from;
    std::string to;
};
using PathMoveFollower = std::function<void(StatsDatabase& db, const std::vector<PathMove>& moves)>;

// Sets the one follower of the moves in `db`'s store (a copy of the handle names the same
// store), replacing any earlier one; moves in other stores are not its. Set once at start-up.
void follow_path_moves(const StatsDatabase& db, PathMoveFollower follower);

// Hands `moves` to the follower of `db`'s store, when it has one. Call it with the store's
// lock released. A follower's failure is logged; never throws.
void announce_path_moves(StatsDatabase& db, const std::vector<PathMove>& moves) noexcept;

// Moves everything known under `old_path` to `new_path`, merging with a row already
// there, in one announced write (StatsDatabase::write) with the foreign keys off for
// it, and announces the move when the store knew the old path. Locks the store ("Database
// lock poisoned"); throws sqlite::Error. Call it with the store's lock released.
void relink_path(StatsDatabase& db, const std::string& old_path, const std::string& new_path);

// relink_path of each move in order, their moves announced together after the last write.
// A move that throws is handed to `failed` and left out; the others are answered.
std::vector<PathMove> relink_paths(StatsDatabase& db, const std::vector<PathMove>& moves,
                                   const std::function<void(const PathMove&, const mavelin::Error&)>& failed);

// Follows a rename the program made: whatever the store held under the new name is
// discarded and the old name's rows take it, atomically, and the move is announced.
// Throws like relink_path.
void rename_track_path(StatsDatabase& db, const std::string& old_path, const std::string& new_path);

// Deletes everything known about `path` and its content twins in one transaction but the
// change log of the edits made to their files ("Lock poisoned" when poisoned). The caller
// words failures as "Purge failed for ...".
PurgeResult purge_paths(StatsDatabase& db, const std::string& path);

// Whether the metadata change log moves along: it does when the file itself moved, and
// stays with a file whose statistics merely went into another file's row (its entries
// describe edits of that file, and their undo writes into the file an entry names).
enum class ChangeLog { Moves, Stays };

// A release row of `dest` from a lookup that found nothing (made offline, say) is no release
// data: dropped when a row of `old_path` holds some, so that row can take its place as it
// moves. Errors are those of the other steps of a path's move (a missing table is skipped).
void drop_empty_release_row(Connection& conn, const std::string& dest, const std::string& old_path);

// For every pair of PATH_COLUMNS but track_stats: moves rows of `old_path` to `dest`
// (UPDATE OR IGNORE), then deletes the rows that could not move because `dest` already
// had an equal key, and sets the fp_id of `dest`'s track_stats row to that of the
// fingerprint it holds then. Per-table errors are ignored (play_history may not exist).
void move_path_rows(Connection& conn, const std::string& old_path, const std::string& dest,
                    ChangeLog change_log = ChangeLog::Moves);

}  // namespace mavelin::stats
