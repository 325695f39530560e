/*
 * Fills an HourGrid from the kept hourly summary when it is ready, otherwise from the sessions one
 * by one. Both routes go through HourGrid::add, which sorts each pair into a fixed array or an
 * overflow map. One value it refuses discards the whole grid.
 */
#include "stats/hour_grid.hpp"

#include "core/log.hpp"
#include "stats/play_summaries.hpp"

namespace mavelin::stats {

namespace {

// The two optionals differ in meaning: an empty outer one is a type the grid cannot hold, an empty
// inner one is a stored NULL.
std::optional<HourGrid::Value> value_at(const sqlite::Statement& row, int col) noexcept {
    switch (row.type(col)) {
        case sqlite::ColumnType::Null: return HourGrid::Value();
        case sqlite::ColumnType::Integer: break;
        default: return std::nullopt;
    }
    try {
        return HourGrid::Value(row.i64(col));
    } catch (...) {  // an integer always reads as one
        return std::nullopt;
    }
}

}  // namespace

bool HourGrid::add(const sqlite::Statement& row, int weekday_col, int hour_col, std::int64_t n) noexcept {
    const auto w = value_at(row, weekday_col), h = value_at(row, hour_col);
    if (!w || !h) return false;
    if (*w && *h && **w >= 0 && **w < kWeekdays && **h >= 0 && **h < kHours) {
        // Row by weekday, column by hour: weekday 2, hour 5 lands in cell 2 * 24 + 5 = 53, and the
        // last cell is 167.
        dense_[static_cast<std::size_t>(**w * kHours + **h)] += n;
        return true;
    }
    try {
        // Takes pairs such as (7, 3) or (NULL, 3), which have no cell in the array.
        other_[{*w, *h}] += n;
    } catch (...) {  // no memory for the map's node
        return false;
    }
    return true;
}

std::optional<HourGrid> read_hour_grid(sqlite::Connection& conn, const char* what) {
    try {
        HourGrid grid;
        if (hour_summaries_ready(conn)) {
            auto st = conn.prepare("SELECT play_weekday, play_hour, n FROM session_hour_counts");
            while (st.step())
                if (st.type(2) != sqlite::ColumnType::Integer || !grid.add(st, 0, 1, st.i64(2))) return std::nullopt;
            return grid;
        }
        auto st = conn.prepare("SELECT play_weekday, play_hour FROM play_sessions");
        while (st.step())
            if (!grid.add(st, 0, 1)) return std::nullopt;
        return grid;
    } catch (const sqlite::Error& e) {
        log::error("[stats] {} stopped while reading: {}", what, e.what());
        throw;
    }
}

}  // namespace mavelin::stats
