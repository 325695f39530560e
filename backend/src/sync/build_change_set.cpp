#include "sync/change_feed.hpp"

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "core/log.hpp"
#include "sync/change_set.hpp"
#include "sync/feed_store.hpp"

namespace mavelin::sync {

namespace {
using AnyRow = std::variant<CounterRow, RatingRow, TagRow, SessionRow, FeedbackRow, PlaylistRow>;
struct Entry {
    std::int64_t seq;
    AnyRow row;
    // An unreadable waiting row keeps its place, so the page ends and goes on where it would
    // with the row, but is not sent.
    bool sent = true;
};

template <class Fill>
void collect(sqlite::Connection& conn, std::string_view sql, std::int64_t since, std::int64_t cap,
             std::string_view device_id, bool with_device, std::vector<Entry>& out, Fill fill,
             std::initializer_list<std::int64_t> more = {}) {
    auto st = conn.prepare(sql);
    st.bind(1, since).bind(2, cap);
    if (with_device) st.bind(3, device_id);
    int at = 4;
    for (auto v : more) st.bind(at++, v);
    while (st.step()) {
        // A row an older version, an import or a database editor left unfit to send keeps its
        // place unsent, like a waiting row that does not read: failing the page on it failed
        // every later sync with every device, and nothing after it ever reached them.
        try {
            const std::int64_t seq = st.i64(0);
            try {
                out.push_back(Entry{seq, fill(st)});
            } catch (const sqlite::RowError& e) {
                log::error("[sync] a row of the feed passed over: number {}: {}", seq, e.what());
                out.push_back(Entry{seq, CounterRow{}, false});
            }
        } catch (const sqlite::RowError& e) {
            log::error("[sync] a row of the feed passed over: {}", e.what());
        }
    }
}

// Column 0 the number, 1 the stored uuid, 16 the id; ?3 this device.
#define MAVELIN_SESSION_COLUMNS(seq)                                                                    \
    "SELECT " seq ", p.uuid, COALESCE(p.sync_key, s.audio_hash), COALESCE(p.origin_device, ?3), p.path, " \
    "p.started_at, p.ended_at, COALESCE(p.played_duration, 0), COALESCE(p.was_skipped, 0), "            \
    "COALESCE(p.was_completed, 0), COALESCE(p.naturally_ended, 0), p.play_hour, p.play_weekday, p.source, " \
    "p.listening_session_id, p.data_quality_flag, p.id FROM play_sessions p "                             \
    "LEFT JOIN track_stats s ON s.path = p.path WHERE COALESCE(p.sync_key, s.audio_hash) IS NOT NULL "

// The sessions with a stored number (?4 the last back-filled id, whose uuids are computed),
// then the back-filled ones without (?5 their first number), through the ids.
constexpr std::string_view kNumberedSessions = MAVELIN_SESSION_COLUMNS(
    "p.sync_seq") "AND p.sync_seq > ?1 AND (p.uuid IS NOT NULL OR p.id <= ?4) ORDER BY p.sync_seq LIMIT ?2";
constexpr std::string_view kBackfilledSessions = MAVELIN_SESSION_COLUMNS(
    "?5 + p.id") "AND p.id > ?1 - ?5 AND p.id <= ?4 AND p.sync_seq IS NULL AND p.uuid IS NULL "
                 "AND p.ended_at IS NOT NULL ORDER BY p.id LIMIT ?2";
#undef MAVELIN_SESSION_COLUMNS

// The sessions and thumbs of other devices waiting here for their tracks: passed on like
// those taken, so that a device further away that has the track gets them through this one.
// One walk in the feed's order for both kinds: a walk per kind skipped over every waiting
// row of the other kind after the cursor on each page, and a phone lacking most of a long
// history holds hundreds of thousands of waiting plays and hardly a thumb.
void collect_parked(sqlite::Connection& conn, std::int64_t since, std::int64_t cap, std::vector<Entry>& out) {
    auto st = conn.prepare("SELECT seq, kind, payload FROM sync_pending WHERE seq > ?1 ORDER BY seq LIMIT ?2");
    st.bind(1, since).bind(2, cap);
    while (st.step()) {
        Entry e{st.i64(0), CounterRow{}};
        try {
            if (st.text(1) == "session") e.row = deserialize_session_row(st.text(2));
            else e.row = deserialize_feedback_row(st.text(2));
        } catch (const ReadError&) {
            e.sent = false;
        }
        out.push_back(std::move(e));
    }
}
ChangeSet build_page(sqlite::Connection& conn, std::string_view device_id, std::int64_t since, std::int64_t limit) {
    const std::int64_t cap = limit == std::numeric_limits<std::int64_t>::max() ? limit : limit + 1;
    std::vector<Entry> all;
    collect(conn,
            "SELECT seq, track_key, device_id, plays, skips, completes, play_time, first_played, last_played "
            "FROM sync_counters WHERE seq > ?1 ORDER BY seq LIMIT ?2",
            since, cap, device_id, false, all, [](sqlite::Statement& s) -> AnyRow {
                return CounterRow{s.text(1), s.text(2), s.i64(3), s.i64(4), s.i64(5), s.f64(6), s.opt_text(7),
                                  s.opt_text(8)};
            });
    collect(conn, "SELECT seq, track_key, rating, hlc FROM sync_ratings WHERE seq > ?1 ORDER BY seq LIMIT ?2", since,
            cap, device_id, false, all,
            [](sqlite::Statement& s) -> AnyRow { return RatingRow{s.text(1), s.i64(2), s.text(3)}; });
    collect(conn, "SELECT seq, track_key, tag, deleted, hlc FROM sync_tags WHERE seq > ?1 ORDER BY seq LIMIT ?2",
            since, cap, device_id, false, all,
            [](sqlite::Statement& s) -> AnyRow { return TagRow{s.text(1), s.text(2), s.i64(3) != 0, s.text(4)}; });
    const auto backfilled = backfilled_sessions(conn);
    auto session = [&backfilled](sqlite::Statement& s) -> AnyRow {
        auto uuid = s.opt_text(1);
        return SessionRow{uuid ? std::move(*uuid) : backfilled->uuid_of(s.i64(16)),
                          s.text(2),         s.text(3),      s.text(4),
                          s.text(5),         s.opt_text(6),  s.f64(7),          s.i64(8) != 0,
                          s.i64(9) != 0,     s.i64(10) != 0, s.opt_i64(11),     s.opt_i64(12),
                          s.opt_text(13),    s.opt_text(14), s.opt_text(15)};
    };
    collect(conn, kNumberedSessions, since, cap, device_id, true, all, session, {backfilled ? backfilled->last : 0});
    if (backfilled)
        collect(conn, kBackfilledSessions, since, cap, device_id, true, all, session,
                {backfilled->last, backfilled->first});
    collect(conn,
            "SELECT f.sync_seq, f.uuid, COALESCE(f.sync_key, s.audio_hash), COALESCE(f.origin_device, ?3), f.path, "
            "f.thumb, f.note, f.created_at FROM track_feedback f LEFT JOIN track_stats s ON s.path = f.path "
            "WHERE f.sync_seq > ?1 AND COALESCE(f.sync_key, s.audio_hash) IS NOT NULL AND f.uuid IS NOT NULL "
            "ORDER BY f.sync_seq LIMIT ?2",
            since, cap, device_id, true, all, [](sqlite::Statement& s) -> AnyRow {
                return FeedbackRow{s.text(1), s.text(2), s.text(3), s.text(4), s.text(5), s.opt_text(6), s.text(7)};
            });
    collect_parked(conn, since, cap, all);
    collect(conn,
            "SELECT seq, name, rules_json, limit_n, order_by, deleted, hlc FROM sync_playlists WHERE seq > ?1 "
            "ORDER BY seq LIMIT ?2",
            since, cap, device_id, false, all, [](sqlite::Statement& s) -> AnyRow {
                return PlaylistRow{s.text(1), s.text(2), s.opt_i64(3), s.text(4), s.i64(5) != 0, s.text(6)};
            });
    std::stable_sort(all.begin(), all.end(), [](const Entry& a, const Entry& b) { return a.seq < b.seq; });
    // Rows numbered above a range still being filled wait for it: handing them out first
    // would move the reader's cursor past rows that get their (lower) numbers later.
    if (auto final_limit = final_seq_limit(conn)) {
        std::erase_if(all, [&](const Entry& e) { return e.seq > *final_limit; });
    }

    ChangeSet cs;
    cs.more = static_cast<std::int64_t>(all.size()) > limit;
    if (static_cast<std::int64_t>(all.size()) > limit) all.resize(static_cast<std::size_t>(limit));
    cs.seq_to = all.empty() ? since : all.back().seq;
    cs.device_id = std::string(device_id);
    cs.feed_id = load_or_create_feed_id(conn, device_id);
    for (auto& e : all) {
        if (!e.sent) continue;
        std::visit(
            [&cs](auto&& row) {
                using T = std::decay_t<decltype(row)>;
                if constexpr (std::is_same_v<T, CounterRow>) cs.counters.push_back(std::move(row));
                else if constexpr (std::is_same_v<T, RatingRow>) cs.ratings.push_back(std::move(row));
                else if constexpr (std::is_same_v<T, TagRow>) cs.tags.push_back(std::move(row));
                else if constexpr (std::is_same_v<T, SessionRow>) cs.sessions.push_back(std::move(row));
                else if constexpr (std::is_same_v<T, FeedbackRow>) cs.feedback.push_back(std::move(row));
                else cs.playlists.push_back(std::move(row));
            },
            std::move(e.row));
    }
    return cs;
}

}  // namespace

ChangeSet build_change_set(sqlite::Connection& conn, std::string_view device_id, std::int64_t since,
                           std::int64_t limit) {
    if (limit < 0) limit = 0;
    auto cs = build_page(conn, device_id, since, limit);
    // A page of nothing but unreadable waiting rows would tell the reader "more" with nothing
    // on it, which readers take for a feed that no longer moves; those rows never become
    // readable, so the page reads on past them to the rows that can be sent.
    while (cs.more && cs.rows() == 0 && cs.seq_to > since) {
        since = cs.seq_to;
        cs = build_page(conn, device_id, since, limit);
    }
    return cs;
}

}  // namespace mavelin::sync
