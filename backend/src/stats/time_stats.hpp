#pragma once
// How much and when the user listens: global totals, the distribution of plays over UTC
// hours, weekdays (0 = Monday), a weekday-by-hour grid and four periods of the day, the
// plays of each of the last days, months, streaks and discoveries. Every day and month is
// a UTC one. Each operation locks the store once for all of its statements ("Database lock
// poisoned") and only reads. A grouped query skips a single row it cannot read, but a
// database error while stepping is logged and fails the operation (no silent partial
// answer). `now` stands in for SQLite's 'now' so that answers can be checked at chosen times.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/time.hpp"
#include "stats/stats_database.hpp"

namespace mavelin::stats {

struct GlobalStats {
    std::uint32_t total_tracks = 0;
    std::uint32_t total_plays = 0;
    double total_listening_time = 0.0;
    std::uint32_t unique_tracks_played = 0;
    std::optional<std::string> most_played_track;
    std::optional<std::string> most_skipped_track;
};
MAVELIN_RECORD(GlobalStats, total_tracks, total_plays, total_listening_time, unique_tracks_played, most_played_track,
               most_skipped_track)

struct DiscoveryStats {
    std::uint32_t total_unique_tracks = 0;
    std::uint32_t discoveries_this_week = 0;
    std::uint32_t discoveries_this_month = 0;
    std::uint32_t repeats_this_week = 0;
    std::uint32_t repeats_this_month = 0;
    double discovery_rate = 0.0;
};
MAVELIN_RECORD(DiscoveryStats, total_unique_tracks, discoveries_this_week, discoveries_this_month, repeats_this_week,
               repeats_this_month, discovery_rate)

struct MonthlyListening {
    std::string month;  // YYYY-MM
    std::uint32_t play_count = 0;
    double total_play_time = 0.0;
    std::uint32_t unique_tracks = 0;
    std::uint32_t new_tracks = 0;
};
MAVELIN_RECORD(MonthlyListening, month, play_count, total_play_time, unique_tracks, new_tracks)

struct ListeningStreaks {
    std::uint32_t current_streak = 0;
    std::uint32_t longest_streak = 0;
    std::optional<std::string> current_streak_start;
    std::optional<std::string> longest_streak_start;
    std::optional<std::string> longest_streak_end;
    std::uint32_t active_days = 0;
};
MAVELIN_RECORD(ListeningStreaks, current_streak, longest_streak, current_streak_start, longest_streak_start,
               longest_streak_end, active_days)

using HourCounts = std::array<std::uint32_t, 24>;
using WeekdayCounts = std::array<std::uint32_t, 7>;
using Heatmap = std::array<HourCounts, 7>;
using DayPeriods = std::array<std::uint32_t, 4>;  // morning, afternoon, evening, night

// The answer of the last pass, and the early one of an older store's first opening,
// kept for the next call while the store's marks show that no row, index or table it reads
// has changed: opening the panel again costs no pass over the tracks.
GlobalStats get_global_stats(StatsDatabase& db);
// What the copies of one recording beyond its first add to the plain sums over the rows:
// play recording keeps the recording's counters on every row with its audio hash, so each
// further copy would count its plays, its time and itself as a played track once more.
struct RecordingCopies {
    double plays = 0.0;
    double seconds = 0.0;
    std::uint32_t played_rows = 0;
    bool operator==(const RecordingCopies&) const = default;
};
// Throws sqlite::Error; nothing on a store without hashes yet.
RecordingCopies read_recording_copies(Connection& conn);

// The pass itself on `conn`, as it stands, each recording counted once. Throws sqlite::Error.
GlobalStats read_global_stats(Connection& conn);
GlobalStats read_global_stats(Connection& conn, const RecordingCopies& copies);
// How SQLite reads the pass's rows on `conn` (EXPLAIN QUERY PLAN's lines): with the same
// rows, the same plan meets equal counts in the same order, so it picks the same tracks.
std::string global_stats_plan(Connection& conn);

// An answer of get_global_stats with the marks of the store's connection it holds for.
struct KeptGlobalStats {
    std::optional<GlobalStats> stats;
    sqlite::ChangeMarks marks;
    // Whether some audio hash is held by more than one row, under the marks it was read at:
    // the rankings ask it at every call, and the answer costs a pass over the hash index.
    std::optional<bool> copies;
    sqlite::ChangeMarks copies_marks;
};
std::uint32_t track_count(StatsDatabase& db);
HourCounts get_hourly_stats(StatsDatabase& db);
WeekdayCounts get_weekday_stats(StatsDatabase& db);
Heatmap get_listening_heatmap(StatsDatabase& db);
// `days` must already lie in 1..365 (the command clamps); oldest day first, today last.
std::vector<std::uint32_t> get_daily_play_counts(StatsDatabase& db, std::int32_t days, Timestamp now = now_utc());
DayPeriods get_time_of_day_stats(StatsDatabase& db);
DiscoveryStats get_discovery_stats(StatsDatabase& db, Timestamp now = now_utc());
// Newest month first; the window starts on the same day `months` months ago.
std::vector<MonthlyListening> monthly_listening(StatsDatabase& db, std::uint32_t months, Timestamp now = now_utc());
ListeningStreaks listening_streaks(StatsDatabase& db, Timestamp now = now_utc());

// The UTC date after today's: every window of the figures ends with today, so a time
// dated later (a clock that ran ahead, here or on a paired device) counts in none of them.
std::string day_after_today(Timestamp now);

// "YYYY-MM-DD HH:MM:SS" of `now` in UTC: the form SQLite's date functions read in place of 'now'.
std::string sqlite_now(Timestamp now);

}  // namespace mavelin::stats
