// Time-based statistics over a small table of plays at chosen UTC times.
#include <numeric>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "stats/play_fixture.hpp"
#include "stats/play_recording.hpp"
#include "stats/time_stats.hpp"
#include "support/time_zone.hpp"

namespace mavelin::stats {
namespace {

using mavelin::test::TempDir;
using namespace mavelin::stats::test;

// 2026-03-01 is a Sunday; 2026-03-05 a Thursday.
struct PlayedStore {
    TempDir dir;
    std::shared_ptr<StatsDatabase> db = open_store(dir);
    PlayedStore() {
        add_track(*db, "/m/a.mp3", 3, 0, ", first_played, skip_count, total_play_time",
                  ", '2026-02-20T10:00:00+00:00', 2, 300.0");
        add_track(*db, "/m/b.mp3", 4, 0, ", first_played, skip_count, total_play_time",
                  ", '2026-03-05T09:00:00+00:00', 5, 120.5");
        add_play(*db, "/m/a.mp3", "2026-03-01T08:15:00+00:00");
        add_play(*db, "/m/a.mp3", "2026-03-02T13:00:00+00:00");
        add_play(*db, "/m/a.mp3", "2026-03-03T19:00:00+00:00", 50.0);
        add_play(*db, "/m/b.mp3", "2026-03-05T09:00:00+00:00");
        // 00:30 in a zone one hour east of UTC: hour 23 of the day before.
        add_play(*db, "/m/b.mp3", "2026-03-05T23:30:00+00:00");
        add_play(*db, "/m/b.mp3", "2026-03-05T23:45:00+00:00");
        // A clock set back: dated after "today".
        add_play(*db, "/m/b.mp3", "2026-03-08T10:00:00+00:00");
    }
};

TEST(TimeStats, HoursWeekdaysGridAndPeriodsAreUtc) {
    PlayedStore s;
    auto hours = get_hourly_stats(*s.db);
    EXPECT_EQ(hours[8], 1u);
    EXPECT_EQ(hours[23], 2u);
    EXPECT_EQ(hours[9], 1u);
    EXPECT_EQ(std::accumulate(hours.begin(), hours.end(), 0u), 7u);
    auto week = get_weekday_stats(*s.db);
    EXPECT_EQ(week, (WeekdayCounts{1, 1, 0, 3, 0, 0, 2}));
    auto grid = get_listening_heatmap(*s.db);
    EXPECT_EQ(grid[6][8], 1u);   // Sunday 08:15
    EXPECT_EQ(grid[0][13], 1u);  // Monday 13:00
    EXPECT_EQ(grid[3][23], 2u);  // Thursday 23:30 and 23:45
    EXPECT_EQ(grid[3][9], 1u);
    EXPECT_EQ(grid[6][10], 1u);  // Sunday 8 March
    EXPECT_EQ(get_time_of_day_stats(*s.db), (DayPeriods{3, 1, 1, 2}));
}

TEST(TimeStats, OutOfRangeHoursAndWeekdaysAreIgnoredExceptNight) {
    TempDir dir;
    auto db = open_store(dir);
    add_track(*db, "/x");
    exec(*db,
         "INSERT INTO play_sessions (path, started_at, play_hour, play_weekday) VALUES "
         "('/x', '2026-03-01T00:00:00+00:00', 24, 7), ('/x', '2026-03-01T00:00:00+00:00', -1, -1), "
         "('/x', '2026-03-01T00:00:00+00:00', NULL, NULL), ('/x', '2026-03-01T00:00:00+00:00', 'x', 'y')");
    EXPECT_EQ(get_hourly_stats(*db), HourCounts{});
    EXPECT_EQ(get_weekday_stats(*db), WeekdayCounts{});
    EXPECT_EQ(get_listening_heatmap(*db), Heatmap{});
    // 24 and -1 count as night, and so does the text 'x' (SQLite orders text above numbers).
    EXPECT_EQ(get_time_of_day_stats(*db), (DayPeriods{0, 0, 0, 3}));
}

TEST(TimeStats, DailyCountsListEveryDayOfTheWindowOldestFirst) {
    PlayedStore s;
    auto now = utc("2026-03-06T12:00:00+00:00");
    EXPECT_EQ(get_daily_play_counts(*s.db, 7, now), (std::vector<std::uint32_t>{0, 1, 1, 1, 0, 3, 0}));
    EXPECT_EQ(get_daily_play_counts(*s.db, 1, now), (std::vector<std::uint32_t>{0}));
    auto year = get_daily_play_counts(*s.db, 365, now);
    ASSERT_EQ(year.size(), 365u);
    EXPECT_EQ(year[364 - 1], 3u);
    EXPECT_EQ(std::accumulate(year.begin(), year.end(), 0u), 6u);
}

// A play counts on its UTC day when its stored text is not before the window's first
// date: an offset moves it onto the next or the previous day, but a text dated the day
// before the window counts nowhere, whatever its UTC day.
TEST(TimeStats, DailyCountsTakeTheUtcDayOfTextsInTheWindow) {
    TempDir dir;
    auto db = open_store(dir);
    add_track(*db, "/m/a.mp3");
    for (const char* started : {"2026-02-27T23:30:00-01:00", "2026-02-28T23:30:00-01:00", "2026-03-01T00:30:00+02:00",
                                "2026-03-03T10:00:00Z", "2026-03-02T23:59:59-00:01", "2026-03-03 01:00:00+00:00",
                                "2026-03-06T12:00:00+00:00"})
        add_play(*db, "/m/a.mp3", started);
    // Window 2026-02-28 to 2026-03-06.
    EXPECT_EQ(get_daily_play_counts(*db, 7, utc("2026-03-06T12:00:00+00:00")),
              (std::vector<std::uint32_t>{1, 1, 0, 3, 0, 0, 1}));
}

// A store whose one track was played at these stored times.
std::shared_ptr<StatsDatabase> played_at(const TempDir& dir, const std::vector<const char*>& starts) {
    auto db = open_store(dir);
    add_track(*db, "/x");
    for (const char* d : starts) add_play(*db, "/x", d);
    return db;
}

TEST(TimeStats, StreaksFollowTodayAndYesterday) {
    TempDir dir;
    auto db = played_at(dir, {"2026-03-01T10:00:00+00:00", "2026-03-02T10:00:00+00:00", "2026-03-02T11:00:00+00:00",
                              "2026-03-03T23:59:59+00:00", "2026-03-05T00:00:00+00:00"});
    auto on6 = listening_streaks(*db, utc("2026-03-06T08:00:00+00:00"));
    EXPECT_EQ(json(on6), json::parse(R"({"current_streak":1,"longest_streak":3,"current_streak_start":"2026-03-05",
        "longest_streak_start":"2026-03-01","longest_streak_end":"2026-03-03","active_days":4})"));
    auto on7 = listening_streaks(*db, utc("2026-03-07T08:00:00+00:00"));
    EXPECT_EQ(on7.current_streak, 0u);
    EXPECT_FALSE(on7.current_streak_start);
    EXPECT_EQ(on7.longest_streak, 3u);

    // Equal streaks: the earlier one is the longest.
    TempDir dir2;
    auto db2 = played_at(dir2, {"2026-03-01T10:00:00+00:00", "2026-03-02T10:00:00+00:00", "2026-03-10T10:00:00+00:00",
                                "2026-03-11T10:00:00+00:00"});
    auto r = listening_streaks(*db2, utc("2026-03-20T08:00:00+00:00"));
    EXPECT_EQ(r.longest_streak, 2u);
    EXPECT_EQ(r.longest_streak_start, "2026-03-01");
    EXPECT_EQ(r.longest_streak_end, "2026-03-02");
}

// A play dated after today (a clock that ran ahead when it was recorded) does not end the
// streak that reaches today; it still counts as a day with plays.
TEST(TimeStats, APlayDatedAfterTodayLeavesTheCurrentStreak) {
    struct Case {
        std::vector<const char*> starts;
        const char* streaks;
    };
    const Case cases[] = {
        {{"2026-03-08T10:00:00+00:00", "2026-03-09T10:00:00+00:00", "2026-03-10T07:00:00+00:00",
          "2027-01-01T10:00:00+00:00"},
         R"({"current_streak":3,"longest_streak":3,"current_streak_start":"2026-03-08",
             "longest_streak_start":"2026-03-08","longest_streak_end":"2026-03-10","active_days":4})"},
        {{"2026-03-09T10:00:00+00:00", "2026-03-11T01:00:00+00:00", "2026-03-12T01:00:00+00:00"},
         R"({"current_streak":1,"longest_streak":2,"current_streak_start":"2026-03-09",
             "longest_streak_start":"2026-03-11","longest_streak_end":"2026-03-12","active_days":3})"},
        {{"2026-03-09T10:00:00+00:00", "2026-03-10T07:00:00+00:00", "2026-03-11T01:00:00+00:00"},
         R"({"current_streak":2,"longest_streak":3,"current_streak_start":"2026-03-09",
             "longest_streak_start":"2026-03-09","longest_streak_end":"2026-03-11","active_days":3})"},
        {{"2026-03-05T10:00:00+00:00", "2030-01-01T10:00:00+00:00"},
         R"({"current_streak":0,"longest_streak":1,"current_streak_start":null,
             "longest_streak_start":"2026-03-05","longest_streak_end":"2026-03-05","active_days":2})"},
        {{"2030-01-01T10:00:00+00:00"},
         R"({"current_streak":0,"longest_streak":1,"current_streak_start":null,
             "longest_streak_start":"2030-01-01","longest_streak_end":"2030-01-01","active_days":1})"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto db = played_at(dir, c.starts);
        EXPECT_EQ(json(listening_streaks(*db, utc("2026-03-10T08:00:00+00:00"))), json::parse(c.streaks))
            << c.starts.back();
    }
}

// The days are UTC days (an offset moves a play onto the next or the previous one), and a
// play moved to another day leaves its old day when no other play holds it.
TEST(TimeStats, StreaksRunOverUtcDays) {
    TempDir dir;
    auto db = played_at(dir, {"2026-03-01T10:00:00Z", "2026-03-01T23:30:00-01:00", "2026-03-04T00:30:00+01:00",
                              "2026-03-04T00:40:00+01:00"});
    const auto now = utc("2026-03-04T08:00:00+00:00");
    EXPECT_EQ(json(listening_streaks(*db, now)), json::parse(R"({"current_streak":3,"longest_streak":3,
        "current_streak_start":"2026-03-01","longest_streak_start":"2026-03-01","longest_streak_end":"2026-03-03",
        "active_days":3})"));
    exec(*db, "UPDATE play_sessions SET started_at = '2026-03-02T22:00:00-03:00' WHERE started_at LIKE '2026-03-01T23%'");
    EXPECT_EQ(json(listening_streaks(*db, now)), json::parse(R"({"current_streak":1,"longest_streak":1,
        "current_streak_start":"2026-03-03","longest_streak_start":"2026-03-01","longest_streak_end":"2026-03-01",
        "active_days":2})"));
}

// A play's hour, weekday and day are those of its UTC start, fixed when it is recorded: the
// zone the machine is set to then, or when the figures are read, moves none of them, in the
// nights the clocks change as on any other. Each pair of plays lies an hour apart in UTC
// across such a night (in Berlin, 01:30 and 03:30; then 02:30 twice; New York's nights
// likewise).
TEST(TimeStats, TheMachinesZoneMovesNoPlay) {
    const char* starts[] = {"2026-03-08T06:30:00Z", "2026-03-08T07:30:00Z", "2026-03-29T00:30:00Z",
                            "2026-03-29T01:30:00Z", "2026-10-25T00:30:00Z", "2026-10-25T01:30:00Z",
                            "2026-11-01T05:30:00Z", "2026-11-01T06:30:00Z"};
    const auto now = utc("2026-11-02T12:00:00Z");
    auto figures = [&](const char* recorded_in, const char* read_in) {
        TempDir dir;
        auto db = open_store(dir);
        {
            mavelin::test::MachineZone zone(recorded_in);
            for (const char* start : starts) {
                start_play_session(*db, {.path = "/m/a.mp3", .duration = 200.0}, utc(start));
                finish_play(*db, "/m/a.mp3", 200.0, 200.0, false, true, utc(start) + std::chrono::seconds(200));
            }
        }
        mavelin::test::MachineZone zone(read_in);
        return json{{"hours", get_hourly_stats(*db)},
                    {"weekdays", get_weekday_stats(*db)},
                    {"days", get_daily_play_counts(*db, 365, now)},
                    {"streaks", json(listening_streaks(*db, now))},
                    {"months", json(monthly_listening(*db, 12, now))},
                    {"gaps", count(*db, "SELECT COUNT(*) FROM play_sessions WHERE seconds_since_prev_play = 3600")},
                    {"sessions", count(*db, "SELECT COUNT(DISTINCT listening_session_id) FROM play_sessions")}};
    };
    const json in_utc = figures("UTC", "UTC");
    EXPECT_EQ(in_utc["hours"], json::parse("[2,2,0,0,0,1,2,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]"));
    EXPECT_EQ(in_utc["weekdays"][6], 8);  // all four nights are Sundays in UTC
    EXPECT_EQ(in_utc["gaps"], 4);
    EXPECT_EQ(in_utc["sessions"], 8);
    EXPECT_EQ(in_utc["streaks"]["current_streak"], 1);
    for (const auto& [recorded_in, read_in] : {std::pair{"Europe/Berlin", "Europe/Berlin"},
                                               std::pair{"Europe/Berlin", "America/New_York"},
                                               std::pair{"America/New_York", "Pacific/Kiritimati"}})
        EXPECT_EQ(figures(recorded_in, read_in), in_utc) << recorded_in << " then " << read_in;
}

TEST(TimeStats, GlobalAndDiscoveryFigures) {
    PlayedStore s;
    auto g = get_global_stats(*s.db);
    EXPECT_EQ(json(g), json::parse(R"({"total_tracks":2,"total_plays":7,"total_listening_time":420.5,
        "unique_tracks_played":2,"most_played_track":"/m/b.mp3","most_skipped_track":"/m/b.mp3"})"));
    EXPECT_EQ(track_count(*s.db), 2u);

    // Today 2026-03-12: the week reaches back to 00:00 of 03-05 (b is new, a is old).
    auto d = get_discovery_stats(*s.db, utc("2026-03-12T08:00:00+00:00"));
    EXPECT_EQ(d.total_unique_tracks, 2u);
    EXPECT_EQ(d.discoveries_this_week, 1u);
    EXPECT_EQ(d.discoveries_this_month, 1u);
    EXPECT_EQ(d.repeats_this_week, 0u);  // only b played since 03-05, and b is new
    EXPECT_EQ(d.repeats_this_month, 3u);  // a's plays in March, first played in February
    EXPECT_DOUBLE_EQ(d.discovery_rate, 1.0 / 7.0);
}

// This week and this month end with today: first plays and sessions dated later (a clock
// that ran ahead) are neither discoveries nor repeats, in the week or later in the month.
TEST(TimeStats, DiscoveriesAndRepeatsEndWithToday) {
    TempDir dir;
    auto db = open_store(dir);
    add_track(*db, "/m/old.mp3", 4, 0, ", first_played", ", '2026-01-05T10:00:00+00:00'");
    add_track(*db, "/m/new.mp3", 1, 0, ", first_played", ", '2026-03-12T07:00:00+00:00'");
    add_track(*db, "/m/later.mp3", 1, 0, ", first_played", ", '2026-03-20T10:00:00+00:00'");
    add_track(*db, "/m/far.mp3", 1, 0, ", first_played", ", '2027-01-01T10:00:00+00:00'");
    add_play(*db, "/m/old.mp3", "2026-03-11T10:00:00+00:00");
    add_play(*db, "/m/new.mp3", "2026-03-12T07:00:00+00:00");
    add_play(*db, "/m/old.mp3", "2026-03-12T23:59:59+00:00");  // later today still counts
    add_play(*db, "/m/old.mp3", "2026-03-13T00:00:00+00:00");
    add_play(*db, "/m/later.mp3", "2026-03-20T10:00:00+00:00");
    add_play(*db, "/m/old.mp3", "2026-03-25T10:00:00+00:00");
    add_play(*db, "/m/far.mp3", "2027-01-01T10:00:00+00:00");
    EXPECT_EQ(json(get_discovery_stats(*db, utc("2026-03-12T08:00:00+00:00"))),
              json::parse(R"({"total_unique_tracks":4,"discoveries_this_week":1,"discoveries_this_month":1,
                  "repeats_this_week":2,"repeats_this_month":2,"discovery_rate":0.3333333333333333})"));
}

// The most played and most skipped tracks are those "ORDER BY ... DESC LIMIT 1" picks, with
// and without the indexes of the counts (an older store before the background build): of
// equal counts the first row, NULL below every number, text and blobs above them, integers
// and reals by value, and no track for skips when none has any. The total of plays is SQL's
// sum of counts of any type, whole and in range (a real or a text among them used to fail).
TEST(TimeStats, GlobalStatsTakeTheTracksTheirOrderingPicks) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> counts;  // play_count, skip_count as SQL
    };
    const std::vector<Case> cases = {
        {"ties keep the first row", {{"3", "1"}, {"7", "2"}, {"7", "2"}, {"5", "0"}}},
        {"NULL below every count", {{"NULL", "NULL"}, {"NULL", "NULL"}, {"0", "NULL"}}},
        {"only NULL", {{"NULL", "NULL"}, {"NULL", "NULL"}}},
        {"a real between integers", {{"1", "4"}, {"1", "4.5"}, {"1", "5"}, {"1", "4.99"}}},
        {"an integer equal to a real", {{"1", "2.0"}, {"1", "2"}, {"1", "1"}}},
        {"large integers beside reals", {{"1", "9007199254740993"}, {"1", "9007199254740992.0"}}},
        {"text above numbers", {{"1", "100"}, {"1", "'abc'"}, {"2", "'abd'"}, {"2", "'ab'"}}},
        {"blobs above text", {{"1", "'zzz'"}, {"1", "X'00'"}, {"1", "X'0000'"}, {"1", "X'01'"}}},
        {"negative skips are none", {{"1", "-1"}, {"0", "-5"}}},
        {"play counts of other types", {{"2.5", "0"}, {"'abc'", "0"}, {"'7'", "1"}, {"X'01'", "0"}}},
        {"play counts past the total's range", {{"4294967295", "0"}, {"5", "0"}, {"-3", "0"}}},
        {"a negative sum", {{"-4", "0"}, {"1", "0"}}},
        {"one track", {{"0", "0"}}},
        {"no tracks", {}},
    };
    auto ordered = [](StatsDatabase& db, const char* sql) {
        return db.locked([&](Connection& c) -> std::optional<std::string> {
            auto st = c.prepare(sql);
            if (st.step() && st.type(0) == sqlite::ColumnType::Text) return st.text(0);
            return std::nullopt;
        });
    };
    for (const bool indexed : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{}{}", c.name, indexed ? "" : ", without the indexes"));
            TempDir dir;
            auto db = open_store(dir);
            if (!indexed) {
                std::vector<std::string> indexes;
                db->locked([&](Connection& conn) {
                    auto st = conn.prepare(
                        "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'track_stats' AND sql IS NOT NULL");
                    while (st.step()) indexes.push_back(st.text(0));
                });
                for (const auto& name : indexes) exec(*db, "DROP INDEX " + name);
            }
            // Paths in the reverse of the row order, so that neither follows the other.
            for (std::size_t i = 0; i < c.counts.size(); ++i)
                exec(*db, fmt::format("INSERT INTO track_stats (path, play_count, skip_count) VALUES ('/m/{}.mp3', {}, {})",
                                      char('z' - i), c.counts[i].first, c.counts[i].second));
            const auto g = get_global_stats(*db);
            EXPECT_EQ(g.most_played_track, ordered(*db, "SELECT path FROM track_stats ORDER BY play_count DESC LIMIT 1"));
            EXPECT_EQ(g.most_skipped_track,
                      ordered(*db, "SELECT path FROM track_stats WHERE skip_count > 0 ORDER BY skip_count DESC LIMIT 1"));
            EXPECT_EQ(g.total_tracks, c.counts.size());
            // The total is the whole part of SQL's sum, kept inside the count's range.
            EXPECT_EQ(g.total_plays, static_cast<std::uint32_t>(db->locked([](Connection& conn) {
                return conn.query_int("SELECT CAST(MAX(0, MIN(TOTAL(play_count), 4294967295)) AS INTEGER) FROM track_stats")
                    .value_or(-1);
            })));
        }
    }
}

// Copies of one recording (rows with one audio hash) each hold the recording's counters:
// the totals count its plays, its time and the recording itself once, as many plays as
// there are sessions, however many copies there are, or when one copy's counters lag; the
// discoveries, the month's new tracks and the month's distinct tracks count it once too.
TEST(TimeStats, CopiesOfARecordingCountItsPlaysOnce) {
    TempDir dir;
    auto db = open_store(dir);
    exec(*db, "INSERT INTO track_stats (path, audio_hash) VALUES ('/m/a.mp3', 'h_1'), ('/best of/a.mp3', 'h_1'), "
              "('/usb/a.mp3', 'h_1'), ('/m/b.mp3', 'h_2'), ('/m/c.mp3', NULL)");
    const auto now = utc("2026-03-12T08:00:00+00:00");
    for (const char* path : {"/m/a.mp3", "/best of/a.mp3", "/m/b.mp3", "/m/c.mp3"}) {
        start_play_session(*db, {.path = path, .duration = 100}, now);
        finish_play(*db, path, 100, 100, false, true, now);
    }
    ASSERT_EQ(count(*db, "SELECT play_count FROM track_stats WHERE path = '/usb/a.mp3'"), 2);
    const auto g = get_global_stats(*db);
    EXPECT_EQ(g.total_tracks, 5u);
    EXPECT_EQ(g.total_plays, 4u);
    EXPECT_EQ(g.total_plays, count(*db, "SELECT COUNT(*) FROM play_sessions"));
    EXPECT_DOUBLE_EQ(g.total_listening_time, 400.0);
    EXPECT_EQ(g.unique_tracks_played, 3u);
    const auto d = get_discovery_stats(*db, now);
    EXPECT_EQ(d.total_unique_tracks, 3u);
    // Two copies were first played this week, each on its own: one discovery.
    EXPECT_EQ(d.discoveries_this_week, 3u);
    EXPECT_EQ(d.discoveries_this_month, 3u);
    EXPECT_EQ(monthly_listening(*db, 1, now).at(0).new_tracks, 3u);
    // Heard from two of its folders, the song is one of the month's three tracks.
    EXPECT_EQ(monthly_listening(*db, 1, now).at(0).unique_tracks, 3u);

    // A copy whose counters were not brought along (another program wrote it) adds nothing
    // beyond the recording's largest.
    exec(*db, "UPDATE track_stats SET play_count = 1, total_play_time = 100 WHERE path = '/usb/a.mp3'");
    const auto lagging = get_global_stats(*db);
    EXPECT_EQ(lagging.total_plays, 4u);
    EXPECT_DOUBLE_EQ(lagging.total_listening_time, 400.0);
    EXPECT_EQ(lagging.unique_tracks_played, 3u);
}

TEST(TimeStats, MonthlyListeningNewestFirstWithNewTracks) {
    PlayedStore s;
    add_play(*s.db, "/m/a.mp3", "2026-02-20T10:00:00+00:00", 30.0);
    exec(*s.db, "UPDATE play_sessions SET played_duration = NULL WHERE started_at LIKE '2026-02%'");
    auto months = monthly_listening(*s.db, 12, utc("2026-03-19T08:00:00+00:00"));
    ASSERT_EQ(months.size(), 2u);
    EXPECT_EQ(json(months[0]), json::parse(R"({"month":"2026-03","play_count":7,"total_play_time":650.0,
        "unique_tracks":2,"new_tracks":1})"));
    EXPECT_EQ(json(months[1]), json::parse(R"({"month":"2026-02","play_count":1,"total_play_time":0.0,
        "unique_tracks":1,"new_tracks":1})"));
}

// The months end with today: a play or a first play dated later (a clock that ran ahead)
// lists no month to come and adds nothing to the current one.
TEST(TimeStats, MonthlyListeningEndsWithToday) {
    TempDir dir;
    auto db = open_store(dir);
    add_track(*db, "/m/a.mp3", 4, 0, ", first_played", ", '2026-03-02T10:00:00+00:00'");
    add_track(*db, "/m/later.mp3", 1, 0, ", first_played", ", '2026-03-25T10:00:00+00:00'");
    add_track(*db, "/m/far.mp3", 1, 0, ", first_played", ", '2027-01-01T10:00:00+00:00'");
    add_play(*db, "/m/a.mp3", "2026-03-02T10:00:00+00:00", 60.0);
    add_play(*db, "/m/a.mp3", "2026-03-12T23:59:59+00:00", 60.0);
    add_play(*db, "/m/a.mp3", "2026-03-13T00:00:00+00:00", 60.0);
    add_play(*db, "/m/later.mp3", "2026-03-25T10:00:00+00:00", 60.0);
    add_play(*db, "/m/far.mp3", "2027-01-01T10:00:00+00:00", 60.0);
    EXPECT_EQ(json(monthly_listening(*db, 12, utc("2026-03-12T08:00:00+00:00"))),
              json::parse(R"([{"month":"2026-03","play_count":2,"total_play_time":120.0,"unique_tracks":1,
                  "new_tracks":1}])"));
}

// A play's month is that of its UTC day as DATE() reads the stored text: offsets move a
// play across a month's end, other written forms are read as DATE() reads them, and a
// text DATE() cannot read counts in no month. In the texts' own order the months of such
// plays interleave at their edges (April, March, April; March, February, March, February),
// with other tracks and play times on either side, so each month's figures are its own.
TEST(TimeStats, MonthlyListeningTakesTheMonthOfTheUtcDay) {
    TempDir dir;
    auto db = open_store(dir);
    add_track(*db, "/m/a.mp3");
    add_track(*db, "/m/b.mp3");
    for (const char* started :
         {"2026-02-28T23:30:00-01:00", "2026-02-28T23:30:00+00:00", "2026-03-31T23:30:00Z", "2026-04-01T00:30:00+02:00",
          "2026-03-15 10:00:00+00:00", "2026-03-15T10:00:00.123456+00:00", "2026-03-15T10:00+00:00", "2026-03-15",
          "2026-01-31T10:00:00.+00:00", "2026-03-32T10:00:00+00:00", "2026-03-15T10:00:60+00:00",
          "2026-04-02T01:00:00+00:00"})
        add_play(*db, "/m/a.mp3", started);
    add_play(*db, "/m/b.mp3", "2026-04-01T00:10:00+00:00", 7.0);
    add_play(*db, "/m/b.mp3", "2026-02-28T23:45:00+00:00", 11.0);
    add_play(*db, "/m/b.mp3", "2026-02-28T23:50:00-00:30", 13.0);
    exec(*db, "INSERT INTO play_sessions (path, started_at) VALUES ('/m/a.mp3', CAST('2026-02-10T10:00:00Z' AS BLOB))");
    std::vector<std::string> want, got;
    db->locked([&](Connection& c) {
        auto st = c.prepare(
            "SELECT substr(DATE(started_at), 1, 7) AS m, COUNT(*), COUNT(DISTINCT path), TOTAL(played_duration) "
            "FROM play_sessions WHERE DATE(started_at) IS NOT NULL AND started_at >= '2025-04-10' "
            "GROUP BY m ORDER BY m DESC");
        while (st.step()) want.push_back(fmt::format("{} {} {} {}", st.text(0), st.u32(1), st.u32(2), st.f64(3)));
    });
    for (const auto& m : monthly_listening(*db, 12, utc("2026-04-10T08:00:00+00:00")))
        got.push_back(fmt::format("{} {} {} {}", m.month, m.play_count, m.unique_tracks, m.total_play_time));
    EXPECT_EQ(got, want);
    ASSERT_EQ(got.size(), 3u);
}

TEST(TimeStats, EmptyStoreAnswers) {
    TempDir dir;
    auto db = open_store(dir);
    EXPECT_EQ(dump(json(get_global_stats(*db))),
              R"({"total_tracks":0,"total_plays":0,"total_listening_time":0.0,"unique_tracks_played":0,)"
              R"("most_played_track":null,"most_skipped_track":null})");
    EXPECT_EQ(get_daily_play_counts(*db, 7), std::vector<std::uint32_t>(7, 0));
    EXPECT_EQ(get_time_of_day_stats(*db), DayPeriods{});
    EXPECT_EQ(json(get_discovery_stats(*db)).dump(),
              R"({"total_unique_tracks":0,"discoveries_this_week":0,"discoveries_this_month":0,)"
              R"("repeats_this_week":0,"repeats_this_month":0,"discovery_rate":0.0})");
    EXPECT_TRUE(monthly_listening(*db, 12).empty());
    EXPECT_EQ(json(listening_streaks(*db)).dump(),
              R"({"current_streak":0,"longest_streak":0,"current_streak_start":null,"longest_streak_start":null,)"
              R"("longest_streak_end":null,"active_days":0})");
}

TEST(TimeStats, AFailedPeriodCountIsReportedNotZero) {
    TempDir dir;
    auto db = open_store(dir);
    exec(*db, "DROP TABLE play_sessions");
    EXPECT_THROW(get_time_of_day_stats(*db), sqlite::Error);
    EXPECT_THROW(get_hourly_stats(*db), sqlite::Error);
}

}  // namespace
}  // namespace mavelin::stats
