#include "sync/feed_store.hpp"

#include <chrono>

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/time.hpp"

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
    payload TEXT NOT NULL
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

#define MAVELIN_NEXT_SEQ "UPDATE sync_meta SET value = CAST(value AS INTEGER) + 1 WHERE key = 'seq';"
#define MAVELIN_SEQ_VALUE "(SELECT CAST(value AS INTEGER) FROM sync_meta WHERE key = 'seq')"

constexpr const char* kIndexesAndTriggers =
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_sessions_uuid ON play_sessions(uuid);"
    "CREATE INDEX IF NOT EXISTS idx_sessions_sync_seq ON play_sessions(sync_seq);"
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_feedback_uuid ON track_feedback(uuid);"
    "CREATE INDEX IF NOT EXISTS idx_feedback_sync_seq ON track_feedback(sync_seq);"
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

std::int64_t current_seq(sqlite::Connection& conn) {
    auto st = conn.prepare("SELECT CAST(value AS INTEGER) FROM sync_meta WHERE key = 'seq'");
    if (!st.step()) throw sqlite::Error("Query returned no rows", 0);
    return st.i64(0);
}

void backfill_seq(sqlite::Connection& conn, std::string_view table, std::string_view condition) {
    auto count = conn.prepare(fmt::format("SELECT COUNT(*) FROM {} WHERE sync_seq IS NULL AND {}", table, condition));
    count.step();
    if (count.i64(0) == 0) return;
    const auto s = current_seq(conn);
    auto max = conn.prepare(fmt::format("SELECT COALESCE(MAX(id), 0) FROM {}", table));
    max.step();
    const auto m = max.i64(0);
    auto up = conn.prepare(fmt::format("UPDATE {} SET sync_seq = ?1 + id WHERE sync_seq IS NULL AND {}", table, condition));
    up.bind(1, s);
    up.run();
    meta_set(conn, "seq", std::to_string(s + m));
}

}  // namespace

std::string name_key(std::string_view name) { return to_lower_unicode(trim_unicode(name)); }
std::string_view trim_name(std::string_view name) noexcept { return trim_unicode(name); }

void define_sync_functions(sqlite::Connection& conn) {
    conn.define_text_function("sync_name_key", [](std::string_view s) { return name_key(s); });
}

void ensure_sync_schema(sqlite::Connection& conn) {
    define_sync_functions(conn);
    conn.exec(kTables);
    for (std::string_view table : {"play_sessions", "track_feedback"}) {
        for (auto [column, type] : {std::pair{"uuid", "TEXT"}, {"origin_device", "TEXT"}, {"sync_seq", "INTEGER"},
                                    {"sync_key", "TEXT"}}) {
            bool present = false;
            try {
                auto probe =
                    conn.prepare(fmt::format("SELECT COUNT(*) FROM pragma_table_info('{}') WHERE name = ?1", table));
                probe.bind(1, column);
                present = probe.step() && probe.i64(0) > 0;
            } catch (const sqlite::Error&) {
            }
            if (!present) conn.exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, type));
        }
    }
    // The ids are given before their unique indexes exist: on a store that never had them,
    // building an index over a million finished ids takes half the time of keeping it up to
    // date through a million random inserts. Later opens find the indexes and no row to fill.
    conn.exec(
        "UPDATE play_sessions SET uuid = lower(hex(randomblob(16))) WHERE uuid IS NULL;"
        "UPDATE track_feedback SET uuid = lower(hex(randomblob(16))) WHERE uuid IS NULL;");
    conn.exec(kIndexesAndTriggers);
    backfill_seq(conn, "play_sessions", "ended_at IS NOT NULL");
    backfill_seq(conn, "track_feedback", "1");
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
    conn.exec(MAVELIN_NEXT_SEQ);
    return current_seq(conn);
}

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
    for (const char* sql : {"SELECT audio_hash FROM track_stats WHERE path = ?1",
                            "SELECT audio_hash FROM track_stats WHERE path = ?1 COLLATE NOCASE AND audio_hash IS NOT "
                            "NULL LIMIT 1"}) {
        try {
            auto st = conn.prepare(sql);
            st.bind(1, path);
            if (st.step())
                if (auto v = st.opt_text(0)) return v;
        } catch (...) {
        }
    }
    return std::nullopt;
}

std::optional<std::string> path_for_key(sqlite::Connection& conn, std::string_view key) {
    auto st = conn.prepare(
        "SELECT path FROM track_stats WHERE audio_hash = ?1 ORDER BY last_played DESC NULLS LAST LIMIT 1");
    st.bind(1, key);
    if (!st.step()) return std::nullopt;
    return st.text(0);
}

bool row_exists_by_uuid(sqlite::Connection& conn, std::string_view table, std::string_view uuid) {
    auto st = conn.prepare(fmt::format("SELECT 1 FROM {} WHERE uuid = ?1", table));
    st.bind(1, uuid);
    return st.step();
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
