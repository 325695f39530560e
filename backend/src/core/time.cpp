/*
 * Converts between Timestamps, counts since 1970 and text. The writers round down to a whole day
 * or second first, so times before 1970 keep a positive remainder. Both parsers read fixed
 * positions through `digits` and then let the calendar types refuse dates that don't exist.
 * Everything is in UTC except local_file_stamp.
 */
#include "core/time.hpp"

#include <ctime>

#include <fmt/format.h>

namespace mavelin {

using namespace std::chrono;

Timestamp now_utc() noexcept { return time_point_cast<nanoseconds>(system_clock::now()); }

namespace {

// `nanos` must lie from 0 to 999,999,999. The fraction takes the shortest exact width: 500,000,000
// gives ".500", and 1,500,000 is no whole number of milliseconds, so it gives ".001500".
std::string format_utc(sys_seconds secs, std::int64_t nanos, std::string_view offset) {
    auto day = floor<days>(secs);
    year_month_day ymd{day};
    hh_mm_ss<seconds> hms{secs - day};
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(ymd.year()), unsigned(ymd.month()),
                                  unsigned(ymd.day()), hms.hours().count(), hms.minutes().count(),
                                  hms.seconds().count());
    if (nanos != 0) {
        if (nanos % 1'000'000 == 0)
            out += fmt::format(".{:03}", nanos / 1'000'000);
        else if (nanos % 1'000 == 0)
            out += fmt::format(".{:06}", nanos / 1'000);
        else
            out += fmt::format(".{:09}", nanos);
    }
    out += offset;
    return out;
}

// Reads exactly `n` ASCII digits, no sign or blank. A field running past the end fails instead of
// being read, so callers may pass a position they haven't checked. `out` is written only on
// success.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

std::string format_utc(Timestamp t, std::string_view offset) {
    // Rounds down, not toward zero: half a second before 1970 becomes second -1 plus 500,000,000
    // ns, printed as 23:59:59.500 on 1969-12-31.
    const auto secs = floor<seconds>(t);
    return format_utc(secs, (t - secs).count(), offset);
}

}  // namespace

std::string rfc3339_utc(Timestamp t) { return format_utc(t, "+00:00"); }
std::string rfc3339_z(Timestamp t) { return format_utc(t, "Z"); }

std::string in_stored_form(std::string_view text) {
    // For example "2026-01-02T03:04:05+02:00" comes back as "2026-01-02T01:04:05+00:00".
    const auto t = parse_rfc3339(text);
    return t ? rfc3339_utc(*t) : std::string(text);
}
std::string rfc3339_utc_seconds(std::int64_t unix_seconds) {
    return format_utc(sys_seconds(seconds(unix_seconds)), 0, "+00:00");
}

std::string rfc3339_millis_z(std::int64_t unix_ms) {
    const sys_time<milliseconds> t{milliseconds(unix_ms)};
    const auto day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss<milliseconds> hms{t - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", int(ymd.year()), unsigned(ymd.month()),
                       unsigned(ymd.day()), hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                       hms.subseconds().count());
}
std::string now_rfc3339() { return rfc3339_utc(now_utc()); }

std::optional<Timestamp> parse_rfc3339(std::string_view s) noexcept {
    int y, mo, d, h, mi, se;
    // The length test must come before s[4]: with 19 characters assured, the fixed positions of
    // date and time below can be indexed directly.
    if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d))
        return std::nullopt;
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
    if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
        return std::nullopt;
    size_t pos = 19;
    std::int64_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        size_t start = pos;
        std::int64_t scale = 100'000'000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Each digit weighs a tenth of the one before, so ".5" adds 500,000,000. After nine
            // digits `scale` is 0, and further ones are consumed but add nothing: the fraction is
            // cut, not rounded.
            nanos += (s[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start) return std::nullopt;
    }
    if (pos >= s.size()) return std::nullopt;
    int offset_minutes = 0;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        int oh, om;
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om))
            return std::nullopt;
        if (oh > 23 || om > 59) return std::nullopt;
        offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
        // Sign, two digits, colon, two digits. The check below then refuses anything that follows
        // the offset.
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
    // Second 60 is let through for leap seconds and carries over in the sum below: 23:59:60
    // becomes 00:00:00 of the next day.
    if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
    // Counted in seconds first: an instant outside the nanosecond clock's range (about the
    // years 1678 to 2261) is no Timestamp, and multiplying it out would overflow.
    const sys_seconds at = sys_days{ymd} + hours{h} + minutes{mi} + seconds{se} - minutes{offset_minutes};
    // The bounds are drawn in by one second because the clock's limits fall inside a second.
    // Multiplying out the rounded-down minimum would overflow, and so could adding a fraction to
    // the last second.
    constexpr std::int64_t lo = floor<seconds>(Timestamp::min()).time_since_epoch().count() + 1;
    constexpr std::int64_t hi = floor<seconds>(Timestamp::max()).time_since_epoch().count() - 1;
    const std::int64_t secs = at.time_since_epoch().count();
    if (secs < lo || secs > hi) return std::nullopt;
    return Timestamp{nanoseconds{secs * 1'000'000'000 + nanos}};
}

std::string local_file_stamp(system_clock::time_point t) {
    std::time_t tt = system_clock::to_time_t(t);
    std::tm tm{};
    // The caller-supplied `tm` keeps threads from sharing localtime's static result. The stamp
    // resolves to one second, so two calls within the same second give the same text.
    localtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return buf;
}

std::pair<unsigned, unsigned> utc_hour_and_weekday(Timestamp t) noexcept {
    const auto day = floor<days>(t);
    const auto hour = static_cast<unsigned>(duration_cast<hours>(t - day).count());
    // iso_encoding counts Monday as 1 to Sunday as 7. 1970-01-01, a Thursday, is 4 there and 3
    // here.
    return {hour, weekday(sys_days(day)).iso_encoding() - 1};
}

std::int64_t unix_seconds(Timestamp t) noexcept { return floor<seconds>(t).time_since_epoch().count(); }

std::int64_t whole_seconds_between(Timestamp from, Timestamp to) noexcept {
    const auto from_s = floor<seconds>(from), to_s = floor<seconds>(to);
    std::int64_t whole = (to_s - from_s).count();
    const auto fraction = (to - to_s) - (from - from_s);  // within one second either way
    // The difference of floored seconds can be one too far from zero, and the fractions tell when.
    // From 0.9 s to 2.1 s, `whole` is 2 and `fraction` -0.8 s, giving 1 for a true 1.2 s; the next
    // line mirrors this for negative spans.
    if (whole > 0 && fraction.count() < 0) --whole;
    if (whole < 0 && fraction.count() > 0) ++whole;
    return whole;
}

std::string date_text(std::chrono::sys_days d) {
    const std::chrono::year_month_day ymd{d};
    return fmt::format("{:04}-{:02}-{:02}", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
}

std::optional<std::chrono::sys_days> parse_date(std::string_view text) noexcept {
    int y, m, d;
    // The exact length refuses trailing text and makes the indexing below valid.
    if (text.size() != 10 || !digits(text, 0, 4, y) || text[4] != '-' || !digits(text, 5, 2, m) ||
        text[7] != '-' || !digits(text, 8, 2, d))
        return std::nullopt;
    const year_month_day ymd{year(y), month(static_cast<unsigned>(m)), day(static_cast<unsigned>(d))};
    // Catches well-formed text for a day that isn't in the calendar, such as "2023-02-29".
    if (!ymd.ok()) return std::nullopt;
    return sys_days(ymd);
}

}  // namespace mavelin
