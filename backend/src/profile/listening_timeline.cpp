#include "profile/listening_timeline.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <string_view>

#include "stats/recent_plays.hpp"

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

// Seconds and plays per day key, keyed by the date text as the session carries it.
std::map<std::string, DayTotal, std::less<>> day_totals(Connection& conn, const std::string& cutoff) {
    std::map<std::string, DayTotal, std::less<>> totals;
    auto st = conn.prepare("SELECT started_at, played_duration FROM play_sessions WHERE started_at >= ?1");
    st.bind(1, cutoff);
    while (st.step()) {
        const std::string_view started = st.text_view(0);
        const double played = st.f64(1);
        // The date an RFC 3339 text begins with is the calendar date in its own offset.
        if (!parse_rfc3339(started)) continue;
        const std::string_view day = started.substr(0, 10);
        auto it = totals.find(day);
        if (it == totals.end()) it = totals.emplace(std::string(day), DayTotal{}).first;
        if (played > 0) it->second.seconds += played;
        ++it->second.plays;
    }
    return totals;
}

// Whole days between the track's latest session and the latest one strictly before it;
// absent with fewer than two sessions or when the look-up fails. Both read the track's own
// sessions through the path index.
class GapQuery {
public:
    explicit GapQuery(Connection& conn)
        : st_(conn.prepare(
              "SELECT CAST(julianday(latest) - julianday((SELECT started_at FROM play_sessions "
              "WHERE path = ?1 AND started_at < latest ORDER BY started_at DESC LIMIT 1)) AS INTEGER) "
              "FROM (SELECT started_at AS latest FROM play_sessions WHERE path = ?1 "
              "ORDER BY started_at DESC LIMIT 1)")) {}

    std::optional<std::int64_t> of(std::string_view path) {
        try {
            st_.reset();
            st_.bind(1, path);
            if (!st_.step()) return std::nullopt;
            return st_.opt_i64(0);
        } catch (const sqlite::Error&) {
            return std::nullopt;
        }
    }

private:
    Statement st_;
};

std::vector<ReturningFavorite> returning_favorites(Connection& conn, const std::string& cutoff) {
    std::vector<ReturningFavorite> out;
    auto st = conn.prepare(
        "SELECT path, title, artist, play_count FROM track_stats WHERE play_count >= 2 AND last_played >= ?1 "
        "ORDER BY play_count DESC LIMIT ?2");
    st.bind(1, cutoff).bind(2, kFavoriteCandidates);
    GapQuery gap(conn);
    while (out.size() < kMaxFavorites && st.step()) {
        ReturningFavorite f{.path = st.text(0), .title = st.opt_text(1), .artist = st.opt_text(2),
                            .play_count = st.u32(3)};
        const auto days = gap.of(f.path);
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
            t.returning_favorites = returning_favorites(conn, favorites_cutoff);
            return t;
        },
        kProfileLockPoisoned);
}

std::optional<TrendingArtist> trending_artist(stats::StatsDatabase& db, Timestamp now) {
    const std::string week = stats::window_cutoff(7, now);
    const std::string fortnight = stats::window_cutoff(14, now);
    return db.locked(
        [&](Connection& conn) -> std::optional<TrendingArtist> {
            auto candidates = conn.prepare(
                "SELECT ts.artist, COUNT(*) AS plays FROM play_sessions ps JOIN track_stats ts ON ps.path = ts.path "
                "WHERE ps.started_at >= ?1 AND ts.artist IS NOT NULL AND ts.artist != '' "
                "GROUP BY ts.artist ORDER BY plays DESC LIMIT 50");
            candidates.bind(1, week);
            auto before = conn.prepare(
                "SELECT COUNT(*) FROM play_sessions ps JOIN track_stats ts ON ps.path = ts.path "
                "WHERE ts.artist = ?1 AND ps.started_at >= ?2 AND ps.started_at < ?3");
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
