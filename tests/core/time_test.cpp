/*
 * Checks the conversions between instants and text: RFC 3339 written and parsed, stamps for file
 * names in local time, and plain calendar dates. Expected instants are built from UTC fields by a
 * small helper, so they do not depend on the machine's zone. Only the stamp table needs a
 * particular zone, and it sets one for each row.
 */
#include <gtest/gtest.h>

#include "core/time.hpp"
#include "support/time_zone.hpp"

using namespace mavelin;
using namespace std::chrono;

namespace {
// Reads the fields as UTC, since sys_days carries no zone; ns is the part below the second, so
// 500'000'000 is half a second.
Timestamp at(int y, unsigned m, unsigned d, int h, int mi, int s, std::int64_t ns = 0) {
    return time_point_cast<nanoseconds>(sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{mi} + seconds{s}) +
           nanoseconds{ns};
}
}  // namespace

// The fraction takes no digits, three, six or nine, the fewest that lose nothing: 500'000'000 ns
// gives .500, 1'000 ns gives .000001 and 1 ns needs all nine.
TEST(Time, StoredAndReadBackForms) {
    struct Case {
        Timestamp t;
        const char* stored;
        const char* z;
    } cases[] = {
        {at(2026, 1, 2, 3, 4, 5), "2026-01-02T03:04:05+00:00", "2026-01-02T03:04:05Z"},
        {at(2026, 1, 2, 3, 4, 5, 500'000'000), "2026-01-02T03:04:05.500+00:00", "2026-01-02T03:04:05.500Z"},
        {at(2026, 1, 2, 3, 4, 5, 1'000), "2026-01-02T03:04:05.000001+00:00", "2026-01-02T03:04:05.000001Z"},
        {at(2026, 1, 2, 3, 4, 5, 123'456'000), "2026-01-02T03:04:05.123456+00:00", "2026-01-02T03:04:05.123456Z"},
        {at(2026, 1, 2, 3, 4, 5, 1), "2026-01-02T03:04:05.000000001+00:00", "2026-01-02T03:04:05.000000001Z"},
        {at(1999, 12, 31, 23, 59, 59, 999'999'999), "1999-12-31T23:59:59.999999999+00:00",
         "1999-12-31T23:59:59.999999999Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rfc3339_utc(c.t), c.stored);
        EXPECT_EQ(rfc3339_z(c.t), c.z);
        auto back = parse_rfc3339(c.stored);
        ASSERT_TRUE(back.has_value()) << c.stored;
        EXPECT_EQ(*back, c.t) << c.stored;
    }
}

TEST(Time, ParsingAcceptsOffsetsAndRefusesMissingOnes) {
    EXPECT_EQ(parse_rfc3339("2026-01-02T05:04:05+02:00"), at(2026, 1, 2, 3, 4, 5));
    EXPECT_EQ(parse_rfc3339("2026-01-02 03:04:05Z"), at(2026, 1, 2, 3, 4, 5));
    // A negative offset is added to reach UTC: 01:34:05.25 plus 1:30 is 03:04:05.25.
    EXPECT_EQ(parse_rfc3339("2026-01-02t01:34:05.25-01:30"), at(2026, 1, 2, 3, 4, 5, 250'000'000));
    for (const char* bad : {"2026-01-02T03:04:05", "2026-01-02", "", "garbage", "2026-13-02T03:04:05Z",
                            "2026-01-02T03:04:05.Z", "2026-01-02T03:04:05+0200", "2026-01-02T03:04:05Zjunk"})
        EXPECT_FALSE(parse_rfc3339(bad).has_value()) << bad;
}

// A signed 64-bit count of nanoseconds from 1970 ends late on 2262-04-11 and begins some minutes
// into 1677-09-21, so midnight on that first day is already out of range.
TEST(Time, InstantsOutsideTheClockDoNotParse) {
    EXPECT_TRUE(parse_rfc3339("2262-04-11T00:00:00Z").has_value());
    EXPECT_TRUE(parse_rfc3339("1677-09-22T00:00:00Z").has_value());
    for (const char* far : {"2262-04-12T00:00:00Z", "4052-01-01T00:00:00+00:00", "9999-12-31T23:59:59.999999999Z",
                            "1677-09-21T00:00:00Z", "0001-01-01T00:00:00Z"})
        EXPECT_FALSE(parse_rfc3339(far).has_value()) << far;
}

TEST(Time, LocalFileStampShape) {
    auto s = local_file_stamp();
    // Eight date digits, a hyphen and six time digits; the assertion also guards the index below.
    ASSERT_EQ(s.size(), 15u);
    EXPECT_EQ(s[8], '-');
}

// File names carry the wall clock of the machine's zone, through the hour a spring night
// skips and the one an autumn night repeats.
TEST(Time, LocalFileStampIsTheWallClockOfTheMachinesZone) {
    struct Case {
        const char* zone;
        const char* utc;
        const char* stamp;
    };
    // Berlin goes from 01:59:59 straight to 03:00:00 in March, while in October 00:30Z at +02:00
    // and 01:30Z at +01:00 both read 02:30, so two instants can share a stamp.
    for (const Case& c : std::initializer_list<Case>{
             {"Europe/Berlin", "2026-03-29T00:59:59Z", "20260329-015959"},
             {"Europe/Berlin", "2026-03-29T01:00:00Z", "20260329-030000"},
             {"Europe/Berlin", "2026-10-25T00:30:00Z", "20261025-023000"},
             {"Europe/Berlin", "2026-10-25T01:30:00Z", "20261025-023000"},
             {"America/New_York", "2026-03-08T06:59:59Z", "20260308-015959"},
             {"America/New_York", "2026-03-08T07:00:00Z", "20260308-030000"},
             {"America/New_York", "2026-11-01T05:30:00Z", "20261101-013000"},
             {"America/New_York", "2026-11-01T06:30:00Z", "20261101-013000"},
             {"America/New_York", "2026-01-01T03:00:00Z", "20251231-220000"},
             {"UTC", "2026-10-25T01:30:00Z", "20261025-013000"},
         }) {
        // Must exist before the stamp is taken, because local_file_stamp is given only the instant
        // and no zone.
        mavelin::test::MachineZone zone(c.zone);
        const auto t = time_point_cast<system_clock::duration>(*parse_rfc3339(c.utc));
        EXPECT_EQ(local_file_stamp(t), c.stamp) << c.zone << " " << c.utc;
    }
}

TEST(Time, DatesReadOnlyWhenTheyExist) {
    using namespace std::chrono;
    EXPECT_EQ(parse_date("2024-02-29"), sys_days(year(2024) / 2 / 29));
    EXPECT_EQ(date_text(*parse_date("0999-01-05")), "0999-01-05");
    // Several of these have the right length of ten, so the digits themselves must be checked: a
    // number reader that takes a sign or a leading space would let "+026" or "+1" through.
    for (const char* bad : {"2026-02-29", "2026-13-01", "2026-2-28", "2026-02-28x", "2026-02-2x", "garbage!!!", "",
                            "+026-01-05", " 026-01-05", "2026-+1-05"})
        EXPECT_FALSE(parse_date(bad).has_value()) << bad;
}
