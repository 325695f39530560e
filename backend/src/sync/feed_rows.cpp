/*
 * Reads and writes the sync tables in SQLite: counters, ratings, tags and playlists as rows
 * replaced in place, plays and feedback as rows added. Each write first draws a sequence number
 * and stores it with the row, so a replaced row moves to a new place in the feed. The free
 * functions prepare their statement on every call, while FeedRowWriter keeps its statements and
 * path lookups for a run of many rows. In counted mode the writer also numbers rows in memory, and
 * finish() has to follow the last row to store the number reached.
 */
#include "sync/feed_rows.hpp"

#include <limits>
#include <optional>

#include "core/time.hpp"
#include "sync/feed_store.hpp"
#include "sync/sync_context.hpp"

namespace mavelin::sync {

namespace {
// Replaces the stored totals outright, neither adding nor taking the larger, so the values bound
// must already be the final ones. Two functions bind to this text, and both must follow its
// parameter order.
constexpr const char* kWriteCounter =
    "INSERT INTO sync_counters (track_key, device_id, plays, skips, completes, play_time, first_played, "
    "last_played, seq) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
    "ON CONFLICT(track_key, device_id) DO UPDATE SET plays = excluded.plays, skips = excluded.skips, "
    "completes = excluded.completes, play_time = excluded.play_time, first_played = excluded.first_played, "
    "last_played = excluded.last_played, seq = excluded.seq";
// The stored hlc is not compared with the new one here: whoever writes has already decided that
// the new rating wins.
constexpr const char* kWriteRating =
    "INSERT INTO sync_ratings (track_key, rating, hlc, seq) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT(track_key) DO UPDATE SET rating = excluded.rating, hlc = excluded.hlc, seq = excluded.seq";
// A removed tag stays as a row with deleted = 1, so the removal carries an hlc and a sequence
// number of its own.
constexpr const char* kWriteTag =
    "INSERT INTO sync_tags (track_key, tag, deleted, hlc, seq) VALUES (?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT(track_key, tag) DO UPDATE SET deleted = excluded.deleted, hlc = excluded.hlc, "
    "seq = excluded.seq";
}  // namespace

// Adds without wrapping round. Overflow needs both operands to have the same sign, so the sign of
// b alone tells which limit was passed: the maximum plus 1 stays the maximum, the minimum plus -1
// stays the minimum.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t out;
    if (__builtin_add_overflow(a, b, &out))
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return out;
}

// Gives nullopt when the pair has no row, which differs from a stored row whose counts are all
// zero.
std::optional<CounterRow> read_counter_row(sqlite::Connection& conn, std::string_view key, std::string_view device) {
    auto st = conn.prepare(
        "SELECT plays, skips, completes, play_time, first_played, last_played FROM sync_counters "
        "WHERE track_key = ?1 AND device_id = ?2");
    st.bind(1, key).bind(2, device);
    if (!st.step()) return std::nullopt;
    return CounterRow{std::string(key), std::string(device), st.i64(0),       st.i64(1),
                      st.i64(2),        st.f64(3),           st.opt_text(4), st.opt_text(5)};
}

void write_counter_row(sqlite::Connection& conn, const CounterRow& row) {
    const auto seq = next_seq(conn);
    auto st = conn.prepare(kWriteCounter);
    st.bind_all(row.key, row.device, row.plays, row.skips, row.completes, row.play_time, row.first_played,
                row.last_played, seq);
    st.run();
}

// The remaining fields take their defaults: zero counts and no times. Nothing is stored and no
// sequence number is used.
CounterRow empty_counter_row(std::string_view key, std::string_view device) {
    return CounterRow{std::string(key), std::string(device)};
}

std::optional<RatingRegister> read_rating_register(sqlite::Connection& conn, std::string_view key) {
    auto st = conn.prepare("SELECT rating, hlc FROM sync_ratings WHERE track_key = ?1");
    st.bind(1, key);
    if (!st.step()) return std::nullopt;
    const auto rating = st.i64(0);
    auto hlc = parse_hlc(st.text(1));
    // An hlc that does not parse gives the same answer as a missing row, so the caller sees no
    // register at all.
    if (!hlc) return std::nullopt;
    return RatingRegister{rating, std::move(*hlc)};
}

void write_rating_register(sqlite::Connection& conn, std::string_view key, std::int64_t rating, const Hlc& hlc) {
    const auto seq = next_seq(conn);
    auto st = conn.prepare(kWriteRating);
    st.bind_all(key, rating, hlc_text(hlc), seq);
    st.run();
}

// A removed tag still gives a register, with deleted set; nullopt means there is no row or its hlc
// cannot be parsed.
std::optional<TagRegister> read_tag_register(sqlite::Connection& conn, std::string_view key, std::string_view tag) {
    auto st = conn.prepare("SELECT deleted, hlc FROM sync_tags WHERE track_key = ?1 AND tag = ?2");
    st.bind(1, key).bind(2, tag);
    if (!st.step()) return std::nullopt;
    const bool deleted = st.i64(0) != 0;
    auto hlc = parse_hlc(st.text(1));
    if (!hlc) return std::nullopt;
    return TagRegister{deleted, std::move(*hlc)};
}

void write_tag_register(sqlite::Connection& conn, std::string_view key, std::string_view tag, bool deleted,
                        const Hlc& hlc) {
    const auto seq = next_seq(conn);
    auto st = conn.prepare(kWriteTag);
    st.bind_all(key, tag, deleted ? 1 : 0, hlc_text(hlc), seq);
    st.run();
}

// Rows are unique by name_key(), not by the name as written. Two spellings with the same key share
// one row, and the later write also replaces the spelling.
void write_playlist_register(sqlite::Connection& conn, const PlaylistRow& row) {
    const auto seq = next_seq(conn);
    auto st = conn.prepare(
        "INSERT INTO sync_playlists (name_key, name, rules_json, limit_n, order_by, deleted, hlc, seq) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(name_key) DO UPDATE SET name = excluded.name, "
        "rules_json = excluded.rules_json, limit_n = excluded.limit_n, order_by = excluded.order_by, "
        "deleted = excluded.deleted, hlc = excluded.hlc, seq = excluded.seq");
    st.bind_all(name_key(row.name), row.name, row.rules_json, row.limit_n, row.order_by, row.deleted ? 1 : 0, row.hlc,
                seq);
    st.run();
}

// Writes deleted as false, so saving under the name of a deleted playlist brings the same row back
// with a newer sequence number.
void on_playlist_saved(sqlite::Connection& conn, SyncContext& ctx, std::string_view name, std::string_view rules_json,
                       std::optional<std::int64_t> limit_n, std::string_view order_by) {
    const auto hlc = hlc_tick(ctx, conn);
    write_playlist_register(conn, PlaylistRow{std::string(trim_name(name)), std::string(rules_json), limit_n,
                                              std::string(order_by), false, hlc_text(hlc)});
}

// The row is kept as a marker of the deletion, its rules, limit and order overwritten with fixed
// fillers. It is written even if the name had no row before.
void on_playlist_deleted(sqlite::Connection& conn, SyncContext& ctx, std::string_view name) {
    const auto hlc = hlc_tick(ctx, conn);
    write_playlist_register(conn,
                            PlaylistRow{std::string(trim_name(name)), "null", std::nullopt, "random", true, hlc_text(hlc)});
}

FeedRowWriter::FeedRowWriter(sqlite::Connection& conn, Numbers numbers) : conn_(conn), numbers_(numbers) {
    // Counting continues from the stored number: with 41 stored, the first row written gets 42. A
    // missing row is an error, since there is nothing to count on from.
    if (numbers_ == Numbers::counted) {
        auto st = conn.prepare("SELECT CAST(value AS INTEGER) FROM sync_meta WHERE key = 'seq'");
        if (!st.step()) throw sqlite::Error("Query returned no rows", 0);
        counted_ = st.i64(0);
    }
}

// The SQL is used only when the slot is empty, so a slot must be given the same text every time.
// The reset comes before reuse because SQLite refuses to bind to a statement still in mid-step, as
// one is when an exception cut its last use short.
sqlite::Statement& FeedRowWriter::statement(std::optional<sqlite::Statement>& slot, std::string_view sql) {
    if (!slot) slot.emplace(conn_.prepare(sql));
    slot->reset();
    return *slot;
}

bool FeedRowWriter::exists(std::optional<sqlite::Statement>& slot, std::string_view sql, std::string_view uuid) {
    auto& st = statement(slot, sql);
    st.bind(1, uuid);
    const bool found = st.step();
    // Ends the read at once, so the kept statement does not hold a cursor open between calls.
    st.reset();
    return found;
}

std::int64_t FeedRowWriter::next_seq() {
    if (numbers_ == Numbers::counted) return ++counted_;
    auto& st = statement(seq_, kNextSeqSql);
    if (!st.step()) throw sqlite::Error("Query returned no rows", 0);
    const auto seq = st.i64(0);
    st.reset();
    return seq;
}

// Without this call in counted mode, the next writer would start from the old number and give out
// the same ones again. It stores this writer's own count, overwriting any change made to the value
// since construction.
void FeedRowWriter::finish() {
    if (numbers_ == Numbers::counted) meta_set(conn_, "seq", std::to_string(counted_));
}

void FeedRowWriter::counter(const CounterRow& row) {
    const auto seq = next_seq();
    auto& st = statement(counter_, kWriteCounter);
    st.bind_all(row.key, row.device, row.plays, row.skips, row.completes, row.play_time, row.first_played,
                row.last_played, seq);
    st.run();
    st.reset();
}

void FeedRowWriter::rating(std::string_view key, std::int64_t rating, const Hlc& hlc) {
    const auto seq = next_seq();
    auto& st = statement(rating_, kWriteRating);
    st.bind_all(key, rating, hlc_text(hlc), seq);
    st.run();
    st.reset();
}

void FeedRowWriter::tag(std::string_view key, std::string_view tag, bool deleted, const Hlc& hlc) {
    const auto seq = next_seq();
    auto& st = statement(tag_, kWriteTag);
    st.bind_all(key, tag, deleted ? 1 : 0, hlc_text(hlc), seq);
    st.run();
    st.reset();
}

bool FeedRowWriter::has_session(std::string_view uuid) {
    // The outer optional records that the lookup was loaded, the inner one whether there is
    // anything to look in, so an empty result is not fetched again.
    if (!backfilled_) backfilled_.emplace(backfilled_sessions(conn_));
    if (*backfilled_) {
        if (auto id = (*backfilled_)->id_of(uuid)) {
            // The lookup is loaded once, so a hit is confirmed against the table: the row must
            // still exist and still have no uuid. Otherwise the search goes on in the uuid column.
            auto& st = statement(backfilled_known_, "SELECT 1 FROM play_sessions WHERE id = ?1 AND uuid IS NULL");
            st.bind(1, *id);
            const bool found = st.step();
            st.reset();
            if (found) return true;
        }
    }
    return exists(session_known_, "SELECT 1 FROM play_sessions WHERE uuid = ?1", uuid);
}

bool FeedRowWriter::has_feedback(std::string_view uuid) {
    return exists(feedback_known_, "SELECT 1 FROM track_feedback WHERE uuid = ?1", uuid);
}

// Remembers misses as well: a key without a path stays without one for the life of this writer,
// even if a track for it is added meanwhile.
const std::optional<std::string>& FeedRowWriter::path_for(std::string_view key) {
    if (auto it = paths_.find(key); it != paths_.end()) return it->second;
    auto& st = statement(path_, kPathForKeySql);
    st.bind(1, key);
    std::optional<std::string> path;
    if (st.step()) path = st.text(0);
    st.reset();
    return paths_.emplace(std::string(key), std::move(path)).first->second;
}

// A plain insert that does not look for the play first; has_session() answers that. The path is
// the caller's, and the row's path_hint is not stored.
void FeedRowWriter::insert_session(const SessionRow& r, std::string_view path) {
    const auto seq = next_seq();
    auto& st = statement(session_,
                         "INSERT INTO play_sessions (path, started_at, ended_at, played_duration, was_skipped, "
                         "was_completed, naturally_ended, play_hour, play_weekday, source, listening_session_id, "
                         "data_quality_flag, uuid, origin_device, sync_seq, sync_key) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
                         "?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)");
    // An empty flag is stored as NULL so that the column default does not step in.
    std::optional<std::string> flag = r.data_quality_flag;
    if (flag && flag->empty()) flag.reset();
    // A device that leaves out the hour or the weekday still played at a known time: the
    // play counts under the UTC hour and weekday of its start, as this device's own do.
    std::optional<std::int64_t> hour = r.play_hour, weekday = r.play_weekday;
    // Only the missing value is filled in, and one that was sent is kept. A start of 23:30 at
    // offset -05:00 is 04:30 UTC, so it gives hour 4 and the weekday of the following day. If the
    // start cannot be parsed, the gaps stay NULL.
    if (!hour || !weekday)
        if (const auto start = parse_rfc3339(r.started_at)) {
            const auto [h, w] = utc_hour_and_weekday(*start);
            if (!hour) hour = h;
            if (!weekday) weekday = w;
        }
    // Each device writes its times with its own offset; here they take the form of this
    // device's own plays, or the windows and orders of the statistics place them by the
    // offset's hours. The uuid, not the text, names the play.
    std::optional<std::string> ended = r.ended_at;
    if (ended) ended = in_stored_form(*ended);
    st.bind_all(path, in_stored_form(r.started_at), ended, r.played_duration, r.was_skipped ? 1 : 0,
                r.was_completed ? 1 : 0, r.naturally_ended ? 1 : 0, hour, weekday, r.source, r.listening_session_id,
                flag, r.uuid, r.origin_device, seq, r.key);
    st.run();
    st.reset();
}

// Works as insert_session() does: has_feedback() is the check for a known uuid, the time is
// brought to the stored form, and the sender's key is kept in sync_key beside the local path.
void FeedRowWriter::insert_feedback(const FeedbackRow& r, std::string_view path) {
    const auto seq = next_seq();
    auto& st = statement(feedback_,
                         "INSERT INTO track_feedback (path, thumb, note, created_at, uuid, origin_device, sync_seq, "
                         "sync_key) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    st.bind_all(path, r.thumb, r.note, in_stored_form(r.created_at), r.uuid, r.origin_device, seq, r.key);
    st.run();
    st.reset();
}

}  // namespace mavelin::sync
