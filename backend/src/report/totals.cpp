#include "report/sections.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <tuple>

namespace mavelin::report::sections {

namespace {
constexpr std::size_t kTopListLength = 50;

std::uint32_t low_32(std::size_t n) noexcept { return static_cast<std::uint32_t>(n & 0xFFFFFFFFu); }
}  // namespace

std::optional<std::pair<std::int64_t, std::int64_t>> session_id_span(stats::Connection& conn) {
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

    void add(const stats::Statement& st, int col) {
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
bool totals_indexed(stats::Connection& conn) {
    return conn
               .query_int("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = 'play_sessions' "
                          "AND name IN ('idx_sessions_completed', 'idx_sessions_duration')")
               .value_or(0) == 2;
}
}  // namespace

SessionTotals session_totals(stats::StatsDatabase& db, std::int64_t per_batch) {
    SessionTotals t;
    std::int64_t first = 0, last = -1;
    bool indexed = false;
    const bool started = read_locked(db, false, [&](stats::Connection& conn) {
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
        if (lo != first) stats::let_waiting_callers_in();
        failed = !read_locked(db, false, [&](stats::Connection& conn) {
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

ReportGlobal report_global(const stats::GlobalStats& g, std::size_t artists, std::size_t albums,
                           const SessionTotals& s, Timestamp start) {
    ReportGlobal r;
    r.total_hours = g.total_listening_time / 3600.0;
    r.total_plays = g.total_plays;
    r.unique_tracks_played = g.unique_tracks_played;
    r.tracks_in_library = g.total_tracks;
    r.unique_artists = low_32(artists);
    r.unique_albums = low_32(albums);
    r.first_play_date = s.first_play;
    if (s.first_play) {
        if (auto first = parse_rfc3339(*s.first_play)) {
            // In seconds as doubles: two instants far apart would overflow a nanosecond count.
            using secs = std::chrono::duration<double>;
            const double diff = std::chrono::duration_cast<secs>(start.time_since_epoch()).count() -
                                std::chrono::duration_cast<secs>(first->time_since_epoch()).count();
            const double days = std::clamp(std::trunc(diff / 86400.0), 0.0,
                                           static_cast<double>(std::numeric_limits<std::uint32_t>::max()));
            r.days_since_first_play = static_cast<std::uint32_t>(days);
        }
    }
    r.completed_tracks = s.completed;
    r.longest_session_minutes = s.longest_seconds / 60.0;
    return r;
}

std::vector<ReportArtist> top_artists(const std::vector<stats::ArtistStats>& all) {
    std::vector<ReportArtist> out;
    for (std::size_t i = 0; i < all.size() && i < kTopListLength; ++i)
        out.push_back({all[i].artist, all[i].total_plays, all[i].track_count, all[i].total_play_time});
    return out;
}

std::vector<ReportAlbum> top_albums(const std::vector<stats::AlbumStats>& all) {
    std::vector<ReportAlbum> out;
    for (std::size_t i = 0; i < all.size() && i < kTopListLength; ++i)
        out.push_back({all[i].album, all[i].artist, all[i].total_plays, all[i].track_count, all[i].total_play_time});
    return out;
}

std::optional<double> completion_of(const stats::TrackStatsRow& row) noexcept {
    if (row.play_count == 0) return std::nullopt;
    return static_cast<double>(row.complete_count) / static_cast<double>(row.play_count);
}

ReportTrack report_track(const stats::TrackStatsRow& row, std::optional<double> completion_rate) {
    ReportTrack t;
    t.path = row.path;
    t.title = row.title;
    t.artist = row.artist;
    t.album = row.album;
    t.play_count = row.play_count;
    t.rating = row.rating;
    t.duration = row.duration;
    t.completion_rate = completion_rate;
    t.total_play_time = row.total_play_time;
    return t;
}

std::vector<ReportTrack> top_tracks(const std::vector<stats::TrackStatsRow>& rows) {
    std::vector<ReportTrack> out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back(report_track(r, completion_of(r)));
    return out;
}

}  // namespace mavelin::report::sections
