#include "report/sections.hpp"

#include <cmath>

#include <fmt/format.h>

#include "stats/track_resolution.hpp"

namespace mavelin::report::sections {

StreakSummary streaks(stats::StatsDatabase& db) {
    const auto s = or_default(std::optional<stats::ListeningStreaks>{},
                              [&] { return std::optional(stats::listening_streaks(db)); });
    if (!s) return {};
    return {s->current_streak, s->longest_streak, s->active_days};
}

double twin_distance(double bpm, double energy, double centroid, const SoundDna& avg) noexcept {
    // 50 BPM, 0.4 RMS and 2000 Hz each weigh as one unit.
    return std::abs(bpm - *avg.avg_bpm) / 50.0 + std::abs(energy - *avg.avg_energy) / 0.4 +
           std::abs(centroid - *avg.avg_brightness_hz) / 2000.0;
}

std::optional<ReportTrack> music_twin(stats::StatsDatabase& db, const std::optional<SoundDna>& dna,
                                      const std::vector<ReportTrack>& top) {
    if (!dna || !dna->avg_bpm || !dna->avg_energy || !dna->avg_brightness_hz) return std::nullopt;
    const SoundDna& avg = *dna;
    const auto best = read_locked(db, std::optional<std::string>{}, [&](stats::Connection& conn) {
        auto st = conn.prepare("SELECT path, bpm, rms, centroid FROM track_features WHERE bpm > 0");
        std::optional<std::string> path;
        double best_distance = 0;
        while (st.step()) {
            try {
                const double d = twin_distance(st.f64(1), st.f64(2), st.f64(3), avg);
                // Strictly smaller: among equals the row the database delivers first stays.
                if (!path || d < best_distance) {
                    path = st.text(0);
                    best_distance = d;
                }
            } catch (const sqlite::RowError&) {
            }
        }
        return path;
    });
    if (!best) return std::nullopt;
    for (const auto& t : top)
        if (t.path == *best) return t;
    // The store's own lookup locks the connection itself, so only now that it is free.
    const auto row = or_default(std::optional<stats::TrackStatsRow>{},
                                [&] { return stats::track_stats_for_path(db, *best); });
    if (!row) return std::nullopt;
    return report_track(*row, completion_of(*row));
}

std::string season_sql(std::string_view months) {
    return fmt::format(
        "SELECT SUM(played_duration), "
        "(SELECT ts.artist FROM play_sessions ps JOIN track_stats ts ON ts.path = ps.path "
        "WHERE CAST(substr(ps.started_at, 6, 2) AS INTEGER) IN ({0}) AND ts.artist IS NOT NULL AND ts.artist != '' "
        "GROUP BY ts.artist ORDER BY COUNT(*) DESC LIMIT 1) "
        "FROM play_sessions WHERE CAST(substr(started_at, 6, 2) AS INTEGER) IN ({0})",
        months);
}

namespace {
struct Season {
    double hours = 0.0;
    std::optional<std::string> top_artist;
};

Season read_season(stats::Connection& conn, std::string_view months) {
    try {
        auto st = conn.prepare(season_sql(months));
        Season s;
        if (st.step()) {
            if (!st.is_null(0)) s.hours = st.f64(0) / 3600.0;
            s.top_artist = st.opt_text(1);
        }
        return s;
    } catch (const Error&) {
        return {};
    }
}
}  // namespace

std::optional<SeasonCompare> season_compare(stats::StatsDatabase& db) {
    return read_locked(db, std::optional<SeasonCompare>{}, [](stats::Connection& conn) -> std::optional<SeasonCompare> {
        const Season summer = read_season(conn, "6,7,8");
        const Season winter = read_season(conn, "12,1,2");
        if (summer.hours + winter.hours < 0.5) return std::nullopt;
        SeasonCompare c;
        c.summer_hours = summer.hours;
        c.winter_hours = winter.hours;
        c.summer_top_artist = summer.top_artist;
        c.winter_top_artist = winter.top_artist;
        return c;
    });
}

}  // namespace mavelin::report::sections
