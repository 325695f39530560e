/*
 * Appends edits to the metadata_changes table, reads them back one by one, per file or as a recent
 * list, and flips their undone mark. Writes go through db.write and reads through db.locked, and
 * the readers share one column list and one row reader. The id returned when an edit is logged is
 * the key for looking it up and marking it later.
 */
#include "stats/metadata_changes.hpp"

#include <algorithm>
#include <chrono>

#include "stats/query_rows.hpp"

namespace mavelin::stats {

namespace {

// The column order is a contract with read_change, which reads by position. The trailing space
// lets callers append their WHERE or ORDER BY directly.
constexpr const char* kColumns = "SELECT id, ts, op, path, old_value, new_value, undone FROM metadata_changes ";

MetadataChange read_change(const Statement& s) {
    return MetadataChange{s.i64(0), s.i64(1), s.text(2), s.text(3), s.opt_text(4), s.opt_text(5), s.i64(6) != 0};
}

}  // namespace

std::int64_t log_metadata_change(StatsDatabase& db, const std::string& op, const std::string& path,
                                 const std::string& old_value, const std::string& new_value) {
    // The log and its undo marks are announced writes (StatsDatabase::write), let in between
    // the steps of the background build of the query structures: a lost entry is an edit the
    // user cannot undo.
    return db.write([&](Connection& conn) {
        // A clock set before 1970 gives a negative time, which is stored as 0: -5 becomes 0.
        const std::int64_t ts = std::max<std::int64_t>(0, unix_seconds(now_utc()));
        auto st = conn.prepare(
            "INSERT INTO metadata_changes (ts, op, path, old_value, new_value, undone) VALUES (?1, ?2, ?3, ?4, ?5, 0)");
        st.bind_all(ts, op, path, old_value, new_value);
        st.run();
        // Read inside the same write, before another insert on this connection can replace the
        // value.
        return conn.last_insert_rowid();
    });
}

std::optional<MetadataChange> metadata_change_by_id(StatsDatabase& db, std::int64_t id) {
    return db.locked([&](Connection& conn) -> std::optional<MetadataChange> {
        auto st = conn.prepare(std::string(kColumns) + "WHERE id = ?1");
        st.bind(1, id);
        if (!st.step()) return std::nullopt;
        return read_change(st);
    });
}

void mark_metadata_change_undone(StatsDatabase& db, std::int64_t id) {
    db.write([&](Connection& conn) {
        auto st = conn.prepare("UPDATE metadata_changes SET undone = 1 WHERE id = ?1");
        st.bind(1, id);
        st.run();
    });
}

std::vector<MetadataChange> tag_changes_of(StatsDatabase& db, const std::string& path, Unreadable unreadable) {
    return db.locked([&](Connection& conn) {
        // Sorted by id, not ts, so a clock set back cannot reorder the history.
        auto st = conn.prepare(std::string(kColumns) + "WHERE op = 'tag' AND " + same_path_sql("path", 1) +
                               " ORDER BY id DESC");
        st.bind(1, path);
        if (unreadable == Unreadable::Fail) return read_all_rows<MetadataChange>(st, read_change);
        std::vector<MetadataChange> out;
        for_each_readable_row(st, "tag history", [&](const Statement& s) { out.push_back(read_change(s)); });
        return out;
    });
}

std::vector<MetadataChange> get_recent_metadata_changes(StatsDatabase& db, std::uint32_t limit) {
    return db.locked([&](Connection& conn) {
        auto st = conn.prepare(std::string(kColumns) + "ORDER BY id DESC LIMIT ?1");
        // Widened to 64 bits so that a large limit stays positive; SQLite takes a negative LIMIT
        // as no limit. A limit of 0 gives an empty list.
        st.bind(1, static_cast<std::int64_t>(limit));
        return read_all_rows<MetadataChange>(st, read_change);
    });
}

}  // namespace mavelin::stats
