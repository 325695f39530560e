#pragma once
// The UTC day of a start time as SQLite's DATE() gives it, without calling DATE() per row
// (SQLite recomputes it for every row even where an index holds it). The stored form (a
// date, "T" or a blank, a time with an optional fraction, then "+00:00" or "Z") is its
// own UTC day in its first ten characters; any other value asks DATE() itself, on the
// connection given, which must outlive this.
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

}  // namespace mavelin::stats
