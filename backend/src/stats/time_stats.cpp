#include "stats/time_stats.hpp"

#include <chrono>
#include <cstdio>
#include <map>
#include <memory_resource>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "stats/play_summaries.hpp"
#include "stats/query_indexes.hpp"
#include "stats/query_rows.hpp"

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

}  // namespace

std::string sqlite_now(Timestamp now) {
    auto secs = floor<seconds>(now);
    auto day = floor<days>(secs);
    hh_mm_ss<seconds> hms{secs - day};
    return fmt::format("{} {:02}:{:02}:{:02}", date_text(day), hms.hours().count(), hms.minutes().count(),
                       hms.seconds().count());
}

GlobalStats get_global_stats(StatsDatabase& db) {
    return db.locked([](Connection& conn) {
        GlobalStats g;
        {
            // The four totals in one pass over the table.
            auto st = conn.prepare(
                "SELECT COUNT(*), COALESCE(SUM(play_count), 0), COALESCE(SUM(total_play_time), 0), "
                "COUNT(CASE WHEN play_count > 0 THEN 1 END) FROM track_stats");
            st.step();
            g.total_tracks = st.u32(0);
            g.total_plays = st.u32(1);
            g.total_listening_time = st.f64(2);
            g.unique_tracks_played = st.u32(3);
        }
        auto path_of = [&](const char* sql) -> std::optional<std::string> {
            try {
                auto st = conn.prepare(sql);
                if (st.step()) return st.text(0);
            } catch (const sqlite::Error&) {
            }
            return std::nullopt;
        };
        g.most_played_track = path_of("SELECT path FROM track_stats ORDER BY play_count DESC LIMIT 1");
        g.most_skipped_track =
            path_of("SELECT path FROM track_stats WHERE skip_count > 0 ORDER BY skip_count DESC LIMIT 1");
        return g;
    });
}

std::uint32_t track_count(StatsDatabase& db) {
    return db.locked([](Connection& conn) { return count_of(conn, "SELECT COUNT(*) FROM track_stats"); });
}

namespace {

// The hour and weekday figures read the per-(weekday, hour) session counts when they are
// kept, with the same filters: the summary holds the stored values as they are.
struct SessionCounts {
    const char* from;
    const char* count;
};

SessionCounts session_counts(Connection& conn) {
    if (play_summaries_ready(conn)) return {"session_hour_counts", "SUM(n)"};
    return {"play_sessions", "COUNT(*)"};
}

template <std::size_t N>
std::array<std::uint32_t, N> grouped_counts(StatsDatabase& db, const char* column, const char* what) {
    return db.locked([&](Connection& conn) {
        std::array<std::uint32_t, N> out{};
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
        std::map<std::string, std::uint32_t> per_day;
        // The day test adds nothing for the days listed (a play whose UTC day lies before the
        // window is listed nowhere) but lets the index of play days serve the range.
        auto st = conn.prepare(
            "SELECT DATE(started_at) AS day, COUNT(*) FROM play_sessions "
            "WHERE DATE(started_at) >= DATE(?1, ?2) AND started_at >= DATE(?1, ?2) GROUP BY day ORDER BY day");
        st.bind(1, now_text).bind(2, fmt::format("-{} days", n - 1));
        for_each_readable_row(st, "daily play counts",
                              [&](const Statement& s) { per_day[s.text(0)] = s.u32(1); });
        // The window's dates are listed here rather than by a statement per day; a day
        // without plays stays 0, and a play dated after today counts nowhere.
        std::vector<std::uint32_t> out(n, 0);
        const sys_days today = floor<days>(now);
        for (std::size_t i = 0; i < n; ++i) {
            auto it = per_day.find(date_text(today - days(static_cast<int>(n - 1 - i))));
            if (it != per_day.end()) out[i] = it->second;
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
        const bool summary = play_summaries_ready(conn);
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
    return db.locked([&](Connection& conn) {
        DiscoveryStats d;
        d.total_unique_tracks = count_of(conn, "SELECT COUNT(*) FROM track_stats WHERE play_count > 0");
        d.discoveries_this_week =
            count_of(conn, "SELECT COUNT(*) FROM track_stats WHERE first_played >= date(?1, '-7 days')", {now_text});
        d.discoveries_this_month = count_of(conn,
                                            "SELECT COUNT(*) FROM track_stats WHERE first_played >= ?2 AND "
                                            "first_played < ?3 AND strftime('%Y-%m', first_played) = ?1",
                                            {mw.month, mw.lo, mw.hi});
        auto secondary = [&](const char* sql, const std::vector<std::string>& params) -> std::uint32_t {
            try {
                return count_of(conn, sql, params);
            } catch (const sqlite::Error&) {
                return 0;
            }
        };
        d.repeats_this_week = secondary(
            "SELECT COUNT(*) FROM play_sessions ps JOIN track_stats ts ON ps.path = ts.path "
            "WHERE ps.started_at >= date(?1, '-7 days') AND ts.first_played < date(?1, '-7 days')",
            {now_text});
        d.repeats_this_month = secondary(
            "SELECT COUNT(*) FROM play_sessions ps JOIN track_stats ts ON ps.path = ts.path "
            "WHERE ps.started_at >= ?2 AND ps.started_at < ?3 AND strftime('%Y-%m', ps.started_at) = ?1 "
            "AND strftime('%Y-%m', ts.first_played) < ?1",
            {mw.month, mw.lo, mw.hi});
        auto sessions = secondary(
            "SELECT COUNT(*) FROM play_sessions WHERE started_at >= ?2 AND started_at < ?3 "
            "AND strftime('%Y-%m', started_at) = ?1",
            {mw.month, mw.lo, mw.hi});
        d.discovery_rate =
            sessions > 0 ? static_cast<double>(d.discoveries_this_month) / static_cast<double>(sessions) : 0.0;
        return d;
    });
}

namespace {

// The UTC day of a start time as SQLite's DATE() gives it, without calling DATE() per row
// (SQLite recomputes it for every row even where an index holds it). The stored form (a
// date, "T" or a blank, a time with an optional fraction, then "+00:00" or "Z") is its
// own UTC day in its first ten characters; any other value asks DATE() itself.
class UtcDay {
public:
    explicit UtcDay(Connection& conn) : date_(conn.prepare("SELECT DATE(?1)")) {}

    // The day of column `col` of `row`, or nullopt where DATE() gives none. The text is
    // valid until the next call or until `row` steps.
    std::optional<std::string_view> of(const Statement& row, int col) {
        const auto type = row.type(col);
        if (type == sqlite::ColumnType::Text) {
            const auto t = row.text_view(col);
            if (stored_form(t)) return t.substr(0, 10);
            date_.reset();
            date_.bind(1, t);
        } else if (type == sqlite::ColumnType::Blob) {
            const auto bytes = row.blob(col);
            date_.reset();
            date_.bind_blob(1, bytes);
        } else {
            // A number is a Julian day to DATE(), but never passes the text window test.
            return std::nullopt;
        }
        if (!date_.step() || date_.type(0) != sqlite::ColumnType::Text) return std::nullopt;
        day_ = date_.text(0);
        return std::string_view(day_);
    }

private:
    static bool digits(std::string_view t, std::size_t at, std::size_t n) {
        for (std::size_t i = at; i < at + n; ++i)
            if (t[i] < '0' || t[i] > '9') return false;
        return true;
    }
    static int two(std::string_view t, std::size_t at) { return (t[at] - '0') * 10 + (t[at + 1] - '0'); }
    static bool stored_form(std::string_view t) {
        // A date that does not exist is left to DATE(), which reads some of them.
        if (t.size() < 20 || !parse_date(t.substr(0, 10)) || (t[10] != 'T' && t[10] != ' ') ||
            !digits(t, 11, 2) || t[13] != ':' || !digits(t, 14, 2) || t[16] != ':' || !digits(t, 17, 2))
            return false;
        if (two(t, 11) > 23 || two(t, 14) > 59 || two(t, 17) > 59) return false;
        std::size_t i = 19;
        if (i < t.size() && t[i] == '.') {
            ++i;
            const std::size_t start = i;
            while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
            if (i == start) return false;
        }
        const auto zone = t.substr(i);
        return zone == "+00:00" || zone == "Z";
    }

    Statement date_;
    std::string day_;
};

}  // namespace

std::vector<MonthlyListening> monthly_listening(StatsDatabase& db, std::uint32_t months_wanted, Timestamp now) {
    const std::string now_text = sqlite_now(now);
    return db.locked([&](Connection& conn) {
        std::vector<MonthlyListening> out;
        // The months are folded here from the window's rows in day order (the month of a
        // time is the first seven characters of its UTC day). The day test is implied by the
        // window test (no offset reaches a whole day) and lets the index of play days serve it.
        auto st = conn.prepare(
            "SELECT started_at, path, played_duration FROM play_sessions "
            "WHERE DATE(started_at) >= date(?2, '-' || ?1 || ' months', '-1 day') "
            "AND started_at >= date(?2, '-' || ?1 || ' months') ORDER BY DATE(started_at) DESC");
        st.bind(1, static_cast<std::int64_t>(months_wanted)).bind(2, now_text);
        // A month's distinct paths live in an arena freed as the month closes: most plays
        // of a month are of paths new to it, and a node and a string each per play would
        // cost more than the reading.
        UtcDay utc_day(conn);
        std::pmr::monotonic_buffer_resource arena;
        std::optional<std::pmr::unordered_set<std::pmr::string>> paths;
        paths.emplace(&arena);
        bool any_time = false;
        auto close_month = [&] {
            if (out.empty()) return;
            out.back().unique_tracks = static_cast<std::uint32_t>(paths->size());
            if (!any_time) out.back().total_play_time = 0.0;
            paths.reset();
            arena.release();
            paths.emplace(&arena);
            any_time = false;
        };
        for_each_readable_row(st, "monthly listening", [&](const Statement& s) {
            const auto day = utc_day.of(s, 0);
            if (!day) return;
            const std::string_view month = day->substr(0, 7);
            const std::string_view path = s.text_view(1);
            if (out.empty() || out.back().month != month) {
                close_month();
                out.push_back(MonthlyListening{std::string(month)});
            }
            auto& m = out.back();
            ++m.play_count;
            if (!s.is_null(2)) {
                try {
                    m.total_play_time += s.f64(2);
                    any_time = true;
                } catch (const sqlite::RowError&) {
                }
            }
            paths->emplace(path);
        });
        close_month();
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
            auto st = conn.prepare(
                "SELECT strftime('%Y-%m', first_played) AS m, COUNT(*) FROM track_stats "
                "WHERE first_played >= ?1 AND first_played < ?2 GROUP BY m");
            st.bind(1, oldest->lo).bind(2, newest->hi);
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
        // The distinct days by one seek each in the index of play days. Until the background
        // build has made it, each seek would be a pass over every session (a pass per day
        // of ten years): the days are then gathered in a single pass instead.
        if (!query_index_present(conn, "idx_sessions_day")) {
            auto st = conn.prepare(
                "SELECT DISTINCT DATE(started_at) AS play_date FROM play_sessions "
                "WHERE play_date IS NOT NULL ORDER BY play_date");
            while (read(st)) {
            }
            return out;
        }
        auto st = conn.prepare(
            "SELECT DATE(started_at) AS play_date FROM play_sessions WHERE DATE(started_at) > ?1 "
            "ORDER BY DATE(started_at) LIMIT 1");
        for (;;) {
            st.reset();
            st.bind(1, out.empty() ? std::string() : out.back());
            if (!read(st)) break;
        }
        return out;
    });
    ListeningStreaks r;
    const std::size_t n = days_played.size();
    if (n == 0) return r;
    const std::string today = date_text(floor<days>(now));
    const std::string yesterday = date_text(floor<days>(now - seconds(86400)));
    std::uint32_t run = 1, longest = 0;
    std::string run_start = days_played[0];
    for (std::size_t i = 1; i < n; ++i) {
        auto prev = parse_date(days_played[i - 1]);
        auto cur = parse_date(days_played[i]);
        if (!prev || !cur) continue;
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
    if (run > longest) {
        longest = run;
        r.longest_streak_start = run_start;
        r.longest_streak_end = days_played[n - 1];
    }
    if (days_played[n - 1] == today || days_played[n - 1] == yesterday) {
        r.current_streak = run;
        r.current_streak_start = run_start;
    }
    r.longest_streak = longest;
    r.active_days = static_cast<std::uint32_t>(n);
    return r;
}

}  // namespace mavelin::stats
