#pragma once
// The change feed's bookkeeping inside stats.db: its tables, triggers and added columns,
// the key/value table sync_meta with the feed sequence, the track-key lookups and the
// date-time comparisons shared by every writer of the feed. Everything runs on the
// statistics connection the caller holds locked and opens no transaction of its own.
// Database failures throw sqlite::Error unless a function says otherwise.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/sqlite/sqlite.hpp"
#include "sync/hlc.hpp"

namespace mavelin::sync {

// Creates or completes the sync schema; idempotent. Also defines the SQL function
// sync_name_key on the connection. Throws the first error; earlier steps stay.
// On a store whose rows predate the feed, their range of numbers is reserved (the triggers
// number every later row above it); the rest, a pass over the feedback rows and the indexes
// over the sessions, is complete_sync_backfill's, called here unless `defer_backfill`.
void ensure_sync_schema(sqlite::Connection& conn, bool defer_backfill = false);
// Whether ensure_sync_schema would find everything in place and nothing to fill (no
// back-fill pending): then it changes nothing but what an older writer left unnumbered.
// Any error counts as not complete.
bool sync_schema_is_complete(sqlite::Connection& conn) noexcept;
// The reserved ids and numbers (stored for feedback, recorded as a range for the sessions),
// then the feed's indexes; nothing when none is pending.
// `stop` is asked between the steps; a step interrupted (Connection::interrupt) leaves the
// back-fill pending for the next call. Each step is one statement, so the file's write
// lock is held for one pass over one table at a time. Throws sqlite::Error.
void complete_sync_backfill(sqlite::Connection& conn, const std::function<bool()>& stop = {});
// The sessions that predate the feed, up to the last id its back-fill found: unless one was
// given values of its own (a stored uuid or sync_seq, which always win), the session of id n
// is named uuid_of(n), 32 lower-case hex digits like the random ones, and numbered first + n
// once finished. The values are computed wherever they are read, the same on every page and
// after every restart, so the rows need no rewriting and the indexes hold none of them.
struct BackfilledSessions {
    std::int64_t first = 0;
    std::int64_t last = 0;
    std::string base;  // 16 hex digits drawn once for this store
    std::string uuid_of(std::int64_t id) const;
    // The id a uuid of the range names, none for any other text.
    std::optional<std::int64_t> id_of(std::string_view uuid) const noexcept;
};
// None before the back-fill has ended or on a store that had no rows then; failures read as none.
std::optional<BackfilledSessions> backfilled_sessions(sqlite::Connection& conn) noexcept;
// While a back-fill is pending: the highest sequence number that is final (rows up to it
// may be handed out; above it the reserved range is still being filled). Otherwise none.
std::optional<std::int64_t> final_seq_limit(sqlite::Connection& conn) noexcept;
// Defines sync_name_key(text): our own trim and lower-casing, the register key of a smart
// playlist, so SQL matches names exactly as the program does (not ASCII-only).
void define_sync_functions(sqlite::Connection& conn);
// Trimmed of Unicode white space, then fully lower-cased: the key of a playlist name and
// the form of a tag in the feed.
std::string name_key(std::string_view name);
// A playlist name with Unicode white space removed at both ends.
std::string_view trim_name(std::string_view name) noexcept;

// The sync_meta key a rebase of this device's own counter rows leaves behind: the device id
// it rebased for. Triggers remove it at any change of what that rebase reads (the track
// rows' keys and counters, the folded sums, the counter rows), so while it names this
// device, a rebase would find every own row as it should be.
inline constexpr std::string_view kRebasedForKey = "rebased_for";
// Any failure reads as absent.
std::optional<std::string> meta_get(sqlite::Connection& conn, std::string_view key) noexcept;
void meta_set(sqlite::Connection& conn, std::string_view key, std::string_view value);
// The next feed sequence number (the first is 1).
std::int64_t next_seq(sqlite::Connection& conn);
// The statements of next_seq and path_for_key, for callers that prepare them once.
inline constexpr std::string_view kNextSeqSql =
    "UPDATE sync_meta SET value = CAST(value AS INTEGER) + 1 WHERE key = 'seq' RETURNING CAST(value AS INTEGER)";
inline constexpr std::string_view kPathForKeySql =
    "SELECT path FROM track_stats WHERE audio_hash = ?1 ORDER BY last_played DESC NULLS LAST LIMIT 1";
// This device's feed id, created on first use. Never fails.
std::string load_or_create_feed_id(sqlite::Connection& conn, std::string_view device_id) noexcept;
// A store put back from a copy (an import, a restored backup) numbers its feed on from where
// the copy stood, below what paired devices read already: its rows from there would never
// reach them. A new feed id makes them read it from the start. Throws sqlite::Error.
void start_new_feed_incarnation(sqlite::Connection& conn);
// Whether `position`, a place in this device's feed that a paired device reads from, lies
// past every number the feed has given out: the device read it in a newer copy of this
// store than the one in place (an older backup put back by hand). Throws sqlite::Error.
bool feed_position_past_end(sqlite::Connection& conn, std::int64_t position);

// The audio hash of the path's own row; only when the path has no row, that of a row that
// differs from it in letter case alone. Failures read as none.
std::optional<std::string> query_track_key(sqlite::Connection& conn, std::string_view path) noexcept;
// The most recently played path of the key.
std::optional<std::string> path_for_key(sqlite::Connection& conn, std::string_view key);

// RFC 3339 with an offset; before 1970 gives 0.
std::optional<std::uint64_t> timestamp_to_ms(std::string_view text) noexcept;
// Compare by instant when both parse (else by raw text); return the argument's own text.
std::optional<std::string> later_timestamp(const std::optional<std::string>& a, const std::optional<std::string>& b);
std::optional<std::string> earlier_timestamp(const std::optional<std::string>& a, const std::optional<std::string>& b);
// "2024-05-01T08:00:00.000Z"; out of range gives 1970-01-01T00:00:00.000Z.
std::string hlc_ms_to_timestamp(const Hlc& h);

}  // namespace mavelin::sync
