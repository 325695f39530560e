#pragma once
// The listening profile's view of time: minutes and plays per day over the last N days,
// the tracks that came back after a long pause, and the artist who grew most this week.
// Each operation holds the statistics lock for all of its statements, so its figures come
// from one state of the store and every other user of the store waits meanwhile (the
// timeline for up to 200 gap look-ups). A poisoned lock fails with "lock poisoned"; a
// failing main statement or an unreadable row fails with the storage error (no partial
// answer). Every window starts at `now` minus whole seconds and is compared with the
// stored texts as text. Nothing here writes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/time.hpp"
#include "stats/stats_database.hpp"

namespace mavelin::profile {

inline constexpr const char* kProfileLockPoisoned = "lock poisoned";

struct TimelineDay {
    std::string date;  // YYYY-MM-DD
    double minutes = 0.0;
    std::uint32_t play_count = 0;
};
MAVELIN_RECORD(TimelineDay, date, minutes, play_count)

struct ReturningFavorite {
    std::string path;
    std::optional<std::string> title;
    std::optional<std::string> artist;
    std::uint32_t last_gap_days = 0;
    std::uint32_t play_count = 0;
};
MAVELIN_RECORD(ReturningFavorite, path, title, artist, last_gap_days, play_count)

struct ListeningTimeline {
    std::vector<TimelineDay> days;
    std::optional<TimelineDay> biggest_day;
    std::vector<ReturningFavorite> returning_favorites;
};
MAVELIN_RECORD(ListeningTimeline, days, biggest_day, returning_favorites)

struct TrendingArtist {
    std::string artist;
    std::uint32_t plays_last_week = 0;
    std::uint32_t plays_week_before = 0;
    double growth_factor = 0.0;
};
MAVELIN_RECORD(TrendingArtist, artist, plays_last_week, plays_week_before, growth_factor)

// `days` counts as 7..365. The days run oldest first and end on the UTC date of `now`; a
// session is dated in the offset its text carries, and one whose text is not RFC 3339
// counts nowhere. The biggest day is the later one on ties and absent without minutes.
// Favourites: tracks played at least twice, last within 30 days, whose latest two sessions
// lie 30 or more whole days apart (a session dated after today counts as none of them); at
// most 10, most played first.
ListeningTimeline listening_timeline(stats::StatsDatabase& db, std::uint32_t days, Timestamp now = now_utc());

// The artist of at least 3 plays in the last 7 days whose plays grew most against the 7
// days before (plays / (before + 1)); the first of equal growth wins. Sessions count for
// the artist of their track's statistics row; none without a row or with a blank artist.
// A session dated after today's UTC date counts in neither week.
std::optional<TrendingArtist> trending_artist(stats::StatsDatabase& db, Timestamp now = now_utc());

}  // namespace mavelin::profile
