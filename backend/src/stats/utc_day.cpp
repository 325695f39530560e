/*
 * Reads a UTC day out of a row's column. of() slices it from text that stored_form() accepts and
 * passes other non-null values to one prepared DATE() statement, so each call may reuse that
 * statement and day_.
 */
#include "stats/utc_day.hpp"

#include "core/time.hpp"

namespace mavelin::stats {

namespace {

// Does no bounds check: at + n must not exceed t.size(), which stored_form() ensures by testing
// the length first.
bool digits(std::string_view t, std::size_t at, std::size_t n) noexcept {
    for (std::size_t i = at; i < at + n; ++i)
        if (t[i] < '0' || t[i] > '9') return false;
    return true;
}

int two(std::string_view t, std::size_t at) noexcept { return (t[at] - '0') * 10 + (t[at + 1] - '0'); }

}  // namespace

UtcDay::UtcDay(Connection& conn) : date_(conn.prepare("SELECT DATE(?1)")) {}

std::optional<std::string_view> UtcDay::of(const Statement& row, int col) {
    const auto type = row.type(col);
    if (type == sqlite::ColumnType::Text) {
        const auto t = row.text_view(col);
        if (stored_form(t)) return t.substr(0, 10);
        // SQLite refuses to bind to a statement that was stepped and not reset.
        date_.reset();
        date_.bind(1, t);
    } else if (type == sqlite::ColumnType::Blob) {
        const auto bytes = row.blob(col);
        date_.reset();
        date_.bind_blob(1, bytes);
    } else if (type == sqlite::ColumnType::Integer) {
        // DATE() takes a bare number as a Julian day: 2451545 gives 2000-01-01.
        date_.reset();
        date_.bind(1, row.i64(col));
    } else if (type == sqlite::ColumnType::Real) {
        date_.reset();
        date_.bind(1, row.f64(col));
    } else {
        return std::nullopt;
    }
    // DATE() yields NULL for a value it can't read.
    if (!date_.step() || date_.type(0) != sqlite::ColumnType::Text) return std::nullopt;
    day_ = date_.text(0);
    return std::string_view(day_);
}

bool UtcDay::stored_form(std::string_view t) noexcept {
    // A date that does not exist is left to DATE(), which reads some of them.
    if (t.size() < 20 || !parse_date(t.substr(0, 10)) || (t[10] != 'T' && t[10] != ' ') || !digits(t, 11, 2) ||
        t[13] != ':' || !digits(t, 14, 2) || t[16] != ':' || !digits(t, 17, 2))
        return false;
    if (two(t, 11) > 23 || two(t, 14) > 59 || two(t, 17) > 59) return false;
    std::size_t i = 19;
    if (i < t.size() && t[i] == '.') {
        ++i;
        const std::size_t start = i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
        if (i == start) return false;
    }
    // Another offset can shift the day: 2024-03-01T23:30:00-02:00 is 2024-03-02 in UTC.
    const auto zone = t.substr(i);
    return zone == "+00:00" || zone == "Z";
}

}  // namespace mavelin::stats
