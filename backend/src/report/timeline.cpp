#include "report/sections.hpp"

#include <chrono>
#include <map>

#include "stats/play_summaries.hpp"
#include "stats/start_day.hpp"

namespace mavelin::report::sections {

using namespace std::chrono;

namespace {
struct DayTotals {
    double seconds = 0.0;
    std::uint32_t plays = 0;
};
}  // namespace

Timeline timeline(stats::StatsDatabase& db, Timestamp now) {
    const std::string cutoff = rfc3339_utc(now - seconds(31536000));
    using DayTable = std::map<std::string, DayTotals, std::less<>>;
    // A row that does not read (a NULL duration among them) voids the whole window: a
    // timeline with silent holes would look like days without music.
    auto table = read_locked(db, std::optional<DayTable>{}, [&](stats::Connection& conn) -> std::optional<DayTable> {
        DayTable days;
        auto st = conn.prepare("SELECT started_at, played_duration FROM play_sessions WHERE "
                               MAVELIN_STARTED_FROM("started_at", "?1"));
        st.bind(1, cutoff);
        // The rows come by start time, so a play's day is most often the previous play's.
        auto it = days.end();
        while (st.step()) {
            const std::string_view started = st.text_view(0);
            const double duration = st.f64(1);
            if (!parse_rfc3339(started)) continue;
            // The day the play was written on, in its own offset: a play at half past
            // midnight local time belongs to that local day.
            const std::string_view day = started.substr(0, 10);
            if (it == days.end() || it->first != day) {
                it = days.find(day);
                if (it == days.end()) it = days.emplace(std::string(day), DayTotals{}).first;
            }
            it->second.seconds += duration > 0 ? duration : 0.0;
            ++it->second.plays;
        }
        return days;
    });
    Timeline t;
    if (!table) return t;
    const auto today = floor<days>(now);
    t.days.reserve(365);
    for (int back = 364; back >= 0; --back) {
        TimelineDay d{date_text(today - std::chrono::days(back)), 0.0, 0};
        if (auto it = table->find(d.date); it != table->end()) {
            d.minutes = it->second.seconds / 60.0;
            d.play_count = it->second.plays;
        }
        t.days.push_back(std::move(d));
    }
    const TimelineDay* best = nullptr;
    for (const auto& d : t.days)
        if (!best || d.minutes >= best->minutes) best = &d;
    if (best && best->minutes > 0) t.biggest = *best;
    return t;
}

HeatmapGrid heatmap(stats::StatsDatabase& db) {
    return read_locked(db, HeatmapGrid{}, [](stats::Connection& conn) {
        HeatmapGrid grid{};
        // The kept per-(weekday, hour) counts hold the stored values as they are, so they
        // answer exactly what a pass over the sessions would.
        const bool summary = stats::hour_summaries_ready(conn);
        auto st = conn.prepare(summary ? "SELECT play_hour, play_weekday, n FROM session_hour_counts "
                                         "WHERE play_hour IS NOT NULL AND play_weekday IS NOT NULL"
                                       : "SELECT play_hour, play_weekday, 1 FROM play_sessions "
                                         "WHERE play_hour IS NOT NULL AND play_weekday IS NOT NULL");
        try {
            while (st.step()) {
                std::int32_t hour = 0, weekday = 0;
                std::int64_t n = 0;
                try {
                    hour = st.i32(0);
                    weekday = st.i32(1);
                    n = st.i64(2);
                } catch (const sqlite::RowError&) {
                    continue;
                }
                if (weekday < 0 || weekday > 6 || hour < 0 || hour > 23 || n <= 0) continue;
                auto& cell = grid[static_cast<std::size_t>(weekday)][static_cast<std::size_t>(hour)];
                cell = static_cast<std::uint32_t>(cell + static_cast<std::uint64_t>(n));
            }
        } catch (const Error&) {
            // The counts gathered before the failing step stay.
        }
        return grid;
    });
}

}  // namespace mavelin::report::sections
