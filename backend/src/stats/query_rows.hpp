#pragma once
// Reading every row of a prepared statement into records, all or nothing: the first row
// that does not fit its record (sqlite::RowError) or a failing step ends the read with
// that error, so no caller ever hands out a silently shortened list.
#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "lib/sqlite/sqlite.hpp"

namespace mavelin::stats {

template <class T, class Read>
std::vector<T> read_all_rows(sqlite::Statement& st, Read&& read) {
    std::vector<T> out;
    while (st.step()) out.push_back(read(st));
    return out;
}

// For the grouped statistics that skip a row they cannot read (a text in a number column):
// calls f for every row, skipping those that throw sqlite::RowError, until f returns false
// (when it returns a bool). A failing step is not a short answer: it is logged with `what`
// and rethrown.
template <class F>
void for_each_readable_row(sqlite::Statement& st, const char* what, F&& f) {
    for (;;) {
        bool has = false;
        try {
            has = st.step();
        } catch (const sqlite::Error& e) {
            log::error("[stats] {} stopped while reading: {}", what, e.what());
            throw;
        }
        if (!has) return;
        try {
            if constexpr (std::is_same_v<decltype(f(st)), bool>) {
                if (!f(st)) return;
            } else {
                f(st);
            }
        } catch (const sqlite::RowError&) {
        }
    }
}

// How a stored value that should be an integer in [0, max] was taken.
enum class StoredInteger { Fits, NotANumber, OutOfRange };

// Such a value for views that must show every row however odd one is: a real is cut into
// the range, NULL, text and blob count as 0, an integer outside is clamped. `how` says
// which happened, so the caller can name the row in its log.
inline std::int64_t clamped_integer(const sqlite::Statement& st, int col, std::int64_t max, StoredInteger& how) {
    how = StoredInteger::Fits;
    switch (st.type(col)) {
        case sqlite::ColumnType::Integer: {
            const std::int64_t v = st.i64(col);
            if (v >= 0 && v <= max) return v;
            how = StoredInteger::OutOfRange;
            return std::clamp<std::int64_t>(v, 0, max);
        }
        case sqlite::ColumnType::Real: {
            const double d = st.f64(col);
            return d > 0 ? static_cast<std::int64_t>(std::min(d, static_cast<double>(max))) : 0;
        }
        default: how = StoredInteger::NotANumber; return 0;
    }
}

// A counter left NULL (a row written before the column had its default, by an import from
// another player, or folded in from a paired device) counted nothing of its kind; a value of
// another kind still fails the row with sqlite::RowError.
inline std::uint32_t count_or_zero(const sqlite::Statement& st, int col) { return st.opt_u32(col).value_or(0); }

// A stored rating: NULL, below none or of another kind is unrated; one above the column's
// range (another program's own scale) is its top, which the stars' readers take as five.
// Read strictly, one such row failed every list and search over all the others.
inline std::uint8_t stored_rating(const sqlite::Statement& st, int col) {
    StoredInteger how{};
    return static_cast<std::uint8_t>(clamped_integer(st, col, 255, how));
}

}  // namespace mavelin::stats
