#include "report/sections.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <fmt/format.h>

#include "core/text_map.hpp"
#include "stats/track_resolution.hpp"

namespace mavelin::report::sections {

StreakSummary streaks(stats::StatsDatabase& db, Timestamp now) {
    const auto s = or_default(std::optional<stats::ListeningStreaks>{},
                              [&] { return std::optional(stats::listening_streaks(db, now)); });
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
    return music_twin(db, read_sound_rows(db), dna, top);
}

std::optional<ReportTrack> music_twin(stats::StatsDatabase& db, const SoundRows& rows,
                                      const std::optional<SoundDna>& dna, const std::vector<ReportTrack>& top) {
    if (!dna || !dna->avg_bpm || !dna->avg_energy || !dna->avg_brightness_hz) return std::nullopt;
    const SoundDna& avg = *dna;
    // The rows are weighed in the order `bpm > 0` is delivered by the tempo index.
    const TempoRow* best = nullptr;
    double best_distance = 0;
    for (const TempoRow& t : rows.by_tempo) {
        if (!t.weighable) continue;
        const double distance = twin_distance(t.bpm, t.rms, t.centroid, avg);
        // Strictly smaller: among equals the row delivered first stays.
        if (!best || distance < best_distance) {
            best = &t;
            best_distance = distance;
        }
    }
    if (!best) return std::nullopt;
    const std::string path(rows.path_of(*best));
    for (const auto& t : top)
        if (t.path == path) return t;
    // The store's own lookup locks the connection itself, so only now that it is free.
    const auto row = or_default(std::optional<stats::TrackStatsRow>{},
                                [&] { return stats::track_stats_for_path(db, path); });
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

    // `as_real` is CAST(value AS REAL), given for any value that is not NULL.
    void add(sqlite::ColumnType type, std::int64_t as_integer, double as_real) {
        if (type == sqlite::ColumnType::Null) return;
        any = true;
        real += as_real;
        if (type == sqlite::ColumnType::Integer) {
            if (!approx && !overflow && __builtin_add_overflow(whole, as_integer, &whole)) approx = overflow = true;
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

// The named artist of every path that has one: the track rows as the sound sections read
// them, the empty artist counting as none.
class PathArtists {
public:
    explicit PathArtists(std::shared_ptr<const TrackSide> side) : side_(std::move(side)) {}
    std::optional<std::size_t> artist_of(std::string_view path) const { return side_->named_artist_of(path); }
    const std::vector<std::string>& artists() const noexcept { return side_->artists; }

private:
    std::shared_ptr<const TrackSide> side_;
};

// How SQLite reads the season statement's sum: the order its additions take. No index of
// the sessions holds both the start and the duration, so the statement walks the table in
// row-id order; AsWritten stands for any other plan, read through the statement's own
// filter so that SQLite picks that plan for it too.
enum class SessionOrder { RowId, AsWritten };

SessionOrder season_order(stats::Connection& conn) {
    try {
        auto st = conn.prepare("EXPLAIN QUERY PLAN " + season_sql("6,7,8"));
        while (st.step()) {
            if (st.i64(1) != 0 || st.type(3) != sqlite::ColumnType::Text) continue;
            std::string_view detail = st.text_view(3);
            if (detail.rfind("SCAN ", 0) != 0) continue;
            detail.remove_prefix(5);
            if (detail.rfind("TABLE ", 0) == 0) detail.remove_prefix(6);
            return detail == "play_sessions" ? SessionOrder::RowId : SessionOrder::AsWritten;
        }
    } catch (const Error&) {
    }
    return SessionOrder::AsWritten;
}

// What the season statement computes of a session's columns, here for the stored forms
// and by SQLite itself for anything else: CAST(substr(started_at, 6, 2) AS INTEGER) and
// CAST(played_duration AS REAL). Prepared only when a value needs it.
class SessionCasts {
public:
    explicit SessionCasts(stats::Connection& conn) : conn_(conn) {}

    std::int64_t month(const stats::Statement& row, int col) {
        if (row.type(col) == sqlite::ColumnType::Text) {
            const std::string_view t = row.text_view(col);
            // substr counts characters: the first seven bytes in ASCII are seven characters.
            if (t.size() >= 7 && std::all_of(t.begin(), t.begin() + 7, [](char c) { return (c & 0x80) == 0; }) &&
                digit(t[5]) && digit(t[6]))
                return (t[5] - '0') * 10 + (t[6] - '0');
        }
        return ask(month_, "SELECT CAST(substr(?1, 6, 2) AS INTEGER)", row, col).value_or(0);
    }
    double real(const stats::Statement& row, int col) {
        const auto type = row.type(col);
        if (type == sqlite::ColumnType::Integer || type == sqlite::ColumnType::Real) return row.f64(col);
        auto& st = prepared(real_, "SELECT CAST(?1 AS REAL)");
        bind(st, row, col);
        return st.step() && !st.is_null(0) ? st.f64(0) : 0.0;
    }

private:
    static bool digit(char c) noexcept { return c >= '0' && c <= '9'; }
    stats::Statement& prepared(std::optional<stats::Statement>& st, const char* sql) {
        if (!st) st.emplace(conn_.prepare(sql));
        st->reset();
        return *st;
    }
    static void bind(stats::Statement& st, const stats::Statement& row, int col) {
        switch (row.type(col)) {
            case sqlite::ColumnType::Integer: st.bind(1, row.i64(col)); break;
            case sqlite::ColumnType::Real: st.bind(1, row.f64(col)); break;
            case sqlite::ColumnType::Text: st.bind(1, row.text_view(col)); break;
            case sqlite::ColumnType::Blob: st.bind_blob(1, row.blob(col)); break;
            case sqlite::ColumnType::Null: st.bind(1, nullptr); break;
        }
    }
    std::optional<std::int64_t> ask(std::optional<stats::Statement>& st, const char* sql, const stats::Statement& row,
                                    int col) {
        auto& s = prepared(st, sql);
        bind(s, row, col);
        if (!s.step() || s.type(0) != sqlite::ColumnType::Integer) return std::nullopt;
        return s.i64(0);
    }

    stats::Connection& conn_;
    std::optional<stats::Statement> month_, real_;
};

// One duration as SqlSum::add takes it, kept until the rows read before it are added.
struct SeasonAddition {
    double real;
    std::int64_t whole;
    sqlite::ColumnType type;
    std::uint8_t season;
};

// The sessions of the two seasons, read as the statement reads them, folded batch by batch.
struct SeasonPass {
    std::array<SqlSum, 2> sums;  // summer, winter
    std::vector<std::array<std::int64_t, 2>> plays;
    // Where set, the durations go here in the order read instead of into `sums`.
    std::vector<SeasonAddition>* deferred = nullptr;

    // Rows of (path, started_at, played_duration).
    void read(stats::Connection& conn, stats::Statement& st, const PathArtists& artists) {
        SessionCasts casts(conn);
        while (st.step()) {
            const auto m = casts.month(st, 1);
            std::size_t season = 0;
            if (m >= 6 && m <= 8)
                season = 0;
            else if (m == 12 || m == 1 || m == 2)
                season = 1;
            else
                continue;
            if (const auto type = st.type(2); type != sqlite::ColumnType::Null) {
                const std::int64_t whole = type == sqlite::ColumnType::Integer ? st.i64(2) : 0;
                const double real = casts.real(st, 2);
                if (deferred)
                    deferred->push_back({real, whole, type, static_cast<std::uint8_t>(season)});
                else
                    sums[season].add(type, whole, real);
            }
            if (st.type(0) != sqlite::ColumnType::Text) continue;
            if (const auto artist = artists.artist_of(st.text_view(0))) ++plays[*artist][season];
        }
    }
};

std::string season_rows_sql(std::string_view where) {
    return fmt::format("SELECT path, started_at, played_duration FROM play_sessions{}", where);
}

// The two seasons from their sums and their artists' plays; none below half an hour.
std::optional<SeasonCompare> season_result(const std::array<SqlSum, 2>& sums,
                                           const std::vector<std::array<std::int64_t, 2>>& plays,
                                           const std::vector<std::string>& names, bool failed) {
    std::array<Season, 2> seasons;
    for (std::size_t s = 0; s < 2 && !failed; ++s) {
        // A season's statement fails as a whole: no hours and no artist.
        if (sums[s].overflow) continue;
        if (sums[s].any) seasons[s].hours = sums[s].value() / 3600.0;
        std::optional<std::size_t> best;
        for (std::size_t a = 0; a < names.size(); ++a) {
            const auto n = plays[a][s];
            if (n == 0) continue;
            if (!best || n > plays[*best][s] || (n == plays[*best][s] && names[a] < names[*best])) best = a;
        }
        if (best) seasons[s].top_artist = names[*best];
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
}

// The track rows given, else read; null where they do not read.
std::shared_ptr<const TrackSide> side_of(stats::StatsDatabase& db, const std::vector<stats::TrackStatsRow>* tracks) {
    return tracks ? track_side_of(*tracks) : read_track_side(db);
}

}  // namespace

// Both seasons in one pass over the sessions. The rows are read as the single-season
// statement (season_sql) reads its sum, in the same order, so the hours come out to the
// same bit. Its top artist is the one with the most sessions among tracks with a named
// artist; for a tie the statement's answer depends on the plan SQLite picks (the first
// artist in byte order with the query indexes, the last without), so this takes the
// first in byte order, the answer of the program's own store.
//
// The pass goes in batches of sessions, each under the lock on its own, so play recording
// waits for one batch rather than the whole pass: windows of row ids, in the order the
// statement walks the table. A session recorded meanwhile counts when its batch is still
// to come.
std::optional<SeasonCompare> season_compare(stats::StatsDatabase& db) { return season_compare(db, nullptr); }

std::optional<SeasonCompare> season_compare(stats::StatsDatabase& db, const std::vector<stats::TrackStatsRow>* tracks,
                                           std::int64_t per_batch) {
    return season_compare(db, side_of(db, tracks), per_batch);
}

std::optional<SeasonCompare> season_compare(stats::StatsDatabase& db, std::shared_ptr<const TrackSide> side,
                                           std::int64_t per_batch) {
    // Without the artists both statements would fail, leaving no hours either.
    if (!side) return std::nullopt;
    const PathArtists artists(std::move(side));

    SeasonPass pass;
    pass.plays.assign(artists.artists().size(), {0, 0});
    bool failed = false;
    bool first_batch = true;
    const auto batch = [&](auto&& run) {
        if (failed) return;
        if (!first_batch) stats::let_waiting_callers_in();
        first_batch = false;
        try {
            db.locked([&](stats::Connection& conn) { run(conn); });
        } catch (const Error&) {
            failed = true;
        }
    };
    struct Span {
        SessionOrder order = SessionOrder::AsWritten;
        std::int64_t first = 0, last = -1;
    } span;
    batch([&](stats::Connection& conn) {
        span.order = season_order(conn);
        if (const auto ids = session_id_span(conn)) std::tie(span.first, span.last) = *ids;
    });
    if (span.order == SessionOrder::RowId) {
        for_each_id_window(span.first, span.last, per_batch, [&](std::int64_t lo, std::int64_t hi) {
            batch([&](stats::Connection& conn) {
                auto st = conn.prepare(season_rows_sql(" WHERE id >= ?1 AND id <= ?2"));
                st.bind(1, lo).bind(2, hi);
                pass.read(conn, st, artists);
            });
            return !failed;
        });
    } else {
        batch([&](stats::Connection& conn) {
            // The statement's own filter, so SQLite picks the plan it picks for the statement.
            auto st = conn.prepare(
                season_rows_sql(" WHERE CAST(substr(started_at, 6, 2) AS INTEGER) IN (6, 7, 8, 12, 1, 2)"));
            pass.read(conn, st, artists);
        });
    }

    return season_result(pass.sums, pass.plays, artists.artists(), failed);
}

// The same answer from three connections of one state, side by side: each connection takes
// the next window of row ids still unread and counts the artists' plays (which add up in
// any order) by itself. The durations of a window wait until every window before it is
// added, so the sums add in the statement's order; no window is taken more than a few
// ahead of the adding, which bounds what waits. Where the
// statement's order is not known, the single pass on `sums` instead. Each connection's
// lock is taken once.
std::optional<SeasonCompare> season_compare(stats::StatsDatabase& sums, stats::StatsDatabase& counts_low,
                                           stats::StatsDatabase& counts_high) {
    return season_compare(sums, counts_low, counts_high, [&] { return read_track_side(counts_low); });
}

std::optional<SeasonCompare> season_compare(stats::StatsDatabase& sums, stats::StatsDatabase& counts_low,
                                           stats::StatsDatabase& counts_high,
                                           const std::function<std::shared_ptr<const TrackSide>()>& track_rows) {
    SessionOrder order = SessionOrder::AsWritten;
    std::int64_t first = 0, last = -1;
    auto spanning = std::async(std::launch::async, [&] {
        return read_locked(sums, false, [&](stats::Connection& conn) {
            order = season_order(conn);
            if (const auto ids = session_id_span(conn)) std::tie(first, last) = *ids;
            return true;
        });
    });
    auto side = track_rows();
    const bool spanned = spanning.get();
    // Without the artists both statements would fail, leaving no hours either.
    if (!side || !spanned) return std::nullopt;
    if (order == SessionOrder::AsWritten)
        return season_compare(sums, std::move(side), std::numeric_limits<std::int64_t>::max());
    const PathArtists artists(std::move(side));

    // Small windows (about sixty on a million sessions): what waits to be added is a few of
    // them at a time.
    constexpr std::int64_t kWindow = 16384;
    std::vector<std::pair<std::int64_t, std::int64_t>> windows;
    for_each_id_window(first, last, kWindow, [&](std::int64_t lo, std::int64_t hi) {
        windows.emplace_back(lo, hi);
        return true;
    });
    const std::array<stats::StatsDatabase*, 3> lanes{&sums, &counts_low, &counts_high};
    constexpr std::size_t kAhead = 3;
    std::array<SeasonPass, 3> passes;
    for (auto& p : passes) p.plays.assign(artists.artists().size(), {0, 0});

    std::mutex mutex;
    std::condition_variable added;
    std::vector<std::optional<std::vector<SeasonAddition>>> waiting(windows.size());
    std::size_t taken = 0;  // the windows taken by a connection
    std::size_t next = 0;   // the first window not yet added
    bool failed = false;
    std::array<SqlSum, 2> total;
    const auto give_up = [&] {
        std::lock_guard lock(mutex);
        failed = true;
        added.notify_all();
    };
    const auto lane = [&](std::size_t l) {
        bool read = false;
        try {
            read = read_locked(*lanes[l], false, [&](stats::Connection& conn) {
                auto st = conn.prepare(season_rows_sql(" WHERE id >= ?1 AND id <= ?2"));
                for (;;) {
                    std::size_t k = 0;
                    {
                        std::unique_lock lock(mutex);
                        added.wait(lock, [&] { return failed || taken < next + kAhead; });
                        if (failed) return false;
                        if (taken == windows.size()) break;
                        k = taken++;
                    }
                    std::vector<SeasonAddition> values;
                    passes[l].deferred = &values;
                    st.reset();
                    st.bind(1, windows[k].first).bind(2, windows[k].second);
                    passes[l].read(conn, st, artists);
                    std::lock_guard lock(mutex);
                    waiting[k] = std::move(values);
                    for (; next < waiting.size() && waiting[next]; ++next) {
                        for (const auto& a : *waiting[next]) total[a.season].add(a.type, a.whole, a.real);
                        waiting[next].reset();
                    }
                    added.notify_all();
                }
                return true;
            });
        } catch (...) {
            // The other lanes would wait for this one's windows.
            give_up();
            throw;
        }
        if (!read) give_up();
    };
    auto second = std::async(std::launch::async, lane, 1);
    auto third = std::async(std::launch::async, lane, 2);
    lane(0);
    second.get();
    third.get();
    for (std::size_t a = 0; a < passes[0].plays.size(); ++a)
        for (std::size_t s = 0; s < 2; ++s) passes[0].plays[a][s] += passes[1].plays[a][s] + passes[2].plays[a][s];
    return season_result(total, passes[0].plays, artists.artists(), failed);
}

}  // namespace mavelin::report::sections
