#include "stats/play_totals.hpp"

#include "stats/play_summaries.hpp"
#include "stats/start_day.hpp"
#include "stats/stats_schema.hpp"

namespace mavelin::stats {

namespace {

// f(Connection&) under the lock; a poisoned lock or an SQL error gives false.
template <class F>
bool read_locked(StatsDatabase& db, F&& f) {
    try {
        return db.locked(std::forward<F>(f));
    } catch (const Error&) {
        return false;
    }
}

}  // namespace

std::optional<std::pair<std::int64_t, std::int64_t>> session_id_span(Connection& conn) {
    // Each in a statement of its own: SQLite answers a lone MIN or MAX from the end of the
    // key, but the two together with a pass over every row.
    auto st = conn.prepare("SELECT (SELECT MIN(id) FROM play_sessions), (SELECT MAX(id) FROM play_sessions)");
    if (!st.step() || st.is_null(0) || st.is_null(1)) return std::nullopt;
    return std::pair(st.i64(0), st.i64(1));
}

void LongestPlay::add(const sqlite::Statement& st, int col) {
    switch (st.type(col)) {
        case sqlite::ColumnType::Null: return;
        case sqlite::ColumnType::Integer:
        case sqlite::ColumnType::Real: {
            const double v = st.f64(col);
            if (kind_ == Kind::None || (kind_ == Kind::Number && v > number_)) {
                kind_ = Kind::Number;
                number_ = v;
            }
            return;
        }
        case sqlite::ColumnType::Text: {
            const auto t = st.text_view(col);
            if (kind_ < Kind::Text || (kind_ == Kind::Text && t > std::string_view(bytes_))) {
                kind_ = Kind::Text;
                bytes_.assign(t);
            }
            return;
        }
        case sqlite::ColumnType::Blob: {
            const auto b = st.blob(col);
            const std::string_view v(reinterpret_cast<const char*>(b.data()), b.size());
            if (kind_ < Kind::Blob || v > std::string_view(bytes_)) {
                kind_ = Kind::Blob;
                bytes_.assign(v);
            }
            return;
        }
    }
}

void LongestPlay::bind(sqlite::Statement& st, int i) const {
    switch (kind_) {
        case Kind::None: st.bind(i, nullptr); return;
        case Kind::Number: st.bind(i, number_); return;
        case Kind::Text: st.bind(i, std::string_view(bytes_)); return;
        case Kind::Blob:
            st.bind_blob(i, std::span(reinterpret_cast<const std::uint8_t*>(bytes_.data()), bytes_.size()));
            return;
    }
}

namespace {

// The kept totals, when the session summaries are built and the longest play is known.
std::optional<PlayTotals> kept_totals(Connection& conn) {
    if (!play_summaries_ready(conn)) return std::nullopt;
    auto st = conn.prepare("SELECT completed, longest, longest_stale FROM session_totals");
    if (!st.step() || st.type(2) != sqlite::ColumnType::Integer || st.i64(2) != 0) return std::nullopt;
    PlayTotals t;
    LongestPlay longest;
    longest.add(st, 1);
    t.longest_seconds = longest.seconds();
    t.completed = st.i64(0);
    return t;
}

}  // namespace

PlayTotals play_totals(StatsDatabase& db, std::int64_t per_batch) {
    PlayTotals t;
    std::int64_t first = 0, last = -1;
    bool kept = false;
    const bool started = read_locked(db, [&](Connection& conn) {
        try {
            // Through the start-time index: the first day's plays, then those with no day
            // (the numbers, which sort before every text) and the undated texts, the least of
            // all as MIN gives it; before the index is there, MIN itself. A play dated before
            // 2000 is of a clock that had not been set (one at 1970 before its first time
            // sync), as paired devices' plays that old are refused: it is no first play.
#define MAVELIN_KEY MAVELIN_START_DAY("started_at")
#define MAVELIN_UNSET_CLOCK "20000101"
            auto st = conn.prepare(start_index_built(conn)
                                       ? "SELECT MIN(m) FROM (SELECT MIN(started_at) AS m FROM play_sessions WHERE "
                                         MAVELIN_KEY " = (SELECT MIN(" MAVELIN_KEY ") FROM play_sessions WHERE "
                                         MAVELIN_KEY " >= " MAVELIN_UNSET_CLOCK " AND " MAVELIN_KEY " < '') UNION ALL "
                                         "SELECT MIN(started_at) FROM play_sessions WHERE " MAVELIN_KEY " IS NULL "
                                         "UNION ALL SELECT MIN(started_at) FROM play_sessions WHERE " MAVELIN_KEY
                                         " >= '' AND " MAVELIN_KEY " < x'')"
                                       : "SELECT MIN(started_at) FROM play_sessions WHERE NOT COALESCE(" MAVELIN_KEY
                                         " < " MAVELIN_UNSET_CLOCK ", 0)");
#undef MAVELIN_UNSET_CLOCK
#undef MAVELIN_KEY
            if (st.step() && st.type(0) == sqlite::ColumnType::Text) t.first_play = st.text(0);
        } catch (const Error&) {
        }
        try {
            if (auto k = kept_totals(conn)) {
                t.longest_seconds = k->longest_seconds;
                t.completed = k->completed;
                kept = true;
                return true;
            }
        } catch (const Error&) {
        }
        if (const auto span = session_id_span(conn)) std::tie(first, last) = *span;
        return true;
    });
    if (!started || kept) return t;
    // The longest play and the completed plays in one pass over the sessions, a window of
    // row ids at a time; each value still falls back on its own when it does not read, and
    // a failing window leaves both at their defaults, as the single statement would.
    LongestPlay longest;
    bool longest_reads = true, completed_reads = true, failed = false;
    std::int64_t completed = 0;
    for_each_id_window(first, last, per_batch, [&](std::int64_t lo, std::int64_t hi) {
        if (lo != first) let_waiting_callers_in();
        failed = !read_locked(db, [&](Connection& conn) {
            auto st = conn.prepare(
                "SELECT MAX(played_duration), COUNT(CASE WHEN was_completed = 1 THEN 1 END) FROM play_sessions "
                "WHERE id >= ?1 AND id <= ?2");
            st.bind(1, lo).bind(2, hi);
            if (st.step()) {
                try {
                    longest.add(st, 0);
                } catch (const Error&) {
                    longest_reads = false;
                }
                try {
                    completed += st.i64(1);
                } catch (const Error&) {
                    completed_reads = false;
                }
            }
            return true;
        });
        return !failed;
    });
    if (failed) return t;
    if (longest_reads) t.longest_seconds = longest.seconds();
    if (completed_reads) t.completed = completed;
    return t;
}

}  // namespace mavelin::stats
