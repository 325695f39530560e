#include "stats/recent_plays.hpp"

#include <chrono>

#include <fmt/format.h>

#include "stats/query_rows.hpp"

namespace mavelin::stats {

using namespace std::chrono;

std::string window_cutoff(std::uint32_t days_back, Timestamp now) {
    const auto whole = floor<seconds>(now);
    const sys_seconds cutoff = whole - seconds(static_cast<std::int64_t>(days_back) * 86400);
    if (cutoff < sys_seconds(sys_days(year(1) / 1 / 1)))
        throw mavelin::Error(fmt::format("a window of {} days reaches before the first representable date", days_back));
    const auto day = floor<days>(cutoff);
    const year_month_day ymd{day};
    // The fraction of `now` carries over unchanged; take it from the stored form of now.
    const std::string now_text = rfc3339_utc(now);
    const std::string fraction = now_text.substr(19, now_text.size() - 19 - 6);
    const hh_mm_ss<seconds> hms{cutoff - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", int(ymd.year()), unsigned(ymd.month()),
                       unsigned(ymd.day()), hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                       fraction);
}

std::vector<RecentPlay> recent_plays(StatsDatabase& db, std::uint32_t limit, std::uint32_t offset) {
    return db.locked([&](Connection& conn) {
        auto st = conn.prepare(
            "SELECT ps.path, ts.title, ts.artist, ps.started_at, ps.played_duration, ps.was_skipped, "
            "ps.was_completed FROM play_sessions ps LEFT JOIN track_stats ts ON ps.path = ts.path "
            "ORDER BY ps.started_at DESC LIMIT ?1 OFFSET ?2");
        st.bind(1, static_cast<std::int64_t>(limit)).bind(2, static_cast<std::int64_t>(offset));
        return read_all_rows<RecentPlay>(st, [](const Statement& s) {
            return RecentPlay{s.text(0), s.opt_text(1), s.opt_text(2), s.text(3), f64_or_zero(s, 4), s.i32(5) == 1,
                              s.i32(6) == 1};
        });
    });
}

namespace {

// Windows up to about a year read their sessions in day order; longer ones read every
// session anyway and do better in path order, where the grouping needs no sorting.
constexpr std::uint32_t kDayOrderedWindowDays = 400;

// Sessions are counted per stored path first (from a covering index), then per path
// ignoring letter case; only then are track rows joined. The join compares ignoring case,
// so a track row takes the plays of all of its case variants. The day test is implied by
// the window test (no offset reaches a whole day) and only opens the index of play days.
std::string window_counts(std::uint32_t days_back, bool use_index_hint) {
    const bool by_day = days_back <= kDayOrderedWindowDays;
    std::string hint;
    if (use_index_hint) hint = by_day ? " INDEXED BY idx_sessions_day_cover" : " INDEXED BY idx_sessions_path_window";
    return std::string("WITH per_path AS (SELECT path, COUNT(*) AS n FROM play_sessions") + hint +
           " WHERE started_at >= ?1 AND played_duration > 0" +
           (by_day ? " AND DATE(started_at) >= DATE(?1, '-1 day')" : "") +
           " GROUP BY path), "
           "per_key AS (SELECT path AS key, SUM(n) AS n FROM per_path GROUP BY path COLLATE NOCASE) ";
}

// Prepares with the index hint; without the index (it could not be created) the same
// statement runs unhinted.
Statement prepare_window_query(Connection& conn, std::uint32_t days_back, const std::string& tail) {
    try {
        return conn.prepare(window_counts(days_back, true) + tail);
    } catch (const sqlite::Error&) {
        return conn.prepare(window_counts(days_back, false) + tail);
    }
}

}  // namespace

std::vector<TrackStatsRow> get_top_tracks_last_n_days(StatsDatabase& db, std::uint32_t days_back,
                                                      std::uint32_t limit, Timestamp now) {
    const std::string cutoff = window_cutoff(days_back, now);
    return db.locked([&](Connection& conn) {
        // Every key has at least one track row (a session needs one), so the rows of the
        // `limit` busiest keys hold a complete top list.
        auto st = prepare_window_query(
            conn, days_back,
            ", top_keys AS (SELECT key, n FROM per_key ORDER BY n DESC LIMIT ?2) "
            "SELECT ts.path, ts.title, ts.artist, ts.album, k.n AS recent_plays, ts.skip_count, ts.complete_count, "
            "ts.total_play_time, ts.duration, ts.first_played, ts.last_played, ts.rating, ts.seek_forward_count, "
            "ts.seek_backward_count FROM top_keys k JOIN track_stats ts ON ts.path = k.key COLLATE NOCASE "
            "ORDER BY recent_plays DESC LIMIT ?2");
        st.bind(1, cutoff).bind(2, static_cast<std::int64_t>(limit));
        return read_all_rows<TrackStatsRow>(st, [](const Statement& s) {
            auto row = read_track_stats_row(s);
            row.play_count = static_cast<std::uint32_t>(s.i64(4));
            return row;
        });
    });
}

std::vector<ArtistPlays> top_artists_since(StatsDatabase& db, std::uint32_t days_back, std::uint32_t limit,
                                           Timestamp now) {
    const std::string cutoff = window_cutoff(days_back, now);
    return db.locked([&](Connection& conn) {
        auto st = prepare_window_query(conn, days_back,
                               "SELECT ts.artist AS artist, SUM(k.n) AS plays FROM per_key k "
                               "JOIN track_stats ts ON ts.path = k.key COLLATE NOCASE "
                               "WHERE ts.artist IS NOT NULL AND TRIM(ts.artist) != '' "
                               "GROUP BY ts.artist COLLATE NOCASE ORDER BY plays DESC LIMIT ?2");
        st.bind(1, cutoff).bind(2, static_cast<std::int64_t>(limit));
        return read_all_rows<ArtistPlays>(st, [](const Statement& s) {
            return ArtistPlays{s.text(0), static_cast<std::uint32_t>(s.i64(1))};
        });
    });
}

std::vector<TrackStatsRow> recent_tracks(StatsDatabase& db, std::uint32_t limit) {
    return db.locked([&](Connection& conn) {
        auto st = conn.prepare(std::string("SELECT ") + std::string(kTrackStatsColumns) +
                               " FROM track_stats WHERE last_played IS NOT NULL ORDER BY last_played DESC LIMIT ?1");
        st.bind(1, static_cast<std::int64_t>(limit));
        return read_all_rows<TrackStatsRow>(st, [](const Statement& s) { return read_track_stats_row(s); });
    });
}

}  // namespace mavelin::stats
