#include "profile/listening_timeline.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "stats/audio_hash.hpp"
#include "stats/recent_plays.hpp"
#include "stats/start_day.hpp"
#include "stats/stats_schema.hpp"
#include "stats/time_stats.hpp"
#include "stats/top_lists.hpp"

namespace mavelin::profile {

using namespace std::chrono;
using stats::Connection;
using stats::Statement;

namespace {

constexpr std::uint32_t kMinDays = 7;
constexpr std::uint32_t kMaxDays = 365;
constexpr std::uint32_t kFavoriteWindowDays = 30;
constexpr std::uint32_t kFavoriteGapDays = 30;
constexpr int kFavoriteCandidates = 200;
constexpr std::size_t kMaxFavorites = 10;
constexpr std::uint32_t kMinTrendingPlays = 3;

struct DayTotal {
    double seconds = 0.0;
    std::uint32_t plays = 0;
};

using DayTotals = std::map<std::string, DayTotal, std::less<>>;

// Sessions added to their days: the date an RFC 3339 text begins with is the calendar date
// in its own offset. Sessions come mostly day by day, so the day of the last one is kept
// at hand.
class DayAdder {
public:
    explicit DayAdder(DayTotals& totals) : totals_(totals), last_(totals.end()) {}
    void add(std::string_view started, double played) {
        if (!parse_rfc3339(started)) return;
        const std::string_view day = started.substr(0, 10);
        if (last_ == totals_.end() || last_->first != day) {
            last_ = totals_.find(day);
            if (last_ == totals_.end()) last_ = totals_.emplace(std::string(day), DayTotal{}).first;
        }
        if (played > 0) last_->second.seconds += played;
        ++last_->second.plays;
    }

private:
    DayTotals& totals_;
    DayTotals::iterator last_;
};

// The window's sessions in the start-time index's order where there is one (latest start
// first, equal starts by id), the order their seconds have always been summed in; without
// it as the table holds them.
DayTotals day_totals_as_planned(Connection& conn, const std::string& cutoff, bool indexed) {
    DayTotals totals;
    DayAdder days(totals);
    auto st = conn.prepare(indexed ? "SELECT started_at, played_duration FROM play_sessions WHERE "
                                     MAVELIN_STARTED_FROM("started_at", "?1") " ORDER BY "
                                     MAVELIN_NEWEST_FIRST("started_at") ", rowid"
                                   : "SELECT started_at, played_duration FROM play_sessions WHERE started_at >= ?1");
    st.bind(1, cutoff);
    while (st.step()) days.add(st.text_view(0), st.f64(1));
    return totals;
}

// Sessions are written as they are played, so the window's ones mostly lie together in
// the table in the order of their starts: read from the newest id down (or, for a history
// written newest first, from the oldest up), the table's rows come in the index's order
// without a look-up of each row through the index. A stretch of ids holding many more rows
// than the window, or a start later than the one before it (a play recorded late, an
// imported history), leaves the reading to the index. A run of equal starts is added lowest
// id first, as the index holds it, so every day's seconds are summed in the same order and
// come out the same to the last bit.
std::optional<DayTotals> day_totals_in_id_order(Connection& conn, const std::string& cutoff, std::int64_t first,
                                                std::int64_t last, bool newest_id_first) {
    auto st = conn.prepare(fmt::format(
        "SELECT started_at, played_duration FROM play_sessions WHERE rowid BETWEEN ?1 AND ?2 "
        "AND +started_at >= ?3 ORDER BY rowid {}",
        newest_id_first ? "DESC" : "ASC"));
    st.bind(1, first).bind(2, last).bind(3, cutoff);
    DayTotals totals;
    DayAdder days(totals);
    std::string run_start;
    std::vector<double> run;
    auto flush = [&] {
        if (newest_id_first)
            for (auto it = run.rbegin(); it != run.rend(); ++it) days.add(run_start, *it);
        else
            for (double played : run) days.add(run_start, played);
        run.clear();
    };
    while (st.step()) {
        if (st.type(0) != sqlite::ColumnType::Text) return std::nullopt;
        const std::string_view started = st.text_view(0);
        if (!run.empty() && started != run_start) {
            if (started > std::string_view(run_start)) return std::nullopt;
            flush();
        }
        if (run.empty()) run_start.assign(started);
        run.push_back(st.f64(1));
    }
    flush();
    return totals;
}

// Whether the ids of the newest sessions follow their starts one way or the other: a look
// at a few index entries that spares a history written in no such order the pass over the
// window's entries below.
bool ids_follow_starts(Connection& conn, const std::string& cutoff) {
    auto st = conn.prepare(
        "SELECT rowid, started_at FROM play_sessions WHERE " MAVELIN_STARTED_FROM("started_at", "?1") " ORDER BY "
        MAVELIN_NEWEST_FIRST("started_at") " LIMIT 64");
    st.bind(1, cutoff);
    int direction = 0;
    std::int64_t previous_id = 0;
    std::string previous_start;
    for (bool first = true; st.step(); first = false) {
        if (st.type(1) != sqlite::ColumnType::Text) return false;
        const std::int64_t id = st.i64(0);
        const std::string_view start = st.text_view(1);
        if (!first && start != previous_start) {
            const int d = id < previous_id ? -1 : 1;
            if (direction != 0 && d != direction) return false;
            direction = d;
        }
        previous_id = id;
        previous_start.assign(start);
    }
    return true;
}

std::optional<DayTotals> day_totals_by_id(Connection& conn, const std::string& cutoff) {
    if (!ids_follow_starts(conn, cutoff)) return std::nullopt;
    auto span = conn.prepare("SELECT MIN(rowid), MAX(rowid), COUNT(*) FROM play_sessions WHERE "
                             MAVELIN_STARTED_FROM("started_at", "?1"));
    span.bind(1, cutoff);
    if (!span.step() || span.is_null(0)) return DayTotals{};
    const std::int64_t first = span.i64(0), last = span.i64(1), rows = span.i64(2);
    if (last - first > 2 * rows + 1000) return std::nullopt;
    for (bool newest_id_first : {true, false})
        if (auto totals = day_totals_in_id_order(conn, cutoff, first, last, newest_id_first)) return totals;
    return std::nullopt;
}

// Seconds and plays per day key, keyed by the date text as the session carries it.
// Without the start-time index (a store whose background build has not made it yet) the
// sessions are read as the table holds them.
DayTotals day_totals(Connection& conn, const std::string& cutoff) {
    if (!stats::start_index_built(conn)) return day_totals_as_planned(conn, cutoff, false);
    if (auto totals = day_totals_by_id(conn, cutoff)) return std::move(*totals);
    return day_totals_as_planned(conn, cutoff, true);
}

// Whole days between the track's latest session and the latest one strictly before it;
// absent with fewer than two sessions or when the look-up fails. Both read the track's own
// sessions through the path index, and with `hash` those of every copy of its recording
// (a phone's plays are stored under the phone's path). Sessions dated from `end` on (a
// clock that ran ahead) are no plays of the track's past: measured against one, a track
// played yesterday came back after decades. With `since`, also absent when the latest
// session lies before it.
class GapQuery {
public:
#define MAVELIN_PLAYS_OF_RECORDING "path IN (SELECT ?1 UNION ALL SELECT path FROM track_stats WHERE audio_hash = ?4)"
    GapQuery(Connection& conn, std::string end)
        : st_(conn.prepare(
              "SELECT CAST(julianday(latest) - julianday((SELECT started_at FROM play_sessions WHERE "
              MAVELIN_PLAYS_OF_RECORDING " AND started_at < latest ORDER BY started_at DESC LIMIT 1)) AS INTEGER), "
              "latest >= ?3 FROM (SELECT started_at AS latest FROM play_sessions WHERE " MAVELIN_PLAYS_OF_RECORDING
              " AND started_at < ?2 ORDER BY started_at DESC LIMIT 1)")),
          end_(std::move(end)) {}
#undef MAVELIN_PLAYS_OF_RECORDING

    std::optional<std::int64_t> of(std::string_view path, const std::optional<std::string>& hash,
                                   const std::optional<std::string>& since) {
        try {
            st_.reset();
            st_.bind(1, path).bind(2, end_);
            if (since)
                st_.bind(3, *since);
            else
                st_.bind(3, nullptr);
            if (hash)
                st_.bind(4, *hash);
            else
                st_.bind(4, nullptr);
            if (!st_.step()) return std::nullopt;
            if (since && st_.opt_i64(1) != 1) return std::nullopt;
            return st_.opt_i64(0);
        } catch (const sqlite::Error&) {
            return std::nullopt;
        }
    }

private:
    Statement st_;
    std::string end_;
};

// The candidates are read from the window of last plays, a few rows, rather than down the
// play counts past every track not played lately; equal counts keep the order the count
// index gave them, by row. A recording kept twice (a file here and a phone's copy of it,
// both carrying its counters) is one candidate, under the copy that stands for it in the
// top lists: listed per copy, one song came back twice, each time by the gap between the
// plays of one copy alone.
std::vector<ReturningFavorite> returning_favorites(stats::StatsDatabase& db, Connection& conn,
                                                 const std::string& cutoff, const std::string& end) {
    std::vector<ReturningFavorite> out;
    const bool copies = stats::has_recording_copies(db, conn);
    const std::set<std::string> stood_for = copies ? stats::copies_stood_for(db, conn) : std::set<std::string>{};
    auto st = conn.prepare(fmt::format(
        "SELECT path, title, artist, play_count, last_played >= ?3, {} FROM track_stats WHERE +play_count >= 2 AND "
        "last_played >= ?1 ORDER BY +play_count DESC, rowid LIMIT ?2",
        copies ? "audio_hash" : "NULL"));
    st.bind(1, cutoff)
        .bind(2, static_cast<std::int64_t>(kFavoriteCandidates) + static_cast<std::int64_t>(stood_for.size()))
        .bind(3, end);
    GapQuery gap(conn, end);
    for (int candidates = 0; out.size() < kMaxFavorites && candidates < kFavoriteCandidates && st.step();) {
        if (stood_for.contains(st.text(0))) continue;
        ++candidates;
        ReturningFavorite f{.path = st.text(0), .title = st.opt_text(1), .artist = st.opt_text(2),
                            .play_count = st.u32(3)};
        // A last play dated after today tells nothing of the window: the sessions must.
        const bool ahead = st.opt_i64(4) == 1;
        // A hash of a block of digital silence is shared by songs that only end alike.
        std::optional<std::string> hash;
        if (st.type(5) == sqlite::ColumnType::Text && !stats::audio_hash_of_uniform_block(st.text_view(5)))
            hash = st.text(5);
        const auto days = gap.of(f.path, hash, ahead ? std::optional(cutoff) : std::nullopt);
        if (!days || *days < kFavoriteGapDays) continue;
        f.last_gap_days = static_cast<std::uint32_t>(std::min<std::int64_t>(*days, UINT32_MAX));
        out.push_back(std::move(f));
    }
    return out;
}

}  // namespace

ListeningTimeline listening_timeline(stats::StatsDatabase& db, std::uint32_t days_wanted, Timestamp now) {
    const std::uint32_t n = std::clamp(days_wanted, kMinDays, kMaxDays);
    const std::string cutoff = stats::window_cutoff(n, now);
    const std::string favorites_cutoff = stats::window_cutoff(kFavoriteWindowDays, now);
    return db.locked(
        [&](Connection& conn) {
            ListeningTimeline t;
            const auto totals = day_totals(conn, cutoff);
            // Keys outside the listed dates (the cut-off's own date, a date ahead of today)
            // count nowhere.
            t.days.reserve(n);
            const sys_days today = floor<days>(now);
            for (std::uint32_t i = 0; i < n; ++i) {
                TimelineDay d{.date = date_text(today - days(static_cast<int>(n - 1 - i)))};
                if (auto it = totals.find(d.date); it != totals.end()) {
                    d.minutes = it->second.seconds / 60.0;
                    d.play_count = it->second.plays;
                }
                t.days.push_back(std::move(d));
            }
            const TimelineDay* biggest = nullptr;
            for (const auto& d : t.days)
                if (!biggest || d.minutes >= biggest->minutes) biggest = &d;
            if (biggest && biggest->minutes > 0) t.biggest_day = *biggest;
            t.returning_favorites = returning_favorites(db, conn, favorites_cutoff, stats::day_after_today(now));
            return t;
        },
        kProfileLockPoisoned);
}

std::optional<TrendingArtist> trending_artist(stats::StatsDatabase& db, Timestamp now) {
    const std::string week = stats::window_cutoff(7, now);
    const std::string fortnight = stats::window_cutoff(14, now);
    // A play dated after today (a clock that ran ahead) would stay this week's until its date.
    const std::string tomorrow = stats::day_after_today(now);
    return db.locked(
        [&](Connection& conn) -> std::optional<TrendingArtist> {
            auto candidates = conn.prepare(
                "SELECT ts.artist, COUNT(*) AS plays FROM play_sessions ps JOIN track_stats ts ON ps.path = ts.path "
                "WHERE " MAVELIN_STARTED_BETWEEN("ps.started_at", "?1", "?2")
                " AND ts.artist IS NOT NULL AND ts.artist != '' GROUP BY ts.artist ORDER BY plays DESC LIMIT 50");
            candidates.bind(1, week).bind(2, tomorrow);
            auto before = conn.prepare(
                "SELECT COUNT(*) FROM play_sessions ps JOIN track_stats ts ON ps.path = ts.path "
                "WHERE ts.artist = ?1 AND " MAVELIN_STARTED_BETWEEN("ps.started_at", "?2", "?3"));
            std::optional<TrendingArtist> best;
            while (candidates.step()) {
                const std::uint32_t plays = candidates.u32(1);
                if (plays < kMinTrendingPlays) continue;
                TrendingArtist c{.artist = candidates.text(0), .plays_last_week = plays};
                try {
                    before.reset();
                    before.bind(1, c.artist).bind(2, fortnight).bind(3, week);
                    c.plays_week_before = before.step() ? before.u32(0) : 0;
                } catch (const sqlite::Error&) {
                    c.plays_week_before = 0;
                }
                c.growth_factor = static_cast<double>(plays) / (static_cast<double>(c.plays_week_before) + 1.0);
                if (!best || c.growth_factor > best->growth_factor) best = std::move(c);
            }
            return best;
        },
        kProfileLockPoisoned);
}

}  // namespace mavelin::profile
