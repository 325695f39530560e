#include "stats/recent_plays.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "stats/play_summaries.hpp"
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

// The window's keys with plays, busiest first (ties in no defined order); only as many
// are ordered as asked for, more on demand.
class BusiestFirst {
public:
    explicit BusiestFirst(const FoldedCounts& plays) : less_{&plays} {
        for (std::size_t i = 0; i < plays.size(); ++i)
            if (plays.count(i) > 0) heap_.push_back(i);
        std::make_heap(heap_.begin(), heap_.end(), less_);
    }
    bool next(std::size_t& out) {
        if (heap_.empty()) return false;
        std::pop_heap(heap_.begin(), heap_.end(), less_);
        out = heap_.back();
        heap_.pop_back();
        return true;
    }

private:
    struct Fewer {
        const FoldedCounts* plays;
        bool operator()(std::size_t a, std::size_t b) const { return plays->count(a) < plays->count(b); }
    };
    Fewer less_;
    std::vector<std::size_t> heap_;
};

// The track rows of the keys busiest first, each key taking every row equal to it ignoring
// letter case, until the list is full (a key without a track row takes no place).
std::vector<TrackStatsRow> rows_busiest_first(Connection& conn, const FoldedCounts& plays, std::uint32_t limit) {
    std::vector<TrackStatsRow> out;
    auto rows = conn.prepare(std::string("SELECT ") + std::string(kTrackStatsColumns) +
                             " FROM track_stats WHERE path = ?1 COLLATE NOCASE");
    BusiestFirst order(plays);
    for (std::size_t k = 0; out.size() < limit && order.next(k);) {
        rows.reset();
        rows.bind(1, plays.folded(k));
        while (out.size() < limit && rows.step()) {
            auto row = read_track_stats_row(rows);
            row.play_count = static_cast<std::uint32_t>(plays.count(k));
            out.push_back(std::move(row));
        }
    }
    return out;
}

// Streams the window's keys keeping only the `limit` busiest; `dropped` tells whether any
// other key was seen.
FoldedCounts busiest_streamed(WindowPlays& window, std::uint32_t limit, bool& dropped) {
    struct Candidate {
        std::string key;
        std::int64_t n;
    };
    auto fewer_first = [](const Candidate& a, const Candidate& b) { return a.n > b.n; };
    std::vector<Candidate> heap;
    std::string_view key;
    std::int64_t n = 0;
    dropped = false;
    while (window.next(key, n)) {
        if (heap.size() < limit) {
            heap.push_back({std::string(key), n});
            std::push_heap(heap.begin(), heap.end(), fewer_first);
            continue;
        }
        dropped = true;
        if (n <= heap.front().n) continue;
        std::pop_heap(heap.begin(), heap.end(), fewer_first);
        heap.back().key.assign(key);
        heap.back().n = n;
        std::push_heap(heap.begin(), heap.end(), fewer_first);
    }
    FoldedCounts kept;
    for (const auto& c : heap) kept.append_distinct(c.key, c.n);
    return kept;
}

// From the play summaries. A long window streams its keys and keeps only as many of the
// busiest as the list holds; should keys without a track row leave it short, the window is
// read again in full.
std::vector<TrackStatsRow> top_tracks_from_summary(Connection& conn, const std::string& cutoff, std::uint32_t limit) {
    if (limit == 0) return {};
    WindowPlays window(conn, cutoff);
    if (!window.sorted()) return rows_busiest_first(conn, window.counts(), limit);
    bool dropped = false;
    auto out = rows_busiest_first(conn, busiest_streamed(window, limit, dropped), limit);
    if (out.size() == limit || !dropped) return out;
    WindowPlays again(conn, cutoff);
    return rows_busiest_first(conn, busiest_streamed(again, std::numeric_limits<std::uint32_t>::max(), dropped),
                              limit);
}

// Below this many paths in the window their track rows are looked up one by one; above
// it one pass over the track rows is cheaper.
constexpr std::size_t kArtistLookupPaths = 4000;

constexpr const char* kNamedArtist = "artist IS NOT NULL AND TRIM(artist) != ''";

// The named track rows in NOCASE order of their paths, beside the window's keys in the
// same order as `next` hands them out: each row takes the count of the key equal to its
// path ignoring case.
template <class Next>
void join_sorted(Connection& conn, Next&& next, FoldedCounts& artists) {
    // The named test is applied here, as SQLite's TRIM would (a text of spaces alone is
    // blank), rather than by a TRIM per row.
    auto st = conn.prepare("SELECT path, artist FROM track_stats WHERE artist IS NOT NULL ORDER BY path COLLATE NOCASE");
    std::string folded;
    std::string_view key;
    std::int64_t n = 0;
    bool more = next(key, n);
    while (more && st.step()) {
        if (st.type(0) != sqlite::ColumnType::Text) continue;  // never equal to a text path
        fold_ascii_case_into(folded, st.text_view(0));
        while (more && key < folded) more = next(key, n);
        if (!more || key != folded) continue;
        const auto artist = st.text_view(1);
        if (artist.find_first_not_of(' ') != std::string_view::npos) artists.add(artist, n);
    }
}

std::vector<ArtistPlays> top_artists_from_summary(Connection& conn, const std::string& cutoff, std::uint32_t limit) {
    WindowPlays window(conn, cutoff);
    // Artists folded as NOCASE folds them; each keeps the text of one of its rows.
    FoldedCounts artists;
    const FoldedCounts& plays = window.counts();
    if (window.sorted()) {
        join_sorted(conn, [&](std::string_view& key, std::int64_t& n) { return window.next(key, n); }, artists);
    } else if (plays.size() > kArtistLookupPaths) {
        // One ordered pass over the track rows beside the window's keys sorted here.
        std::vector<std::size_t> order;
        order.reserve(plays.size());
        for (std::size_t k = 0; k < plays.size(); ++k)
            if (plays.count(k) > 0) order.push_back(k);
        std::sort(order.begin(), order.end(),
                  [&](std::size_t a, std::size_t b) { return plays.folded(a) < plays.folded(b); });
        std::size_t i = 0;
        join_sorted(
            conn,
            [&](std::string_view& key, std::int64_t& n) {
                if (i == order.size()) return false;
                key = plays.folded(order[i]);
                n = plays.count(order[i++]);
                return true;
            },
            artists);
    } else {
        auto st = conn.prepare(fmt::format("SELECT artist FROM track_stats WHERE path = ?1 COLLATE NOCASE AND {}",
                                           kNamedArtist));
        for (std::size_t k = 0; k < plays.size(); ++k) {
            if (plays.count(k) <= 0) continue;
            st.reset();
            st.bind(1, plays.folded(k));
            while (st.step()) artists.add(st.text_view(0), plays.count(k));
        }
    }
    // Ordered on the 64-bit sums, as the statement orders them; the 32-bit field comes last.
    std::vector<ArtistPlays> out;
    BusiestFirst order(artists);
    for (std::size_t a = 0; out.size() < limit && order.next(a);)
        out.push_back(ArtistPlays{std::string(artists.first_text(a)), static_cast<std::uint32_t>(artists.count(a))});
    return out;
}

}  // namespace

std::vector<TrackStatsRow> get_top_tracks_last_n_days(StatsDatabase& db, std::uint32_t days_back,
                                                      std::uint32_t limit, Timestamp now) {
    const std::string cutoff = window_cutoff(days_back, now);
    return db.locked([&](Connection& conn) {
        if (play_summaries_ready(conn)) return top_tracks_from_summary(conn, cutoff, limit);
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
        if (play_summaries_ready(conn)) return top_artists_from_summary(conn, cutoff, limit);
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
