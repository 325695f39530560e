#include "report/sections.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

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
        // The rows are weighed in the order the tempo index holds them (tempo, then row id),
        // the order `bpm > 0` is answered in when SQLite walks that index: the table read in
        // row order and sorted stably by tempo, without a table lookup per index entry.
        struct Candidate {
            double bpm;
            double distance;
            std::string path;
        };
        std::vector<Candidate> rows;
        auto st = conn.prepare("SELECT path, bpm, rms, centroid FROM track_features WHERE +bpm > 0");
        while (st.step()) {
            try {
                const double bpm = st.f64(1);
                rows.push_back({bpm, twin_distance(bpm, st.f64(2), st.f64(3), avg), st.text(0)});
            } catch (const sqlite::RowError&) {
            }
        }
        std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.bpm < b.bpm; });
        std::optional<std::string> path;
        double best_distance = 0;
        for (auto& c : rows) {
            // Strictly smaller: among equals the row delivered first stays.
            if (!path || c.distance < best_distance) {
                path = std::move(c.path);
                best_distance = c.distance;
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

// SUM(played_duration) as SQLite forms it: an exact integer sum while every value is an
// integer (an overflow there is the statement's "integer overflow" error), otherwise the
// values added as doubles one by one in the order the rows are read.
struct SqlSum {
    std::int64_t whole = 0;
    double real = 0.0;
    bool any = false;
    bool approx = false;
    bool overflow = false;

    void add(const stats::Statement& st, int raw, int as_real) {
        const auto type = st.type(raw);
        if (type == sqlite::ColumnType::Null) return;
        any = true;
        real += st.f64(as_real);
        if (type == sqlite::ColumnType::Integer) {
            if (!approx && !overflow && __builtin_add_overflow(whole, st.i64(raw), &whole)) approx = overflow = true;
        } else {
            approx = true;
        }
    }
    double value() const noexcept { return approx ? real : static_cast<double>(whole); }
};

struct Season {
    double hours = 0.0;
    std::optional<std::string> top_artist;
};

struct ArtistKeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

}  // namespace

// Both seasons in one pass over the sessions. The rows are read as the single-season
// statement (season_sql) reads its sum, in the same order, so the hours come out to the
// same bit. Its top artist is the one with the most sessions among tracks with a named
// artist; for a tie the statement's answer depends on the plan SQLite picks (the first
// artist in byte order with the query indexes, the last without), so this takes the
// first in byte order, the answer of the program's own store.
std::optional<SeasonCompare> season_compare(stats::StatsDatabase& db) {
    return read_locked(db, std::optional<SeasonCompare>{}, [](stats::Connection& conn) -> std::optional<SeasonCompare> {
        // The artist of every path: the path texts one after another in one buffer (a
        // hundred thousand separate strings cost more to make and free than the pass).
        std::unordered_map<std::string, std::size_t, ArtistKeyHash, std::equal_to<>> artist_ids;
        std::vector<std::string> artists;
        std::string path_texts;
        std::vector<std::pair<std::size_t, std::size_t>> path_ends;  // (end in path_texts, artist)
        try {
            auto st = conn.prepare("SELECT path, artist FROM track_stats WHERE artist IS NOT NULL AND artist != ''");
            while (st.step()) {
                if (st.type(0) != sqlite::ColumnType::Text || st.type(1) != sqlite::ColumnType::Text) continue;
                const std::string_view artist = st.text_view(1);
                auto it = artist_ids.find(artist);
                if (it == artist_ids.end()) {
                    it = artist_ids.emplace(std::string(artist), artists.size()).first;
                    artists.push_back(it->first);
                }
                path_texts += st.text_view(0);
                path_ends.emplace_back(path_texts.size(), it->second);
            }
        } catch (const Error&) {
            return std::nullopt;  // both statements would fail, leaving no hours either
        }
        std::unordered_map<std::string_view, std::size_t> artist_of_path;
        artist_of_path.reserve(path_ends.size());
        std::size_t begin = 0;
        for (const auto& [end, artist] : path_ends) {
            // The first row of a path, as the join finds the key's one row.
            artist_of_path.try_emplace(std::string_view(path_texts).substr(begin, end - begin), artist);
            begin = end;
        }

        std::array<SqlSum, 2> sums;  // summer, winter
        std::vector<std::array<std::int64_t, 2>> plays(artists.size(), {0, 0});
        bool failed = false;
        try {
            auto st = conn.prepare(
                "SELECT path, m, played_duration, CAST(played_duration AS REAL) FROM "
                "(SELECT path, CAST(substr(started_at, 6, 2) AS INTEGER) AS m, played_duration FROM play_sessions) "
                "WHERE m IN (6, 7, 8, 12, 1, 2)");
            // The rows come grouped by path where the covering index serves the scan, so the
            // previous path's artist is asked first.
            std::string last_path;
            std::optional<std::size_t> last_artist;
            while (st.step()) {
                const auto m = st.i64(1);
                const std::size_t season = m >= 6 && m <= 8 ? 0 : 1;
                sums[season].add(st, 2, 3);
                if (st.type(0) != sqlite::ColumnType::Text) continue;
                const std::string_view path = st.text_view(0);
                if (path != last_path) {
                    last_path.assign(path);
                    const auto it = artist_of_path.find(path);
                    last_artist = it == artist_of_path.end() ? std::nullopt : std::optional(it->second);
                }
                if (last_artist) ++plays[*last_artist][season];
            }
        } catch (const Error&) {
            failed = true;
        }

        std::array<Season, 2> seasons;
        for (std::size_t s = 0; s < 2 && !failed; ++s) {
            // A season's statement fails as a whole: no hours and no artist.
            if (sums[s].overflow) continue;
            if (sums[s].any) seasons[s].hours = sums[s].value() / 3600.0;
            std::optional<std::size_t> best;
            for (std::size_t a = 0; a < artists.size(); ++a) {
                if (plays[a][s] == 0) continue;
                if (!best || plays[a][s] > plays[*best][s] ||
                    (plays[a][s] == plays[*best][s] && artists[a] < artists[*best]))
                    best = a;
            }
            if (best) seasons[s].top_artist = artists[*best];
        }
        const Season& summer = seasons[0];
        const Season& winter = seasons[1];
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
