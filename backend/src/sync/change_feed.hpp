#pragma once
// Exchanging pages of the change feed: building a page of this device's feed after a
// cursor, applying a page of another device's feed in one transaction, and folding a
// key's sync state into the local statistics. The caller holds the statistics lock.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "sync/change_set.hpp"
#include "sync/sync_context.hpp"

namespace mavelin::sync {

// The bounds a SyncContext starts with (ParkingBounds).
inline constexpr std::int64_t kMaxParkedRowsPerPeer = ParkingBounds{}.rows;
inline constexpr std::int64_t kMaxParkedBytesPerPeer = ParkingBounds{}.bytes;

// How many plays of tracks this device knows one paired device may add: ten times the
// rows a page of its own feed carries, and more than one player can start in a day (one every
// nine seconds around the clock), counted by the UTC day each play started. The plays of
// devices not paired here, which paired ones pass on, share one day's bound among them.
inline constexpr std::int64_t kMaxKnownSessionsPerPage = 5'000;
inline constexpr std::int64_t kMaxKnownSessionsPerDay = 10'000;

// At most `limit` rows with a sequence number above `since`, in sequence order. Writes
// nothing but the feed id on first use. Throws sqlite::Error.
ChangeSet build_change_set(sqlite::Connection& conn, std::string_view device_id, std::int64_t since,
                           std::int64_t limit);

// All or nothing: on any database error the page leaves no trace (the clock in memory
// keeps what it observed); in a savepoint, so callers on the statistics store apply it
// inside its announced write (StatsDatabase::write). Nothing of the page becomes SQL
// text. The page's device_id is taken as its sender, whom the caller has authenticated; `paired` are the devices paired
// here (the sender may be among them). Counter, session and feedback rows naming this
// device or another paired device are skipped; those of devices further away, which the
// sender passes on, are taken like the sender's own: their waiting rows count against the
// sender, their plays of known tracks against one day's bound shared by all devices not
// paired here, and their counter rows only while the track's counts of all other devices
// together stay within one device's. Rows out of their range are refused (logged). Rows past the
// bounds on waiting rows or on plays of known tracks are left out, each bound's text in the
// report's `held_back`, and the rest of the page is taken. Throws sqlite::Error.
// `own_rows_back`: the sender has not yet been given this store's feed (a store put back from
// an older copy, or made anew): its copies of this device's counter rows are taken by the
// larger counts as well, so that the plays made here after a restore count on top of those
// the sender had already seen instead of being hidden under them; its copies of this device's
// plays and thumbs that this store lacks are taken back too.
ApplyReport apply_change_set(sqlite::Connection& conn, SyncContext& ctx, const ChangeSet& cs,
                             std::span<const std::string> paired = {}, bool own_rows_back = false);

// True when the key's counts in track_stats changed or its rating was rewritten.
bool fold_key(sqlite::Connection& conn, SyncContext& ctx, std::string_view key);

}  // namespace mavelin::sync
