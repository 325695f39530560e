#include "stats/time_stats.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "core/text_map.hpp"
#include "stats/audio_hash.hpp"
#include "stats/hour_grid.hpp"
#include "stats/play_summaries.hpp"
#include "stats/query_rows.hpp"
#include "stats/start_day.hpp"
#include "stats/top_lists.hpp"
#include "stats/utc_day.hpp"

namespace mavelin::stats {

using namespace std::chrono;

namespace {

std::uint32_t count_of(Connection& conn, const std::string& sql, const std::vector<std::string>& params = {}) {
    auto st = conn.prepare(sql);
    for (std::size_t i = 0; i < params.size(); ++i) st.bind(static_cast<int>(i + 1), params[i]);
    if (!st.step()) return 0;
    return st.u32(0);
}

// The current UTC month as "YYYY-MM" and a text range around it that a stored time of that
// month always falls in (whatever its offset), so a month test can use the time index.
struct MonthWindow {
    std::string month, lo, hi;
};

MonthWindow month_window(year_month_day ymd) {
    auto first = sys_days(ymd.year() / ymd.month() / 1);
    auto next = sys_days((ymd.year() / ymd.month() + months(1)) / 1);
    return {fmt::format("{:04}-{:02}", int(ymd.year()), unsigned(ymd.month())), date_text(first - days(1)),
            date_text(next + days(1))};
}

// A sum of counts as a whole number in range: negative sums read 0, sums past the type's
// end its largest value.
std::uint32_t whole_count(double sum) {
    if (!(sum > 0)) return 0;
    if (sum >= static_cast<double>(UINT32_MAX)) return UINT32_MAX;
    return static_cast<std::uint32_t>(sum);
}

}  // namespace

std::string day_after_today(Timestamp now) { return date_text(floor<days>(now) + days(1)); }

std::string sqlite_now(Timestamp now) {
    auto secs = floor<seconds>(now);
    auto day = floor<days>(secs);
    hh_mm_ss<seconds> hms{secs - day};
    return fmt::format("{} {:02}:{:02}:{:02}", date_text(day), hms.hours().count(), hms.minutes().count(),
                       hms.seconds().count());
}

namespace {

// The four totals and the two tracks in one pass over the table: before the background
// build has made the indexes of the counts, every ORDER BY would be a pass of its own over a
// large store's rows, while the first answer waits.
constexpr std::string_view kGlobalStatsPass =
    "SELECT COUNT(*), COALESCE(SUM(play_count), 0), COALESCE(SUM(total_play_time), 0), "
    "COUNT(CASE WHEN play_count > 0 THEN 1 END), first_of_largest(play_count, path), "
    "first_of_largest(skip_count, path) FILTER (WHERE skip_count > 0) FROM track_stats";

// What names a recording: rows with one audio hash are copies of it (a copy adopts its
// counters and its first play), every other row is one of its own, as is each row of a
// uniform block's hash (define_uniform_block_hash).
constexpr std::string_view kRecordingKey =
    "CASE WHEN audio_hash IS NULL OR uniform_block_hash(audio_hash) THEN 'path:' || path "
    "ELSE 'hash:' || audio_hash END";

// The rows of hashes held by more than one row, found in the hash index alone, and per
// recording the sums beyond its largest row (the copies hold equal counters; where one lags,
// the largest is the recording's).
constexpr std::string_view kRecordingCopies =
    "SELECT COALESCE(SUM(plays - top_plays), 0), COALESCE(SUM(secs - top_secs), 0), "
    "COALESCE(SUM(played - (top_plays > 0)), 0) FROM (SELECT TOTAL(play_count) AS plays, "
    "MAX(CAST(play_count AS REAL)) AS top_plays, TOTAL(total_play_time) AS secs, "
    "MAX(CAST(total_play_time AS REAL)) AS top_secs, COUNT(CASE WHEN play_count > 0 THEN 1 END) AS played "
    "FROM track_stats WHERE audio_hash IN " MAVELIN_RECORDING_COPY_HASHES " GROUP BY audio_hash)";

}  // namespace

RecordingCopies read_recording_copies(Connection& conn) {
    if (!conn.has_column("track_stats", "audio_hash")) return {};
    define_uniform_block_hash(conn);
    auto st = conn.prepare(kRecordingCopies);
    if (!st.step()) return {};
    const double played = st.f64(2);
    return {std::max(0.0, st.f64(0)), std::max(0.0, st.f64(1)),
            played > 0 ? static_cast<std::uint32_t>(std::min(played, static_cast<double>(UINT32_MAX))) : 0u};
}

GlobalStats read_global_stats(Connection& conn) { return read_global_stats(conn, read_recording_copies(conn)); }

GlobalStats read_global_stats(Connection& conn, const RecordingCopies& copies) {
    GlobalStats g;
    sqlite::define_first_of_largest(conn);
    auto st = conn.prepare(kGlobalStatsPass);
    st.step();
    g.total_tracks = st.u32(0);
    // A count stored as a real or a text (an import or another tool wrote the row) turns
    // SQL's sum into a real: its whole part is the total, as a count reads it.
    g.total_plays = whole_count(st.f64(1) - copies.plays);
    g.total_listening_time = std::max(0.0, st.f64(2) - copies.seconds);
    const std::uint32_t played = st.u32(3);
    g.unique_tracks_played = played - std::min(played, copies.played_rows);
    auto path_of = [&](int col) -> std::optional<std::string> {
        if (st.type(col) != sqlite::ColumnType::Text) return std::nullopt;
        return st.text(col);
    };
    g.most_played_track = path_of(4);
    g.most_skipped_track = path_of(5);
    return g;
}

std::string global_stats_plan(Connection& conn) {
    sqlite::define_first_of_largest(conn);
    auto st = conn.prepare("EXPLAIN QUERY PLAN " + std::string(kGlobalStatsPass));
    std::string plan;
    while (st.step()) {
        plan += st.text(3);
        plan += '\n';
    }
    return plan;
}

GlobalStats get_global_stats(StatsDatabase& db) {
    return db.locked([&](Connection& conn) {
        // Taken before the pass: a commit of another connection after them and before the
        // pass's snapshot leaves the answer kept under marks that no longer match.
        const auto marks = sqlite::change_marks(conn);
        auto& kept = db.kept_global_stats();
        if (kept.stats && kept.marks == marks) return *kept.stats;
        kept.stats.reset();
        GlobalStats g = read_global_stats(conn);
        kept = {g, marks};
        return g;
    });
}

std::uint32_t track_count(StatsDatabase& db) {
    return db.locked([](Connection& conn) { return count_of(conn, "SELECT COUNT(*) FROM track_stats"); });
}

namespace {

// The hour and weekday figures read the per-(weekday, hour) session counts when they are
// kept, with the same filters: the summary holds the stored values as they are. Below, the
// statements over either are left for the values only SQL compares (a text or a fraction
// in an integer column); every other store is read into an HourGrid, the summary's rows or,
// before the build, one pass over the sessions, which groups without the sorting a GROUP
// BY over the sessions costs.
struct SessionCounts {
    const char* from;
    const char* count;
};

SessionCounts session_counts(Connection& conn) {
    if (hour_summaries_ready(conn)) return {"session_hour_counts", "SUM(n)"};
    return {"play_sessions", "COUNT(*)"};
}

// A count as the statements read it: one that does not fit counts as unreadable, 0.
std::uint32_t fitted(std::int64_t n) noexcept {
    return n >= 0 && n <= static_cast<std::int64_t>(UINT32_MAX) ? static_cast<std::uint32_t>(n) : 0;
}

template <std::size_t N>
std::array<std::uint32_t, N> grouped_counts(StatsDatabase& db, const char* column, const char* what) {
    const bool by_hour = std::string_view(column) == "play_hour";
    return db.locked([&](Connection& conn) {
        std::array<std::uint32_t, N> out{};
        if (const auto grid = read_hour_grid(conn, what)) {
            std::array<std::int64_t, N> sums{};
            grid->for_each([&](HourGrid::Value w, HourGrid::Value h, std::int64_t n) {
                const auto slot = by_hour ? h : w;
                if (slot && *slot >= 0 && static_cast<std::size_t>(*slot) < N) sums[static_cast<std::size_t>(*slot)] += n;
            });
            for (std::size_t i = 0; i < N; ++i) out[i] = fitted(sums[i]);
            return out;
        }
        const auto src = session_counts(conn);
        auto st = conn.prepare(fmt::format("SELECT {0}, {2} FROM {1} WHERE {0} IS NOT NULL GROUP BY {0}", column,
                                           src.from, src.count));
        for_each_readable_row(st, what, [&](const Statement& s) {
            auto slot = s.i32(0);
            auto n = s.u32(1);
            if (slot >= 0 && static_cast<std::size_t>(slot) < N) out[static_cast<std::size_t>(slot)] = n;
        });
        return out;
    });
}

}  // namespace

HourCounts get_hourly_stats(StatsDatabase& db) { return grouped_counts<24>(db, "play_hour", "hourly stats"); }

WeekdayCounts get_weekday_stats(StatsDatabase& db) {
    return grouped_counts<7>(db, "play_weekday", "weekday stats");
}

Heatmap get_listening_heatmap(StatsDatabase& db) {
    return db.locked([](Connection& conn) {
        Heatmap grid{};
        if (const auto counts = read_hour_grid(conn, "listening heatmap")) {
            counts->for_each([&](HourGrid::Value w, HourGrid::Value h, std::int64_t n) {
                if (w && h && *w >= 0 && *w < 7 && *h >= 0 && *h < 24) grid[*w][*h] = fitted(n);
            });
            return grid;
        }
        const auto src = session_counts(conn);
        auto st = conn.prepare(fmt::format(
            "SELECT play_weekday, play_hour, {1} FROM {0} "
            "WHERE play_weekday BETWEEN 0 AND 6 AND play_hour BETWEEN 0 AND 23 "
            "GROUP BY play_weekday, play_hour",
            src.from, src.count));
        for_each_readable_row(st, "listening heatmap", [&](const Statement& s) {
            auto w = s.i32(0);
            auto h = s.i32(1);
            auto n = s.u32(2);
            if (w >= 0 && w < 7 && h >= 0 && h < 24) grid[w][h] = n;
        });
        return grid;
    });
}

std::vector<std::uint32_t> get_daily_play_counts(StatsDatabase& db, std::int32_t days_wanted, Timestamp now) {
    const auto n = static_cast<std::size_t>(std::clamp(days_wanted, 1, 365));
    const std::string now_text = sqlite_now(now);
    return db.locked([&](Connection& conn) {
        // The window's days of the start-time index, each play's UTC day computed from its
        // stored start (the index holds only the day it was written on), counted here:
        // through UtcDay no DATE() call per row, and no sorted record per row for the grouping.
        auto st = conn.prepare("SELECT started_at FROM play_sessions WHERE "
                               MAVELIN_STARTED_FROM("started_at", "DATE(?1, ?2)"));
        st.bind(1, now_text).bind(2, fmt::format("-{} days", n - 1));
        UtcDay utc_day(conn);
        DayCounts per_day;  // the rows come in the index's order
        for_each_readable_row(st, "daily play counts", [&](const Statement& s) {
            if (const auto day = utc_day.of(s, 0)) per_day.add(*day);
        });
        // The window's dates are listed here rather than by a statement per day; a day
        // without plays stays 0, and a play dated after today counts nowhere.
        std::vector<std::uint32_t> out(n, 0);
        const sys_days today = floor<days>(now);
        for (std::size_t i = 0; i < n; ++i) {
            auto it = per_day.counts().find(date_text(today - days(static_cast<int>(n - 1 - i))));
            if (it != per_day.counts().end()) out[i] = static_cast<std::uint32_t>(it->second);
        }
        return out;
    });
}

DayPeriods get_time_of_day_stats(StatsDatabase& db) {
    static constexpr const char* kPeriods[4] = {
        "play_hour >= 6 AND play_hour < 12",
        "play_hour >= 12 AND play_hour < 18",
        "play_hour >= 18 AND play_hour < 22",
        "play_hour >= 22 OR play_hour < 6",
    };
    return db.locked([](Connection& conn) {
        DayPeriods out{};
        if (const auto grid = read_hour_grid(conn, "time of day stats")) {
            std::array<std::int64_t, 4> sums{};
            grid->for_each([&](HourGrid::Value, HourGrid::Value h, std::int64_t n) {
                if (!h) return;
                sums[*h >= 6 && *h < 12 ? 0 : *h >= 12 && *h < 18 ? 1 : *h >= 18 && *h < 22 ? 2 : 3] += n;
            });
            for (std::size_t i = 0; i < 4; ++i) out[i] = fitted(sums[i]);
            return out;
        }
        const bool summary = hour_summaries_ready(conn);
        for (std::size_t i = 0; i < 4; ++i) {
            // A failed count is a failure of the answer, not a period without plays.
            try {
                out[i] = count_of(conn, summary ? fmt::format("SELECT COALESCE(SUM(n), 0) FROM session_hour_counts "
                                                              "WHERE {}",
                                                              kPeriods[i])
                                                : fmt::format("SELECT COUNT(*) FROM play_sessions WHERE {}",
                                                              kPeriods[i]));
            } catch (const sqlite::Error& e) {
                log::error("[stats] time of day stats failed: {}", e.what());
                throw;
            }
        }
        return out;
    });
}

DiscoveryStats get_discovery_stats(StatsDatabase& db, Timestamp now) {
    const std::string now_text = sqlite_now(now);
    const MonthWindow mw = month_window(year_month_day{floor<days>(now)});
    // A first play or a session dated after today would otherwise stay a discovery or a
    // repeat of this week's every week until its date came.
    const std::string tomorrow = day_after_today(now);
    return db.locked([&](Connection& conn) {
        DiscoveryStats d;
        define_uniform_block_hash(conn);
        const std::uint32_t played = count_of(conn, "SELECT COUNT(*) FROM track_stats WHERE play_count > 0");
        d.total_unique_tracks = played - std::min(played, read_recording_copies(conn).played_rows);
        d.discoveries_this_week = count_of(conn,
                                           fmt::format("SELECT COUNT(DISTINCT {}) FROM track_stats WHERE "
                                                       MAVELIN_STARTED_BETWEEN("first_played", "date(?1, '-7 days')",
                                                                               "?2"),
                                                       kRecordingKey),
                                           {now_text, tomorrow});
        d.discoveries_this_month = count_of(conn,
                                            fmt::format("SELECT COUNT(DISTINCT {}) FROM track_stats WHERE "
                                                        MAVELIN_STARTED_BETWEEN("first_played", "?2", "min(?3, ?4)")
                                                        " AND strftime('%Y-%m', first_played) = ?1",
                                                        kRecordingKey),
                                            {mw.month, mw.lo, mw.hi, tomorrow});
        // The week's repeats, the month's and the month's sessions in one read of the
        // sessions since the earlier of the two starts: before the start-time index is built
        // that is one pass over every session rather than three. A session's track row, if
        // any (one at most, by its key), is what the repeats ask of it; a failing read
        // counts as none of them.
        std::uint32_t sessions = 0;
        try {
            auto st = conn.prepare(
                "SELECT COUNT(CASE WHEN ps.started_at >= date(?1, '-7 days') "
                "AND ts.first_played < date(?1, '-7 days') THEN 1 END), "
                "COUNT(CASE WHEN ps.started_at >= ?3 AND ps.started_at < ?4 AND strftime('%Y-%m', ps.started_at) = ?2 "
                "AND strftime('%Y-%m', ts.first_played) < ?2 THEN 1 END), "
                "COUNT(CASE WHEN ps.started_at >= ?3 AND ps.started_at < ?4 "
                "AND strftime('%Y-%m', ps.started_at) = ?2 THEN 1 END) "
                "FROM play_sessions ps LEFT JOIN track_stats ts ON ps.path = ts.path "
                "WHERE " MAVELIN_STARTED_BETWEEN("ps.started_at", "min(date(?1, '-7 days'), ?3)", "?5"));
            st.bind(1, now_text).bind(2, mw.month).bind(3, mw.lo).bind(4, mw.hi).bind(5, tomorrow);
            if (st.step()) {
                d.repeats_this_week = st.u32(0);
                d.repeats_this_month = st.u32(1);
                sessions = st.u32(2);
            }
        } catch (const sqlite::Error&) {
            d.repeats_this_week = d.repeats_this_month = 0;
        }
        d.discovery_rate =
            sessions > 0 ? static_cast<double>(d.discoveries_this_month) / static_cast<double>(sessions) : 0.0;
        return d;
    });
}

namespace {

// The months of the window folded from its rows in the start-time index's order, newest
// text first. A row's month is that of its UTC day, which lies at most a day after its
// text's own date (and never after that for the stored form), so near a month's edge the
// rows of two months interleave: a month stays open until the texts have passed more than a
// day before its first day, and is then closed and its distinct paths freed. A row of a
// month already closed (a text whose UTC day lies far from its own date) ends the fold;
// the caller then folds again with every month kept open.
class MonthFold {
public:
    // Rows of a UTC day after `today` count in no month.
    // `copies`: the recording number of each row that is a copy of one (rows of one audio
    // hash, a file here and a phone's copy), so that a song heard from two of them is one
    // of its month's tracks.
    MonthFold(Connection& conn, bool keep_open, std::string today, const TextMap<std::uint32_t>& copies)
        : utc_day_(conn), keep_open_(keep_open), today_(std::move(today)), copies_(copies) {}

    // False when a row came for a closed month.
    bool add(const Statement& s) {
        const auto day = utc_day_.of(s, 0);
        if (!day || *day > today_) return true;
        const std::string_view month = day->substr(0, 7);
        const std::string_view path = s.text_view(1);
        Month* m = open_month(month);
        if (!m) return false;
        ++m->figures.play_count;
        if (!s.is_null(2)) {
            try {
                m->figures.total_play_time += s.f64(2);
                m->any_time = true;
            } catch (const sqlite::RowError&) {
            }
        }
        if (const auto copy = copies_.empty() ? copies_.end() : copies_.find(path); copy != copies_.end())
            m->recordings.insert(copy->second);
        else
            m->paths.emplace(path);
        if (!keep_open_ && s.type(0) == sqlite::ColumnType::Text)
            if (const auto at = parse_date(s.text_view(0).substr(0, 10))) close_before(*at + days(1));
        return true;
    }

    // Newest month first.
    std::vector<MonthlyListening> finish() {
        while (!open_.empty()) close(open_.begin());
        std::sort(done_.begin(), done_.end(),
                  [](const MonthlyListening& a, const MonthlyListening& b) { return a.month > b.month; });
        return std::move(done_);
    }

private:
    // A month's distinct paths live in an arena freed as the month closes: most plays of a
    // month are of paths new to it, and a node and a string each per play would cost more
    // than the reading.
    struct Month {
        explicit Month(std::string_view month) : figures{std::string(month)}, paths(&arena), recordings(&arena) {
            first_day = parse_date(figures.month + "-01");
        }
        MonthlyListening figures;
        std::optional<sys_days> first_day;
        bool any_time = false;
        std::pmr::monotonic_buffer_resource arena;
        std::pmr::unordered_set<std::pmr::string> paths;  // of rows that are no copies
        std::pmr::unordered_set<std::uint32_t> recordings;
    };

    Month* open_month(std::string_view month) {
        for (auto& m : open_)
            if (m->figures.month == month) return m.get();
        for (const auto& d : done_)
            if (d.month == month) return nullptr;
        open_.push_back(std::make_unique<Month>(month));
        return open_.back().get();
    }

    // Closes the months that begin after `latest`, the latest UTC day a later row can have.
    void close_before(sys_days latest) {
        for (auto it = open_.begin(); it != open_.end();) {
            if ((*it)->first_day && *(*it)->first_day > latest) it = close(it);
            else ++it;
        }
    }

    std::vector<std::unique_ptr<Month>>::iterator close(std::vector<std::unique_ptr<Month>>::iterator it) {
        auto& m = **it;
        m.figures.unique_tracks = static_cast<std::uint32_t>(m.paths.size() + m.recordings.size());
        if (!m.any_time) m.figures.total_play_time = 0.0;
        done_.push_back(std::move(m.figures));
        return open_.erase(it);
    }

    UtcDay utc_day_;
    bool keep_open_;
    std::string today_;
    const TextMap<std::uint32_t>& copies_;
    std::vector<std::unique_ptr<Month>> open_;
    std::vector<MonthlyListening> done_;
};

}  // namespace

std::vector<MonthlyListening> monthly_listening(StatsDatabase& db, std::uint32_t months_wanted, Timestamp now) {
    const std::string now_text = sqlite_now(now);
    // A play dated after today would list a month to come, newest first.
    const std::string today = date_text(floor<days>(now));
    const std::string tomorrow = day_after_today(now);
    return db.locked([&](Connection& conn) {
        TextMap<std::uint32_t> copies;
        if (prepare_recording_copies(db, conn)) {
            TextMap<std::uint32_t> numbers;  // by audio hash
            auto st = conn.prepare("SELECT path, audio_hash FROM track_stats WHERE audio_hash IN "
                                   MAVELIN_RECORDING_COPY_HASHES);
            while (st.step()) {
                if (st.type(0) != sqlite::ColumnType::Text || st.type(1) != sqlite::ColumnType::Text) continue;
                const auto number = numbers.try_emplace(st.text(1), static_cast<std::uint32_t>(numbers.size())).first;
                copies.emplace(st.text(0), number->second);
            }
        }
        // The window's rows in the start-time index's order (no sorting of the window); the
        // month of a time is the first seven characters of its UTC day.
        auto st = conn.prepare(
            "SELECT started_at, path, played_duration FROM play_sessions "
            "WHERE " MAVELIN_STARTED_FROM("started_at", "date(?2, '-' || ?1 || ' months')") " ORDER BY "
            MAVELIN_NEWEST_FIRST("started_at") ", rowid");
        auto fold = [&](bool keep_open) -> std::optional<std::vector<MonthlyListening>> {
            MonthFold months(conn, keep_open, today, copies);
            bool in_order = true;
            st.reset();
            st.bind(1, static_cast<std::int64_t>(months_wanted)).bind(2, now_text);
            for_each_readable_row(st, "monthly listening", [&](const Statement& s) {
                in_order = months.add(s);
                return in_order;
            });
            if (!in_order) return std::nullopt;
            return months.finish();
        };
        auto folded = fold(false);
        if (!folded) folded = fold(true);
        std::vector<MonthlyListening> out = std::move(*folded);
        // The new tracks of every listed month in one statement over the text range around
        // them (the month test is kept; each month's texts lie inside its own range): the
        // first-play index serves the range, and until it is built the tracks are read once
        // rather than once per month.
        const auto window_of = [](const std::string& m) -> std::optional<MonthWindow> {
            unsigned y = 0, mo = 0;
            if (std::sscanf(m.c_str(), "%4u-%2u", &y, &mo) != 2) return std::nullopt;
            return month_window(year(static_cast<int>(y)) / month(mo) / 1);
        };
        std::optional<MonthWindow> newest, oldest;
        for (const auto& m : out) {
            auto w = window_of(m.month);
            if (!w) continue;
            if (!newest || w->hi > newest->hi) newest = w;
            if (!oldest || w->lo < oldest->lo) oldest = w;
        }
        if (!newest) return out;
        std::map<std::string, std::uint32_t, std::less<>> fresh;
        try {
            define_uniform_block_hash(conn);
            auto st = conn.prepare(fmt::format(
                "SELECT strftime('%Y-%m', first_played) AS m, COUNT(DISTINCT {}) FROM track_stats "
                "WHERE " MAVELIN_STARTED_BETWEEN("first_played", "?1", "?2") " GROUP BY m",
                kRecordingKey));
            st.bind(1, oldest->lo).bind(2, std::min(newest->hi, tomorrow));
            while (st.step())
                if (st.type(0) == sqlite::ColumnType::Text) fresh[st.text(0)] = st.u32(1);
        } catch (const sqlite::Error&) {
            fresh.clear();
        }
        for (auto& m : out) {
            auto it = fresh.find(m.month);
            m.new_tracks = window_of(m.month) && it != fresh.end() ? it->second : 0;
        }
        return out;
    });
}

ListeningStreaks listening_streaks(StatsDatabase& db, Timestamp now) {
    std::vector<std::string> days_played = db.locked([](Connection& conn) {
        std::vector<std::string> out;
        auto read = [&](Statement& st) {
            try {
                if (!st.step() || st.type(0) != sqlite::ColumnType::Text) return false;
            } catch (const sqlite::Error& e) {
                log::error("[stats] listening streaks stopped while reading: {}", e.what());
                throw;
            }
            out.push_back(st.text(0));
            return true;
        };
        // The kept days once the summaries are built; until then one pass gathers them,
        // each day through UtcDay rather than a DATE() call and a sorted record per session.
        if (play_summaries_ready(conn)) {
            auto st = conn.prepare("SELECT day FROM session_play_days ORDER BY day");
            while (read(st)) {
            }
            return out;
        }
        auto st = conn.prepare("SELECT started_at FROM play_sessions");
        UtcDay utc_day(conn);
        DayCounts per_day;
        try {
            while (st.step())
                if (const auto day = utc_day.of(st, 0)) per_day.add(*day);
        } catch (const sqlite::Error& e) {
            log::error("[stats] listening streaks stopped while reading: {}", e.what());
            throw;
        }
        for (const auto& [day, n] : per_day.counts()) out.push_back(day);
        return out;
    });
    ListeningStreaks r;
    const std::size_t n = days_played.size();
    if (n == 0) return r;
    const std::string today = date_text(floor<days>(now));
    const std::string yesterday = date_text(floor<days>(now - seconds(86400)));
    // The streak that reaches today ends at the last day not after it: a play dated later
    // (recorded while a clock, here or on a paired device, ran ahead) is no listening of
    // today's, and would otherwise end every current streak until its date has come.
    std::size_t upto = n;
    while (upto > 0 && days_played[upto - 1] > today) --upto;
    std::uint32_t run = 1, longest = 0;
    std::string run_start = days_played[0];
    std::uint32_t current_run = 0;
    std::string current_start;
    if (upto == 1) {
        current_run = run;
        current_start = run_start;
    }
    for (std::size_t i = 1; i < n; ++i) {
        auto prev = parse_date(days_played[i - 1]);
        auto cur = parse_date(days_played[i]);
        if (prev && cur) {
            if (*cur - *prev == days(1)) {
                ++run;
            } else {
                if (run > longest) {
                    longest = run;
                    r.longest_streak_start = run_start;
                    r.longest_streak_end = days_played[i - 1];
                }
                run_start = days_played[i];
                run = 1;
            }
        }
        if (i + 1 == upto) {
            current_run = run;
            current_start = run_start;
        }
    }
    if (run > longest) {
        longest = run;
        r.longest_streak_start = run_start;
        r.longest_streak_end = days_played[n - 1];
    }
    if (upto > 0 && (days_played[upto - 1] == today || days_played[upto - 1] == yesterday)) {
        r.current_streak = current_run;
        r.current_streak_start = current_start;
    }
    r.longest_streak = longest;
    r.active_days = static_cast<std::uint32_t>(n);
    return r;
}

}  // namespace mavelin::stats
