#pragma once
// The UTC day of a start time as SQLite's DATE() gives it, without calling DATE() per row
// (SQLite recomputes it for every row even where an index holds it). The stored form (a
// date, "T" or a blank, a time with an optional fraction, then "+00:00" or "Z") is its
// own UTC day in its first ten characters; any other value asks DATE() itself, on the
// connection given, which must outlive this.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "stats/stats_database.hpp"

namespace mavelin::stats {

class UtcDay {
public:
    explicit UtcDay(Connection& conn);

    // The day of column `col` of `row`, or nullopt where DATE() gives none. The text is
    // valid until the next call or until `row` steps. Throws sqlite::Error when DATE()
    // cannot be asked.
    std::optional<std::string_view> of(const Statement& row, int col);

    // True for a text in the stored form, whose first ten characters are its UTC day.
    static bool stored_form(std::string_view t) noexcept;

private:
    Statement date_;
    std::string day_;
};

// Plays per day text, for rows that come mostly a day at a time (in start or row-id
// order): the map is searched only when the day changes.
class DayCounts {
public:
    void add(std::string_view day) {
        if (!last_ || day != last_day_) {
            last_day_.assign(day);
            last_ = &counts_.try_emplace(last_day_, 0).first->second;
        }
        ++*last_;
    }
    const std::map<std::string, std::int64_t, std::less<>>& counts() const noexcept { return counts_; }

private:
    std::map<std::string, std::int64_t, std::less<>> counts_;
    std::string last_day_;
    std::int64_t* last_ = nullptr;  // a map's elements stay where they are
};

}  // namespace mavelin::stats
