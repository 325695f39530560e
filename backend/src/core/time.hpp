#pragma once
// Time texts. Stores write RFC 3339 UTC with the offset "+00:00"; records read back carry
// the "Z" form. Both show a fraction of 3, 6 or 9 digits only when the sub-second part is
// not zero, using the fewest digits that are exact.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace mavelin {

using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

Timestamp now_utc() noexcept;

// "2026-01-02T03:04:05.5+00:00" style, the stored form.
std::string rfc3339_utc(Timestamp t);
// A time another device wrote, in the store's own UTC form: each device writes its times
// with its own offset, and the statistics order and window times by their text, which is
// time order only in that one form. A text that does not read stays as it is.
std::string in_stored_form(std::string_view text);
// "2026-01-02T03:04:05.5Z" style, the form of records read back.
std::string rfc3339_z(Timestamp t);
std::string now_rfc3339();
// Seconds since 1970 in the stored form, without a fraction. Takes seconds rather than a
// Timestamp so that times past the nanosecond clock's years (2262) fit.
std::string rfc3339_utc_seconds(std::int64_t unix_seconds);
// Milliseconds since 1970 as "2024-05-01T08:00:00.000Z": always three fraction digits. Takes
// milliseconds rather than a Timestamp so dates up to 9999 fit.
std::string rfc3339_millis_z(std::int64_t unix_ms);

// Reads an RFC 3339 date-time: date, "T", "t" or a blank, time with an optional fraction,
// then "Z"/"z" or a numeric offset (required). Converts to UTC; nullopt when it does not parse.
std::optional<Timestamp> parse_rfc3339(std::string_view text) noexcept;

// "YYYY-MM-DD", the date part of the stored form, and back: nullopt for any other text
// and for a date that does not exist.
std::string date_text(std::chrono::sys_days d);
std::optional<std::chrono::sys_days> parse_date(std::string_view text) noexcept;

// Local-time stamp for file names: "%Y%m%d-%H%M%S".
std::string local_file_stamp(std::chrono::system_clock::time_point t = std::chrono::system_clock::now());

// The whole UTC hour of the day (0 to 23) and the UTC weekday (0 = Monday to 6 = Sunday),
// the hour and weekday a play is counted under.
std::pair<unsigned, unsigned> utc_hour_and_weekday(Timestamp t) noexcept;

// Seconds since the Unix epoch, UTC.
std::int64_t unix_seconds(Timestamp t) noexcept;
// The whole seconds from `from` to `to`, truncated toward zero. Counted in seconds: two
// instants a Timestamp holds can lie further apart than its range (a time stored as the
// 18th century), and their difference in nanoseconds would overflow.
std::int64_t whole_seconds_between(Timestamp from, Timestamp to) noexcept;

}  // namespace mavelin
