#include "stats/play_totals.hpp"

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

// MAX(played_duration) of the whole table from the maxima of its batches, compared as
// SQLite orders values (numbers below texts below blobs). A text or blob maximum does not
// read as a number, so the longest play stays 0 then, as for the single statement.
namespace {
struct LongestPlay {
    bool any_number = false, non_number = false;
    double seconds = 0.0;

    void add(const sqlite::Statement& st, int col) {
        switch (st.type(col)) {
            case sqlite::ColumnType::Null: return;
            case sqlite::ColumnType::Integer:
            case sqlite::ColumnType::Real: {
                const double v = st.f64(col);
                if (!any_number || v > seconds) seconds = v;
                any_number = true;
                return;
            }
            default: non_number = true;
        }
    }
    double value() const noexcept { return non_number || !any_number ? 0.0 : seconds; }
};
}  // namespace

namespace {
// True when the store's indexes answer the longest play and the completed plays without a
// pass over the sessions (they are built in the background after opening).
bool totals_indexed(Connection& conn) {
    return conn
               .query_int("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = 'play_sessions' "
                          "AND name IN ('idx_sessions_completed', 'idx_sessions_duration')")
               .value_or(0) == 2;
}
}  // namespace

PlayTotals play_totals(StatsDatabase& db, std::int64_t per_batch) {
    PlayTotals t;
    std::int64_t first = 0, last = -1;
    bool indexed = false;
    const bool started = read_locked(db, [&](Connection& conn) {
        try {
            auto st = conn.prepare("SELECT MIN(started_at) FROM play_sessions");
            if (st.step() && st.type(0) == sqlite::ColumnType::Text) t.first_play = st.text(0);
        } catch (const Error&) {
        }
        try {
            indexed = totals_indexed(conn);
        } catch (const Error&) {
        }
        if (indexed) {
            // Both from their indexes, briefly: the statements as they stand.
            try {
                auto st = conn.prepare("SELECT MAX(played_duration) FROM play_sessions");
                LongestPlay longest;
                if (st.step()) longest.add(st, 0);
                t.longest_seconds = longest.value();
            } catch (const Error&) {
            }
            try {
                t.completed = conn.query_int("SELECT COUNT(*) FROM play_sessions WHERE was_completed = 1").value_or(0);
            } catch (const Error&) {
            }
            return true;
        }
        if (const auto span = session_id_span(conn)) std::tie(first, last) = *span;
        return true;
    });
    if (!started || indexed) return t;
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
    if (longest_reads) t.longest_seconds = longest.value();
    if (completed_reads) t.completed = completed;
    return t;
}

}  // namespace mavelin::stats
