// The listening profile's four views for the profile panel. Each answers its record or the
// failure's text unchanged: "lock poisoned" for the profile's own lock, "Database lock
// poisoned" where the milestones reach the lock first through the global totals, otherwise
// the storage error.
#include <cstdint>
#include <optional>

#include "core/error.hpp"
#include "ipc/command_registry.hpp"
#include "profile/listening_timeline.hpp"
#include "profile/sound_profile.hpp"
#include "stats/stats_database.hpp"

namespace mavelin::profile::commands {

/// Minutes and plays of each of the last `days` days (counted as 7 to 365, oldest first,
/// ending today in UTC), the biggest of them, and up to 10 much-played tracks that came
/// back after 30 days or more.
[[mavelin::command]]
auto profile_get_timeline(std::uint32_t days, stats::StatsDatabase& db) -> Result<ListeningTimeline> {
    return worded("", [&] { return listening_timeline(db, days); });
}
MAVELIN_REGISTER_COMMAND(profile_get_timeline, "days", "db");

/// The artist whose plays of the last 7 days grew most against the 7 days before, with at
/// least 3 plays this week; null when none has.
[[mavelin::command]]
auto profile_get_trending_artist(stats::StatsDatabase& db) -> Result<std::optional<TrendingArtist>> {
    return worded("", [&] { return trending_artist(db); });
}
MAVELIN_REGISTER_COMMAND(profile_get_trending_artist, "db");

/// Tempo, energy, brightness, flatness and the pitch-class shares of the analysed tracks,
/// weighted by how often each was played, with the dominant key.
[[mavelin::command]]
auto profile_get_sound_dna(stats::StatsDatabase& db) -> Result<SoundDna> {
    return worded("", [&] { return sound_dna(db); });
}
MAVELIN_REGISTER_COMMAND(profile_get_sound_dna, "db");

/// Hours listened, the longest session, completed plays, streaks, distinct tracks, plays,
/// and the first play with the whole days since.
[[mavelin::command]]
auto profile_get_milestones(stats::StatsDatabase& db) -> Result<ListeningMilestones> {
    return worded("", [&] { return listening_milestones(db); });
}
MAVELIN_REGISTER_COMMAND(profile_get_milestones, "db");

}  // namespace mavelin::profile::commands
