#pragma once
// The play sessions counted per (play_weekday, play_hour) as the values are stored, NULL
// and out-of-range integers included: what session_hour_counts keeps, and what one pass
// over play_sessions gives before the summaries are built. The hour and weekday figures
// read either into this and filter it alike, so their answers are the same before and
// after the build.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "lib/sqlite/sqlite.hpp"

namespace mavelin::stats {

class HourGrid {
public:
    using Value = std::optional<std::int64_t>;  // NULL as no value

    // Counts `n` at the row's two columns. False (nothing counted) for a value that is
    // neither an integer nor NULL (a text, a fraction): such values group and compare as
    // SQL does, which the caller leaves to SQL.
    bool add(const sqlite::Statement& row, int weekday_col, int hour_col, std::int64_t n = 1) noexcept;

    // Every (weekday, hour, count) with a count, in the order of the pairs (NULL first).
    template <class F>
    void for_each(F&& f) const {
        // The dense cells lie between the NULLs and the out-of-range values on both axes,
        // so the two are merged in the map's order.
        auto it = other_.begin();
        const auto flush_before = [&](const std::pair<Value, Value>& key) {
            for (; it != other_.end() && it->first < key; ++it) f(it->first.first, it->first.second, it->second);
        };
        for (std::int64_t w = 0; w < kWeekdays; ++w)
            for (std::int64_t h = 0; h < kHours; ++h) {
                const auto n = dense_[static_cast<std::size_t>(w * kHours + h)];
                if (n == 0) continue;
                flush_before({Value(w), Value(h)});
                f(Value(w), Value(h), n);
            }
        for (; it != other_.end(); ++it) f(it->first.first, it->first.second, it->second);
    }

private:
    static constexpr std::int64_t kWeekdays = 7, kHours = 24;
    std::array<std::int64_t, kWeekdays * kHours> dense_{};  // the values of a valid weekday and hour
    std::map<std::pair<Value, Value>, std::int64_t> other_;
};

// The grid of the store's sessions: the kept summary once hour_summaries_ready, before it
// one pass over play_sessions (no index needed, no sorting). Empty when a stored value is
// neither an integer nor NULL. A failing step is logged ("[stats] <what> stopped while
// reading: ...") and rethrown (sqlite::Error).
std::optional<HourGrid> read_hour_grid(sqlite::Connection& conn, const char* what);

}  // namespace mavelin::stats
