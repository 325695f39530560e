#include "server/remote_api_sync.hpp"

#include <algorithm>
#include <limits>

#include "core/log.hpp"
#include "core/time.hpp"
#include "stats/query_rows.hpp"
#include "stats/stats_database.hpp"
#include "stats/store_changes.hpp"
#include "sync/hlc.hpp"
#include "tags/user_tags.hpp"

namespace mavelin::server {

namespace {

constexpr const char* kTagKey = "COALESCE(deleted_at, created_at)";
constexpr const char* kStatsKey = "COALESCE(rating_updated_at, last_played, '')";
// The id as text that sorts as the number does.
constexpr const char* kTagUnique = "printf('%020d', id)";

// A stored value that should be an integer in [0, max], clamped into it and logged, so one
// odd row cannot fail every page for good.
std::int64_t clamped_integer(const sqlite::Statement& st, int col, std::int64_t max, const std::string& path,
                             const char* what) {
    stats::StoredInteger how{};
    const std::int64_t v = stats::clamped_integer(st, col, max, how);
    if (how == stats::StoredInteger::NotANumber)
        log::error("[remote-api] sync row of {}: {} is not a number, sent as 0", path, what);
    else if (how == stats::StoredInteger::OutOfRange)
        log::error("[remote-api] sync row of {}: {} {} out of range, clamped", path, what, st.i64(col));
    return v;
}

// A change key handed back with its offset's "+" unescaped reads, as forms write it, with a
// blank in its place ("2026-01-01T10:00:00.5 00:00"). A full date and time with a "T" holds
// no blank of its own, so the sign is put back; any other key is taken as it came.
void restore_offset_sign(std::string& key) {
    auto digits = [&](std::size_t at, std::size_t n) {
        if (at + n > key.size()) return false;
        return std::all_of(key.begin() + static_cast<std::ptrdiff_t>(at),
                           key.begin() + static_cast<std::ptrdiff_t>(at + n), [](char c) { return c >= '0' && c <= '9'; });
    };
    // "YYYY-MM-DDTHH:MM:SS", then an optional fraction, then " HH:MM" at the end.
    if (key.size() < 25 || !digits(0, 4) || key[4] != '-' || !digits(5, 2) || key[7] != '-' || !digits(8, 2) ||
        key[10] != 'T' || !digits(11, 2) || key[13] != ':' || !digits(14, 2) || key[16] != ':' || !digits(17, 2))
        return;
    const std::size_t sign = key.size() - 6;
    if (key[sign] != ' ' || !digits(sign + 1, 2) || key[sign + 3] != ':' || !digits(sign + 4, 2)) return;
    if (sign != 19 && (key[19] != '.' || sign == 20 || !digits(20, sign - 20))) return;
    key[sign] = '+';
}

std::optional<std::string> text_or_null(const sqlite::Statement& st, int col) {
    if (st.type(col) == sqlite::ColumnType::Null) return std::nullopt;
    return st.text(col);
}

// The latest time a paired client's clock may read now: what lies later was stamped by a
// clock that ran ahead, here or there.
Timestamp latest_client_time() { return now_utc() + std::chrono::milliseconds(sync::kHlcMaxAheadMs); }

// Reads one page of (change key, unique key) order after the cursor. One row beyond the
// page tells whether the page ends inside a run of equal change keys, and only then does
// the cursor carry the unique key. Each cursor form has its own statement, so that SQLite
// starts at the cursor in the index instead of walking the index from its first entry.
template <class Row, class Read>
SyncPage<Row> read_page(const stats::StatsDatabase& db, const std::string& columns, const char* table,
                        const char* key, const char* unique, const std::optional<std::string>& since, Read read) {
    std::optional<std::string> after_key, after_unique;
    if (since) {
        if (const auto mark = since->find(kCursorTieMark); mark != std::string::npos) {
            after_key = since->substr(0, mark);
            after_unique = since->substr(mark + 1);
        } else {
            after_key = *since;
        }
        restore_offset_sign(*after_key);
    }
    // A change key later than this clock reads was stamped by a clock that runs ahead (a
    // phone's, a paired device's, or this one's before it was set right): as a page's last
    // row it would carry the client's cursor past every change made here until that time
    // came. Such a row waits until its time comes, or until it is changed again; every
    // cursor handed out is then at most this clock's time, and changes stamped here later
    // still lie after it.
    const std::string latest = rfc3339_utc(now_utc());
    return remote_locked(db, [&](sqlite::Connection& c) {
        SyncPage<Row> page;
        std::string where;
        // Not a row-value comparison: SQLite would walk the index from its start for it.
        if (after_unique)
            where = fmt::format("WHERE {0} >= ?1 AND ({0} > ?1 OR {1} > ?2) AND {0} <= ?3 ", key, unique);
        else if (after_key)
            where = fmt::format("WHERE {0} > ?1 AND {0} <= ?3 ", key);
        else
            where = fmt::format("WHERE {} <= ?3 ", key);
        auto st = c.prepare(fmt::format(
            "SELECT {0} AS change_key, {1} AS unique_key, {2} FROM {3} {4}ORDER BY change_key ASC, unique_key ASC "
            "LIMIT {5}",
            key, unique, columns, table, where, kSyncPageRows + 1));
        if (after_key) st.bind(1, *after_key);
        if (after_unique) st.bind(2, *after_unique);
        st.bind(3, latest);
        auto text_of = [&](int col) { return st.type(col) == sqlite::ColumnType::Null ? std::string() : st.text(col); };
        std::size_t read_rows = 0;
        std::string last_key, last_unique;
        while (st.step()) {
            if (read_rows == kSyncPageRows) {
                if (text_of(0) == last_key) page.next_since = last_key + kCursorTieMark + last_unique;
                break;
            }
            ++read_rows;
            last_key = text_of(0);
            last_unique = text_of(1);
            // A row left out still moves the cursor past itself.
            page.next_since = last_key;
            if (auto row = read(st)) page.rows.push_back(std::move(*row));
        }
        if (read_rows == 0) page.next_since.reset();
        return page;
    });
}

sorted_json opt(const std::optional<std::string>& v) { return v ? sorted_json(*v) : sorted_json(nullptr); }

}  // namespace

SyncPage<RemoteTagRow> track_tags_since(const stats::StatsDatabase& db, const std::optional<std::string>& since) {
    return read_page<RemoteTagRow>(
        db, "path, tag, created_at, deleted_at", "track_tags", kTagKey, kTagUnique, since,
        [](const sqlite::Statement& st) -> std::optional<RemoteTagRow> {
            if (st.type(2) != sqlite::ColumnType::Text || st.type(3) != sqlite::ColumnType::Text ||
                st.type(4) != sqlite::ColumnType::Text) {
                log::error("[remote-api] sync: a track_tags row without path, tag or time left out");
                return std::nullopt;
            }
            return RemoteTagRow{st.text(2), st.text(3), st.text(4), text_or_null(st, 5)};
        });
}

SyncPage<RemoteStatsRow> track_stats_since(const stats::StatsDatabase& db,
                                           const std::optional<std::string>& since) {
    return read_page<RemoteStatsRow>(
        db, "path, rating, play_count, skip_count, complete_count, last_played, rating_updated_at", "track_stats",
        kStatsKey, "path", since, [](const sqlite::Statement& st) -> std::optional<RemoteStatsRow> {
            if (st.type(2) != sqlite::ColumnType::Text) {
                log::error("[remote-api] sync: a track_stats row without path left out");
                return std::nullopt;
            }
            RemoteStatsRow r;
            r.path = st.text(2);
            constexpr std::int64_t u32 = std::numeric_limits<std::uint32_t>::max();
            r.rating = static_cast<std::uint8_t>(clamped_integer(st, 3, 255, r.path, "rating"));
            r.play_count = static_cast<std::uint32_t>(clamped_integer(st, 4, u32, r.path, "play_count"));
            r.skip_count = static_cast<std::uint32_t>(clamped_integer(st, 5, u32, r.path, "skip_count"));
            r.complete_count = static_cast<std::uint32_t>(clamped_integer(st, 6, u32, r.path, "complete_count"));
            r.last_played = text_or_null(st, 7);
            r.rating_updated_at = text_or_null(st, 8);
            return r;
        });
}

namespace {

template <class F>
ApiResult page_answer(F&& read) {
    try {
        return read();
    } catch (const std::exception& e) {
        return ApiError{http::Status::internal_server_error, e.what()};
    }
}

// ------------------------------------------------------------------ push body

template <class T, class Read>
void read_list(const json& body, std::size_t index, const char* key, std::vector<T>& out, const char* record,
               Read read) {
    const json* list = nullptr;
    if (body.is_array()) {
        if (index < body.size()) list = &body[index];
    } else if (auto it = body.find(key); it != body.end()) {
        list = &*it;
    }
    if (!list || list->is_null()) return;
    if (!list->is_array()) throw Error(fmt::format("{}: invalid type: {}, expected a sequence", key, describe_json(*list)));
    for (std::size_t i = 0; i < list->size(); ++i) {
        const json& item = (*list)[i];
        try {
            expect_record(item, record);
            out.push_back(read(item));
        } catch (const Error& e) {
            throw Error(fmt::format("{}[{}]: {}", key, i, e.what()));
        }
    }
}

PushBody read_push_body(std::string_view text) {
    json body = parse_strict(text);
    expect_record(body, "PushBody");
    PushBody b;
    read_list(body, 0, "track_stats", b.track_stats, "PushedStats", [](const json& j) {
        PushedStats s;
        read_body_field(j, 0, "path", s.path, true);
        read_body_field(j, 1, "rating", s.rating, false);
        read_body_field(j, 2, "rating_updated_at", s.rating_updated_at, true);
        return s;
    });
    read_list(body, 1, "track_feedback", b.track_feedback, "PushedFeedback", [](const json& j) {
        PushedFeedback f;
        read_body_field(j, 0, "path", f.path, true);
        read_body_field(j, 1, "thumb", f.thumb, true);
        read_body_field(j, 2, "note", f.note, false);
        read_body_field(j, 3, "created_at", f.created_at, true);
        return f;
    });
    read_list(body, 2, "track_tags", b.track_tags, "PushedTag", [](const json& j) {
        PushedTag t;
        read_body_field(j, 0, "path", t.path, true);
        read_body_field(j, 1, "tag", t.tag, true);
        read_body_field(j, 2, "created_at", t.created_at, true);
        read_body_field(j, 3, "deleted_at", t.deleted_at, false);
        return t;
    });
    return b;
}

// A client's time in the store's own form, so that byte-wise comparisons with stored
// times mean what they say ("Z" would sort after "+00:00" of the same instant). None also
// for a time further ahead than a paired device's may lie: such a rating would beat every
// later one, and its change key would carry each client's cursor past all real changes.
std::optional<std::string> stored_time(std::string_view text) {
    auto t = parse_rfc3339(text);
    if (!t || *t > latest_client_time()) return std::nullopt;
    return rfc3339_utc(*t);
}

void skipped_time(const char* what, const std::string& path) {
    log::error("[remote-api] push: {} entry of {} skipped: its time does not read or lies more than a day ahead",
               what, path);
}

// The push's statements, each prepared on its first use and reused for every later entry
// of the same push: preparing them per entry cost more than running them.
class PushStatements {
public:
    explicit PushStatements(sqlite::Connection& c) : c_(c) {}

    sqlite::Statement& stored_time() {
        return get(stored_time_, "SELECT rating_updated_at FROM track_stats WHERE path = ?1");
    }
    sqlite::Statement& insert_stats() {
        return get(insert_stats_,
                   "INSERT OR IGNORE INTO track_stats (path, play_count, skip_count, complete_count, total_play_time, "
                   "rating, rating_updated_at) VALUES (?1, 0, 0, 0, 0.0, ?2, ?3)");
    }
    sqlite::Statement& update_rating() {
        return get(update_rating_, "UPDATE track_stats SET rating = ?1, rating_updated_at = ?2 WHERE path = ?3");
    }
    sqlite::Statement& insert_feedback() {
        return get(insert_feedback_,
                   "INSERT INTO track_feedback (path, thumb, note, created_at) VALUES (?1, ?2, ?3, ?4)");
    }
    // A pushed add or removal is older than what the store did since when it is not later
    // than it: a phone that pushes its tags again must not bring back a tag the user took
    // off here afterwards, nor take off one put on here afterwards (ratings are held to the
    // same rule). The add's row, when it stays removed, is not inserted either: it exists.
    sqlite::Statement& revive_tag() {
        return get(revive_tag_,
                   "UPDATE track_tags SET deleted_at = NULL, created_at = ?3 WHERE path = ?1 AND tag = ?2 AND "
                   "deleted_at IS NOT NULL AND ?3 > deleted_at");
    }
    sqlite::Statement& insert_tag() {
        return get(insert_tag_, "INSERT OR IGNORE INTO track_tags (path, tag, created_at) VALUES (?1, ?2, ?3)");
    }
    sqlite::Statement& remove_tag() {
        return get(remove_tag_,
                   "INSERT INTO track_tags (path, tag, created_at, deleted_at) VALUES (?1, ?2, ?3, ?4) "
                   "ON CONFLICT(path, tag) DO UPDATE SET deleted_at = CASE WHEN excluded.deleted_at IS NULL THEN "
                   "deleted_at WHEN deleted_at IS NULL THEN CASE WHEN excluded.deleted_at > created_at THEN "
                   "excluded.deleted_at END WHEN excluded.deleted_at > deleted_at THEN excluded.deleted_at ELSE "
                   "deleted_at END");
    }
    // Whether the (path, tag) row is in force; none when there is no row.
    std::optional<bool> tag_live(const std::string& path, const std::string& tag) {
        auto& st = get(tag_live_, "SELECT deleted_at IS NULL FROM track_tags WHERE path = ?1 AND tag = ?2");
        st.bind(1, path).bind(2, tag);
        if (!st.step()) return std::nullopt;
        return st.i64(0) != 0;
    }

private:
    // Reset before it is handed out, so a statement that stopped on an error binds again.
    sqlite::Statement& get(std::optional<sqlite::Statement>& slot, std::string_view sql) {
        if (!slot) slot.emplace(c_.prepare(sql));
        slot->reset();
        return *slot;
    }

    sqlite::Connection& c_;
    std::optional<sqlite::Statement> stored_time_, insert_stats_, update_rating_, insert_feedback_, revive_tag_,
        insert_tag_, remove_tag_, tag_live_;
};

void apply_push(sqlite::Connection& c, const PushBody& body, PushResult& counts, std::vector<RatingChange>& accepted) {
    PushStatements sql(c);
    for (const auto& s : body.track_stats) {
        if (!s.rating) continue;
        auto at = stored_time(s.rating_updated_at);
        if (!at) {
            skipped_time("rating", s.path);
            continue;
        }
        std::optional<std::string> stored;
        try {
            auto& st = sql.stored_time();
            st.bind(1, s.path);
            if (st.step()) stored = text_or_null(st, 0);
        } catch (const sqlite::Error&) {
            stored.reset();  // an unreadable stored time lets the entry through
        }
        // A stored time later than any client's may be was given under a clock that ran
        // ahead: it would refuse every rating of the track until its date came.
        if (stored)
            if (const auto when = parse_rfc3339(*stored); when && *when > latest_client_time()) stored.reset();
        if (stored && !(*at > *stored)) {
            ++counts.rejected_stats_stale;
            continue;
        }
        const auto rating = static_cast<std::uint8_t>(std::min<unsigned>(*s.rating, 5));
        sql.insert_stats().bind(1, s.path).bind(2, static_cast<int>(rating)).bind(3, *at).run();
        sql.update_rating().bind(1, static_cast<int>(rating)).bind(2, *at).bind(3, s.path).run();
        // Paired devices learn of it as of a rating given here; without the register the next
        // fold of the track's key would also put the register's older rating back.
        stats::notify_store_change(c, stats::RatingChanged{s.path, rating});
        ++counts.accepted_stats;
        accepted.emplace_back(s.path, rating);
    }
    for (const auto& f : body.track_feedback) {
        if (f.thumb != "up" && f.thumb != "down" && f.thumb != "clear") continue;
        auto at = stored_time(f.created_at);
        if (!at) {
            skipped_time("feedback", f.path);
            continue;
        }
        sql.insert_feedback().bind(1, f.path).bind(2, f.thumb).bind(3, f.note).bind(4, *at).run();
        ++counts.accepted_feedback;
    }
    for (const auto& t : body.track_tags) {
        auto tag = tags::stored_user_tag(t.tag);
        if (!tag) continue;
        auto created = stored_time(t.created_at);
        std::optional<std::string> deleted;
        if (t.deleted_at) deleted = stored_time(*t.deleted_at);
        if (!created || (t.deleted_at && !deleted)) {
            skipped_time("tag", t.path);
            continue;
        }
        const auto was_live = sql.tag_live(t.path, *tag);
        if (!deleted) {
            sql.revive_tag().bind(1, t.path).bind(2, *tag).bind(3, *created).run();
            if (c.changes() == 0) sql.insert_tag().bind(1, t.path).bind(2, *tag).bind(3, *created).run();
        } else {
            sql.remove_tag().bind(1, t.path).bind(2, *tag).bind(3, *created).bind(4, *deleted).run();
        }
        // Only a tag that came on or went off is news for paired devices: an entry older
        // than the stored change left the row as it was and must not win over theirs, and
        // the removal of a tag the track never had here takes nothing off anywhere.
        const auto live = sql.tag_live(t.path, *tag);
        if (live && live != was_live && (*live || was_live.value_or(false)))
            stats::notify_store_change(c, stats::TagChanged{t.path, *tag, !*live});
        ++counts.accepted_tags;
    }
}

}  // namespace

PushBody parse_push_body(std::string_view text) {
    try {
        return read_push_body(text);
    } catch (const Error& e) {
        throw PushBodyError(e.what());
    }
}

PushResult apply_push_body(const stats::StatsDatabase& db, std::string_view text, std::vector<RatingChange>& accepted) {
    PushBody body;
    try {
        body = read_push_body(text);
    } catch (const Error& e) {
        throw PushBodyError(e.what());
    }
    PushResult counts;
    std::vector<RatingChange> mine;
    // One announced write (StatsDatabase::write): all of the push or nothing, and let in
    // between the steps of the background build of the query structures.
    db.write([&](sqlite::Connection& c) { apply_push(c, body, counts, mine); }, kRemoteDbLockPoisoned);
    accepted.insert(accepted.end(), mine.begin(), mine.end());
    return counts;
}

ApiResult handle_sync_track_tags(const stats::StatsDatabase& db, const std::optional<std::string>& since) {
    return page_answer([&]() -> sorted_json {
        auto page = track_tags_since(db, since);
        sorted_json list = sorted_json::array();
        for (const auto& r : page.rows)
            list.push_back({{"created_at", r.created_at}, {"deleted_at", opt(r.deleted_at)}, {"path", r.path}, {"tag", r.tag}});
        return sorted_json{{"next_since", opt(page.next_since)}, {"rows", std::move(list)}};
    });
}

ApiResult handle_sync_track_stats(const stats::StatsDatabase& db, const std::optional<std::string>& since) {
    return page_answer([&]() -> sorted_json {
        auto page = track_stats_since(db, since);
        sorted_json list = sorted_json::array();
        for (const auto& r : page.rows)
            list.push_back({{"complete_count", r.complete_count},
                            {"last_played", opt(r.last_played)},
                            {"path", r.path},
                            {"play_count", r.play_count},
                            {"rating", r.rating},
                            {"rating_updated_at", opt(r.rating_updated_at)},
                            {"skip_count", r.skip_count}});
        // A row with neither time has the empty text as its key, so that a page is never
        // mistaken for the end unless it is empty.
        return sorted_json{{"next_since", opt(page.next_since)}, {"rows", std::move(list)}};
    });
}

ApiResult handle_sync_push(const stats::StatsDatabase& db, std::string_view body, std::vector<RatingChange>& accepted) {
    PushResult r;
    try {
        r = apply_push_body(db, body, accepted);
    } catch (const PushBodyError& e) {
        return ApiError{http::Status::bad_request, std::string("body: ") + e.what()};
    } catch (const std::exception& e) {
        return ApiError{http::Status::internal_server_error, e.what()};
    }
    return sorted_json{{"accepted_feedback", r.accepted_feedback},
                       {"accepted_stats", r.accepted_stats},
                       {"accepted_tags", r.accepted_tags},
                       {"rejected_stats_stale", r.rejected_stats_stale}};
}

}  // namespace mavelin::server
