/*
 * Turns the store's statistics by genre, year, month and bitrate range into the report's share
 * lists. Each function makes one query inside or_default with an empty list as the default, so a
 * failed read ends as an empty breakdown. They share no state and depend on no order of calls.
 */
#include "report/sections.hpp"

#include <map>

namespace mavelin::report::sections {

std::vector<GenreShare> genre_breakdown(stats::StatsDatabase& db) {
    const auto rows = or_default(std::vector<stats::GenreStats>{}, [&] { return stats::get_genre_stats(db, 50); });
    std::vector<GenreShare> out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back({r.genre, r.total_plays, r.total_play_time / 60.0});
    return out;
}

std::vector<DecadeShare> decade_breakdown(stats::StatsDatabase& db) {
    const auto rows = or_default(std::vector<stats::YearStats>{}, [&] { return stats::get_year_stats(db); });
    DecadeTotals per_label;
    for (const auto& r : rows) {
        // Years with the same label add up in one entry. The sum stays in seconds here, unlike the
        // genre and month rows, which are divided by 60 at once.
        auto& [plays, seconds] = per_label[decade_label(r.year)];
        plays += r.total_plays;
        seconds += r.total_play_time;
    }
    return decade_shares(per_label);
}

// One query fills both lists, so totals and discoveries hold the same months in the same order.
Monthly monthly(stats::StatsDatabase& db, Timestamp now) {
    const auto rows =
        or_default(std::vector<stats::MonthlyListening>{}, [&] { return stats::monthly_listening(db, 12, now); });
    Monthly m;
    for (const auto& r : rows) {
        // The store counts no artists per month; the record keeps the key with 0.
        m.totals.push_back({r.month, r.play_count, r.total_play_time / 60.0, r.unique_tracks, 0});
        m.discoveries.push_back({r.month, 0, r.new_tracks});
    }
    return m;
}

std::vector<QualityShare> quality_breakdown(stats::StatsDatabase& db) {
    const auto rows = or_default(std::vector<stats::QualityStats>{}, [&] { return stats::get_quality_stats(db); });
    std::vector<QualityShare> out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back({r.bitrate_range, r.play_count});
    return out;
}

}  // namespace mavelin::report::sections
