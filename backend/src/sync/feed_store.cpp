#include "sync/feed_store.hpp"

#include <chrono>
#include <charconv>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "core/hex.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "sync/change_set.hpp"

namespace mavelin::sync {

namespace {

constexpr const char* kTables = R"SQL(
CREATE TABLE IF NOT EXISTS sync_meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
INSERT OR IGNORE INTO sync_meta (key, value) VALUES ('seq', '0');
CREATE TABLE IF NOT EXISTS sync_counters (
    track_key TEXT NOT NULL,
    device_id TEXT NOT NULL,
    plays INTEGER NOT NULL DEFAULT 0,
    skips INTEGER NOT NULL DEFAULT 0,
    completes INTEGER NOT NULL DEFAULT 0,
    play_time REAL NOT NULL DEFAULT 0,
    first_played TEXT,
    last_played TEXT,
    seq INTEGER NOT NULL,
    PRIMARY KEY (track_key, device_id)
);
CREATE INDEX IF NOT EXISTS idx_sync_counters_seq ON sync_counters(seq);
CREATE TABLE IF NOT EXISTS sync_folded (
    track_key TEXT PRIMARY KEY,
    plays INTEGER NOT NULL DEFAULT 0,
    skips INTEGER NOT NULL DEFAULT 0,
    completes INTEGER NOT NULL DEFAULT 0,
    play_time REAL NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS sync_ratings (
    track_key TEXT PRIMARY KEY,
    rating INTEGER NOT NULL,
    hlc TEXT NOT NULL,
    seq INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_sync_ratings_seq ON sync_ratings(seq);
CREATE TABLE IF NOT EXISTS sync_tags (
    track_key TEXT NOT NULL,
    tag TEXT NOT NULL,
    deleted INTEGER NOT NULL,
    hlc TEXT NOT NULL,
    seq INTEGER NOT NULL,
    PRIMARY KEY (track_key, tag)
);
CREATE INDEX IF NOT EXISTS idx_sync_tags_seq ON sync_tags(seq);
CREATE TABLE IF NOT EXISTS sync_pending (
    uuid TEXT PRIMARY KEY,
    kind TEXT NOT NULL,
    track_key TEXT NOT NULL,
    payload TEXT NOT NULL,
    parked_by TEXT,
    size INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_sync_pending_key ON sync_pending(track_key);
CREATE TABLE IF NOT EXISTS sync_playlists (
    name_key TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    rules_json TEXT NOT NULL,
    limit_n INTEGER,
    order_by TEXT NOT NULL,
    deleted INTEGER NOT NULL,
    hlc TEXT NOT NULL,
    seq INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_sync_playlists_seq ON sync_playlists(seq);
)SQL";

struct AddedColumn {
    std::string_view table, column, type;
};
// Columns that stores older than the feed, or than its parking limits, lack.
constexpr AddedColumn kAddedColumns[] = {
    {"play_sessions", "uuid", "TEXT"},      {"play_sessions", "origin_device", "TEXT"},
    {"play_sessions", "sync_seq", "INTEGER"}, {"play_sessions", "sync_key", "TEXT"},
    {"track_feedback", "uuid", "TEXT"},     {"track_feedback", "origin_device", "TEXT"},
    {"track_feedback", "sync_seq", "INTEGER"}, {"track_feedback", "sync_key", "TEXT"},
    {"sync_pending", "parked_by", "TEXT"},  {"sync_pending", "size", "INTEGER NOT NULL DEFAULT 0"},
    {"sync_pending", "seq", "INTEGER"},
};

// Covers the per-peer sums of the parking limit, so they never read a payload; and the
// waiting rows' place in the feed, which passes them on to devices further away.
constexpr const char* kPendingIndexes =
    "CREATE INDEX IF NOT EXISTS idx_sync_pending_parked_by ON sync_pending(parked_by, size);"
    "CREATE INDEX IF NOT EXISTS idx_sync_pending_seq ON sync_pending(seq);";

#define MAVELIN_NEXT_SEQ "UPDATE sync_meta SET value = CAST(value AS INTEGER) + 1 WHERE key = 'seq';"
#define MAVELIN_SEQ_VALUE "(SELECT CAST(value AS INTEGER) FROM sync_meta WHERE key = 'seq')"

// The finished sessions still without a number, none outside the moment a trigger numbers
// one, unless an older writer left some: the check at every opening finds them here instead
// of walking every unfinished session through the sequence index. The back-filled sessions
// (no stored uuid) are numbered by their ids and wait for nothing.
#define MAVELIN_UNNUMBERED_INDEX \
    "CREATE INDEX IF NOT EXISTS idx_sessions_unnumbered ON play_sessions(id) " \
    "WHERE sync_seq IS NULL AND ended_at IS NOT NULL AND uuid IS NOT NULL;"
constexpr std::string_view kUnnumberedSessions = "ended_at IS NOT NULL AND uuid IS NOT NULL";

// Over the stored values only: the back-filled sessions' are computed from their ids, so an
// entry for each of them would be looked up by nothing.
constexpr const char* kIndexes =
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_sessions_uuid ON play_sessions(uuid) WHERE uuid IS NOT NULL;"
    "CREATE INDEX IF NOT EXISTS idx_sessions_sync_seq ON play_sessions(sync_seq) WHERE sync_seq IS NOT NULL;"
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_feedback_uuid ON track_feedback(uuid);"
    "CREATE INDEX IF NOT EXISTS idx_feedback_sync_seq ON track_feedback(sync_seq);" MAVELIN_UNNUMBERED_INDEX;

constexpr const char* kTriggers =
    "CREATE TRIGGER IF NOT EXISTS trg_sync_session_uuid AFTER INSERT ON play_sessions "
    "WHEN NEW.uuid IS NULL BEGIN "
    "UPDATE play_sessions SET uuid = lower(hex(randomblob(16))) WHERE id = NEW.id; END;"
    "CREATE TRIGGER IF NOT EXISTS trg_sync_session_inserted_closed AFTER INSERT ON play_sessions "
    "WHEN NEW.ended_at IS NOT NULL AND NEW.sync_seq IS NULL BEGIN " MAVELIN_NEXT_SEQ
    " UPDATE play_sessions SET sync_seq = " MAVELIN_SEQ_VALUE " WHERE id = NEW.id; END;"
    "CREATE TRIGGER IF NOT EXISTS trg_sync_session_closed AFTER UPDATE OF ended_at ON play_sessions "
    "WHEN NEW.ended_at IS NOT NULL AND OLD.ended_at IS NULL AND NEW.sync_seq IS NULL BEGIN " MAVELIN_NEXT_SEQ
    " UPDATE play_sessions SET sync_seq = " MAVELIN_SEQ_VALUE " WHERE id = NEW.id; END;"
    "CREATE TRIGGER IF NOT EXISTS trg_sync_feedback AFTER INSERT ON track_feedback "
    "WHEN NEW.uuid IS NULL BEGIN " MAVELIN_NEXT_SEQ
    " UPDATE track_feedback SET uuid = lower(hex(randomblob(16))), sync_seq = " MAVELIN_SEQ_VALUE
    " WHERE id = NEW.id; END;";

// The rebase's inputs watched: each change the rebase of this device's own counter rows
// would read removes its marker (a DELETE of a missing row writes nothing), so a start whose
// marker is still there knows that a rebase would write nothing. In the file, so changes
// by every writer count, other programs and older versions included.
#define MAVELIN_REBASED_FOR "rebased_for"
static_assert(kRebasedForKey == MAVELIN_REBASED_FOR);
#define MAVELIN_FORGET_REBASE "BEGIN DELETE FROM sync_meta WHERE key = '" MAVELIN_REBASED_FOR "'; END;"
constexpr std::string_view kRebaseWatchNames[] = {
    "trg_sync_rebase_stats_insert", "trg_sync_rebase_stats_delete", "trg_sync_rebase_stats_update",
    "trg_sync_rebase_folded_insert", "trg_sync_rebase_folded_delete", "trg_sync_rebase_folded_update",
    "trg_sync_rebase_counters_insert", "trg_sync_rebase_counters_delete", "trg_sync_rebase_counters_update"};
constexpr const char* kRebaseWatch =
    "CREATE TRIGGER IF NOT EXISTS trg_sync_rebase_stats_insert AFTER INSERT ON track_stats "
    "WHEN NEW.audio_hash IS NOT NULL " MAVELIN_FORGET_REBASE
    "CREATE TRIGGER IF NOT EXISTS trg_sync_rebase_stats_delete AFTER DELETE ON track_stats "
    "WHEN OLD.audio_hash IS NOT NULL " MAVELIN_FORGET_REBASE
    "CREATE TRIGGER IF NOT EXISTS trg_sync_rebase_stats_update AFTER UPDATE OF audio_hash, play_count, skip_count, "
    "complete_count, total_play_time ON track_stats "
    "WHEN OLD.audio_hash IS NOT NULL OR NEW.audio_hash IS NOT NULL " MAVELIN_FORGET_REBASE
    "CREATE TRIGGER IF NOT EXISTS trg_sync_rebase_folded_insert AFTER INSERT ON sync_folded " MAVELIN_FORGET_REBASE
    "CREATE TRIGGER IF NOT EXISTS trg_sync_rebase_folded_delete AFTER DELETE ON sync_folded " MAVELIN_FORGET_REBASE
    "CREATE TRIGGER IF NOT EXISTS trg_sync_rebase_folded_update AFTER UPDATE ON sync_folded " MAVELIN_FORGET_REBASE
    "CREATE TRIGGER IF NOT EXISTS trg_sync_rebase_counters_insert AFTER INSERT ON sync_counters " MAVELIN_FORGET_REBASE
    "CREATE TRIGGER IF NOT EXISTS trg_sync_rebase_counters_delete AFTER DELETE ON sync_counters " MAVELIN_FORGET_REBASE
    "CREATE TRIGGER IF NOT EXISTS trg_sync_rebase_counters_update AFTER UPDATE ON sync_counters " MAVELIN_FORGET_REBASE;

std::string quoted_names(std::span<const std::string_view> names) {
    std::string out;
    for (auto name : names) out += fmt::format("{}'{}'", out.empty() ? "" : ", ", name);
    return out;
}

bool rebase_watch_present(sqlite::Connection& conn) {
    return conn.query_int("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name IN (" +
                          quoted_names(kRebaseWatchNames) + ")")
               .value_or(0) == static_cast<std::int64_t>(std::size(kRebaseWatchNames));
}

// The sync_meta key of a pending back-fill: "<first seq>,<last session id>,<last feedback id>".
// Sessions up to the last id get first seq + id, feedback rows first seq + last session id
// + id; the feed sequence already stands past that range, so rows written meanwhile get
// numbers above it.
constexpr std::string_view kBackfillKey = "backfill";

struct Backfill {
    std::int64_t first = 0, sessions = 0, feedback = 0;
};

// Reads "<n>,<n>,…" into `fields`; the text after the last one is returned (empty when
// that number ends the value), none when a number is missing or malformed.
std::optional<std::string_view> read_numbers(std::string_view v, std::span<std::int64_t* const> fields) noexcept {
    const char* at = v.data();
    const char* end = at + v.size();
    for (std::size_t i = 0; i < fields.size(); ++i) {
        auto [next, ec] = std::from_chars(at, end, *fields[i]);
        if (ec != std::errc{}) return std::nullopt;
        at = next;
        if (at == end) return i + 1 == fields.size() ? std::optional<std::string_view>(std::string_view{}) : std::nullopt;
        if (*at != ',') return std::nullopt;
        ++at;
    }
    return std::string_view(at, static_cast<std::size_t>(end - at));
}

std::optional<Backfill> pending_backfill(sqlite::Connection& conn) noexcept {
    auto v = meta_get(conn, kBackfillKey);
    if (!v) return std::nullopt;
    Backfill b;
    std::int64_t* const fields[] = {&b.first, &b.sessions, &b.feedback};
    auto rest = read_numbers(*v, fields);
    if (!rest || !rest->empty()) return std::nullopt;
    return b;
}

// The sync_meta key of the back-filled sessions, written once when their back-fill ends and
// never replaced: "<first seq>,<last session id>,<16 hex digits of this store>".
constexpr std::string_view kBackfilledSessionsKey = "backfilled_sessions";

bool lower_hex(std::string_view s) noexcept {
    for (char c : s)
        if (hex_digit_value(c) < 0 || (c >= 'A' && c <= 'F')) return false;
    return true;
}

bool sync_indexes_present(sqlite::Connection& conn) {
    auto st = conn.prepare(
        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN ('idx_sessions_uuid', "
        "'idx_sessions_sync_seq', 'idx_feedback_uuid', 'idx_feedback_sync_seq')");
    return st.step() && st.i64(0) == 4;
}

bool unnumbered_index_present(sqlite::Connection& conn) {
    return conn.query_int("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = 'idx_sessions_unnumbered'")
               .value_or(0) > 0;
}

std::int64_t current_seq(sqlite::Connection& conn) {
    auto st = conn.prepare("SELECT CAST(value AS INTEGER) FROM sync_meta WHERE key = 'seq'");
    if (!st.step()) throw sqlite::Error("Query returned no rows", 0);
    return st.i64(0);
}

// `through` names the index that holds exactly the waiting rows, when there is one: the
// planner would take the sequence index instead, whose NULL entries are every unfinished
// session.
void backfill_seq(sqlite::Connection& conn, std::string_view table, std::string_view condition,
                  std::string_view through = {}) {
    const auto waiting = through.empty() ? std::string(table) : fmt::format("{} INDEXED BY {}", table, through);
    auto count = conn.prepare(fmt::format("SELECT COUNT(*) FROM {} WHERE sync_seq IS NULL AND {}", waiting, condition));
    count.step();
    if (count.i64(0) == 0) return;
    // The numbers and the sequence past them go in together: rows numbered without it would
    // count as done at the next opening, and the sequence would give their numbers out again.
    sqlite::Savepoint step(conn, "sync_backfill_seq");
    const auto s = current_seq(conn);
    auto max = conn.prepare(fmt::format("SELECT COALESCE(MAX(id), 0) FROM {}", table));
    max.step();
    const auto m = max.i64(0);
    auto up = conn.prepare(fmt::format("UPDATE {} SET sync_seq = ?1 + id WHERE sync_seq IS NULL AND {}", waiting, condition));
    up.bind(1, s);
    up.run();
    meta_set(conn, "seq", std::to_string(s + m));
    step.release();
}

// Rows parked before the waiting rows were part of the feed take their numbers, those whose
// payload reads: a row the feed could not send would end every page built over it there.
void number_waiting_rows(sqlite::Connection& conn) {
    std::vector<std::int64_t> readable;
    {
        auto st = conn.prepare("SELECT rowid, kind, payload FROM sync_pending WHERE seq IS NULL ORDER BY rowid");
        while (st.step()) {
            try {
                if (st.text(1) == "session") (void)deserialize_session_row(st.text(2));
                else (void)deserialize_feedback_row(st.text(2));
                readable.push_back(st.i64(0));
            } catch (const std::exception&) {
            }
        }
    }
    if (readable.empty()) return;
    auto up = conn.prepare("UPDATE sync_pending SET seq = ?1 WHERE rowid = ?2");
    for (auto id : readable) {
        up.reset();
        up.bind(1, next_seq(conn)).bind(2, id);
        up.run();
    }
}

}  // namespace

std::string name_key(std::string_view name) { return to_lower_unicode(trim_unicode(name)); }
std::string_view trim_name(std::string_view name) noexcept { return trim_unicode(name); }

void define_sync_functions(sqlite::Connection& conn) {
    conn.define_text_function("sync_name_key", [](std::string_view s) { return name_key(s); });
}

void ensure_sync_schema(sqlite::Connection& conn, bool defer_backfill) {
    define_sync_functions(conn);
    conn.exec(kTables);
    for (const auto& [table, column, type] : kAddedColumns) {
        bool present = false;
        try {
            auto probe = conn.prepare(fmt::format("SELECT COUNT(*) FROM pragma_table_info('{}') WHERE name = ?1", table));
            probe.bind(1, column);
            present = probe.step() && probe.i64(0) > 0;
        } catch (const sqlite::Error&) {
        }
        if (!present) conn.exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, type));
    }
    // After the columns: a store from before the parking limits gains them just above.
    conn.exec(kPendingIndexes);
    number_waiting_rows(conn);
    conn.exec(kTriggers);
    if (!rebase_watch_present(conn)) {
        // Whatever changed while a watch was missing went unseen.
        sqlite::Savepoint watch(conn, "sync_rebase_watch");
        conn.exec(fmt::format("DELETE FROM sync_meta WHERE key = '{}'", kRebasedForKey));
        conn.exec(kRebaseWatch);
        watch.release();
    }
    if (!pending_backfill(conn)) {
        if (sync_indexes_present(conn)) {
            // A store that had the feed already: at most a few rows of an older writer lack
            // their numbers, found through the indexes. A store from before the index of
            // unnumbered sessions gets it (one pass over the sessions) in the background.
            backfill_seq(conn, "track_feedback", "1");
            if (unnumbered_index_present(conn)) {
                backfill_seq(conn, "play_sessions", kUnnumberedSessions, "idx_sessions_unnumbered");
            } else if (!defer_backfill) {
                complete_sync_backfill(conn);
            }
            return;
        }
        // The rows written before the feed existed keep their numbers in a range of their
        // own, reserved now (two lookups of the largest id), so that the filling itself can
        // wait while every row written from here on is numbered above it by the triggers.
        sqlite::Savepoint reserve(conn, "sync_reserve");
        const auto first = current_seq(conn);
        const auto sessions = conn.query_int("SELECT COALESCE(MAX(id), 0) FROM play_sessions").value_or(0);
        const auto feedback = conn.query_int("SELECT COALESCE(MAX(id), 0) FROM track_feedback").value_or(0);
        if (sessions == 0 && feedback == 0) {
            conn.exec(kIndexes);
            reserve.release();
            return;
        }
        meta_set(conn, kBackfillKey, fmt::format("{},{},{}", first, sessions, feedback));
        meta_set(conn, "seq", std::to_string(first + sessions + feedback));
        reserve.release();
    }
    if (!defer_backfill) complete_sync_backfill(conn);
}

void complete_sync_backfill(sqlite::Connection& conn, const std::function<bool()>& stop) {
    auto b = pending_backfill(conn);
    if (!b) {
        if (unnumbered_index_present(conn) || !sync_indexes_present(conn)) return;
        sqlite::Savepoint add(conn, "sync_unnumbered");
        conn.exec(MAVELIN_UNNUMBERED_INDEX);
        backfill_seq(conn, "play_sessions", kUnnumberedSessions, "idx_sessions_unnumbered");
        add.release();
        return;
    }
    // The sessions keep their rows as they are: their numbers and uuids follow from their ids
    // (BackfilledSessions), so the range is recorded instead of a million rows rewritten. The
    // feedback rows, few, get theirs stored, in one pass before the indexes over them exist.
    if (stop && stop()) return;
    {
        auto up = conn.prepare(
            "UPDATE track_feedback SET uuid = COALESCE(uuid, lower(hex(randomblob(16)))), "
            "sync_seq = CASE WHEN sync_seq IS NULL AND id <= ?2 THEN ?1 + id ELSE sync_seq END "
            "WHERE uuid IS NULL OR (sync_seq IS NULL AND id <= ?2)");
        up.bind(1, b->first + b->sessions).bind(2, b->feedback);
        up.run();
    }
    if (stop && stop()) return;
    // The indexes, the range and the end of the marker in one step: a reader that sees no
    // marker finds the unique ids enforced and every back-filled session named.
    sqlite::Savepoint done(conn, "sync_backfill_done");
    conn.exec(kIndexes);
    if (b->sessions > 0 && !meta_get(conn, kBackfilledSessionsKey)) {
        const auto base = conn.query_text("SELECT lower(hex(randomblob(8)))").value_or("");
        if (base.size() != 16) throw sqlite::Error("no random value for the session ids", 0);
        meta_set(conn, kBackfilledSessionsKey, fmt::format("{},{},{}", b->first, b->sessions, base));
    }
    auto drop = conn.prepare("DELETE FROM sync_meta WHERE key = ?1");
    drop.bind(1, kBackfillKey);
    drop.run();
    done.release();
}

std::string BackfilledSessions::uuid_of(std::int64_t id) const {
    return fmt::format("{}{:016x}", base, static_cast<std::uint64_t>(id));
}

std::optional<std::int64_t> BackfilledSessions::id_of(std::string_view uuid) const noexcept {
    if (uuid.size() != 32 || !uuid.starts_with(base) || !lower_hex(uuid.substr(16))) return std::nullopt;
    std::uint64_t id = 0;
    for (char c : uuid.substr(16)) id = id << 4 | static_cast<std::uint64_t>(hex_digit_value(c));
    if (id == 0 || id > static_cast<std::uint64_t>(last)) return std::nullopt;
    return static_cast<std::int64_t>(id);
}

std::optional<BackfilledSessions> backfilled_sessions(sqlite::Connection& conn) noexcept {
    auto v = meta_get(conn, kBackfilledSessionsKey);
    if (!v) return std::nullopt;
    BackfilledSessions r;
    std::int64_t* const fields[] = {&r.first, &r.last};
    auto rest = read_numbers(*v, fields);
    if (!rest || rest->size() != 16 || !lower_hex(*rest) || r.last <= 0) return std::nullopt;
    r.base = std::string(*rest);
    return r;
}

bool sync_schema_is_complete(sqlite::Connection& conn) noexcept {
    // The index of unnumbered sessions is not asked for: the background build adds it to
    // an older store, and an index changes no row.
    try {
        static constexpr std::string_view kObjects[] = {
            "sync_meta", "sync_counters", "idx_sync_counters_seq", "sync_folded", "sync_ratings",
            "idx_sync_ratings_seq", "sync_tags", "idx_sync_tags_seq", "sync_pending", "idx_sync_pending_key",
            "idx_sync_pending_parked_by", "idx_sync_pending_seq",
            "sync_playlists", "idx_sync_playlists_seq", "idx_sessions_uuid", "idx_sessions_sync_seq",
            "idx_feedback_uuid", "idx_feedback_sync_seq", "trg_sync_session_uuid",
            "trg_sync_session_inserted_closed", "trg_sync_session_closed", "trg_sync_feedback"};
        const auto present =
            conn.query_int("SELECT COUNT(*) FROM sqlite_master WHERE name IN (" + quoted_names(kObjects) + ")");
        if (present.value_or(0) != static_cast<std::int64_t>(std::size(kObjects))) return false;
        if (!rebase_watch_present(conn)) return false;
        for (const auto& c : kAddedColumns)
            if (!conn.has_column(c.table, c.column)) return false;
        return conn.query_int("SELECT COUNT(*) FROM sync_meta WHERE key = 'seq'").value_or(0) == 1 &&
               !pending_backfill(conn);
    } catch (...) {
        return false;
    }
}

std::optional<std::int64_t> final_seq_limit(sqlite::Connection& conn) noexcept {
    auto b = pending_backfill(conn);
    if (!b) return std::nullopt;
    return b->first;
}

std::optional<std::string> meta_get(sqlite::Connection& conn, std::string_view key) noexcept {
    try {
        auto st = conn.prepare("SELECT value FROM sync_meta WHERE key = ?1");
        st.bind(1, key);
        if (st.step()) return st.text(0);
    } catch (...) {
    }
    return std::nullopt;
}

void meta_set(sqlite::Connection& conn, std::string_view key, std::string_view value) {
    auto st = conn.prepare(
        "INSERT INTO sync_meta (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    st.bind(1, key).bind(2, value);
    st.run();
}

std::int64_t next_seq(sqlite::Connection& conn) {
    auto st = conn.prepare(kNextSeqSql);
    if (!st.step()) throw sqlite::Error("Query returned no rows", 0);
    return st.i64(0);
}

void start_new_feed_incarnation(sqlite::Connection& conn) {
    conn.exec("DELETE FROM sync_meta WHERE substr(key, 1, 8) = 'feed_id:'");
}

bool feed_position_past_end(sqlite::Connection& conn, std::int64_t position) { return position > current_seq(conn); }

std::string load_or_create_feed_id(sqlite::Connection& conn, std::string_view device_id) noexcept {
    const std::string key = fmt::format("feed_id:{}", device_id);
    if (auto v = meta_get(conn, key)) return *v;
    std::string id;
    try {
        id = conn.query_text("SELECT lower(hex(randomblob(8)))").value_or("");
    } catch (...) {
    }
    if (id.empty()) id = fmt::format("{:016x}", system_clock_ms());
    try {
        meta_set(conn, key, id);
    } catch (...) {
    }
    return id;
}

std::optional<std::string> query_track_key(sqlite::Connection& conn, std::string_view path) noexcept {
    try {
        auto st = conn.prepare("SELECT audio_hash FROM track_stats WHERE path = ?1");
        st.bind(1, path);
        // A row of its own, hashed or not, is this file: a case variant beside it is another
        // file where names keep their case, and its recording must not take this one's
        // rating, tags or plays.
        if (st.step()) return st.opt_text(0);
    } catch (...) {
    }
    try {
        auto st = conn.prepare(
            "SELECT audio_hash FROM track_stats WHERE path = ?1 COLLATE NOCASE AND audio_hash IS NOT NULL LIMIT 1");
        st.bind(1, path);
        if (st.step()) return st.opt_text(0);
    } catch (...) {
    }
    return std::nullopt;
}

std::optional<std::string> path_for_key(sqlite::Connection& conn, std::string_view key) {
    auto st = conn.prepare(kPathForKeySql);
    st.bind(1, key);
    if (!st.step()) return std::nullopt;
    return st.text(0);
}

std::optional<std::uint64_t> timestamp_to_ms(std::string_view text) noexcept {
    auto t = parse_rfc3339(text);
    if (!t) return std::nullopt;
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(t->time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

namespace {
// The comparison text: the normal form of a parsable date-time, else the text itself.
std::string comparison_text(const std::string& s) {
    auto t = parse_rfc3339(s);
    if (!t) return s;
    return rfc3339_millis_z(std::chrono::floor<std::chrono::milliseconds>(t->time_since_epoch()).count());
}
}  // namespace

std::optional<std::string> later_timestamp(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (!a) return b;
    if (!b) return a;
    return comparison_text(*a) < comparison_text(*b) ? b : a;
}

std::optional<std::string> earlier_timestamp(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (!a) return b;
    if (!b) return a;
    return comparison_text(*a) <= comparison_text(*b) ? a : b;
}

std::string hlc_ms_to_timestamp(const Hlc& h) {
    if (h.ms > kHlcMaxMs) return "1970-01-01T00:00:00.000Z";
    return rfc3339_millis_z(static_cast<std::int64_t>(h.ms));
}

}  // namespace mavelin::sync
