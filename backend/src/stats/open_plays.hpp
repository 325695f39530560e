#pragma once
// Play sessions this program opened and never got to close: it ended under them (window
// closed, SIGTERM, restart) or crashed. Each counts as played, neither skipped nor
// completed, with the time played as last known. Only the sessions the position table
// names are this program's: a paired device's open rows and those an earlier version left
// open are someone else's story and stay as they are. For the crash case the store keeps
// the time its open session has played as far as the program knew, refreshed while it plays.
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "core/time.hpp"
#include "stats/stats_database.hpp"

namespace mavelin::stats {

// Where the engine stands in the track it holds.
struct PlayPosition {
    std::string path;
    double seconds = 0;
};

// No bound on how far the engine may have played between two looks at it.
inline constexpr double kAnyAdvance = std::numeric_limits<double>::max();

// Notes that the engine stands at `position` in the newest session of `path` (the path the
// play was started under, or the one its rows have now) that this program opened and has
// not closed; nothing when there is none. The time played grows by how far the position
// went on past the one noted before, by at most `most_heard` seconds (the time since that
// note): a longer way is a jump forward, not listening. A seek back takes back nothing, and
// what is heard after it (a part played again) counts as heard. One announced write
// (StatsDatabase::write); throws the store's error.
void note_open_play_position(StatsDatabase& db, std::string_view path, double position,
                             double most_heard = kAnyAdvance);

// Closes every session this program opened and has not closed, newest first: the newest of
// `current`'s path (either name, as for the notes) with its time played noted and then the
// last note taken at `current` (`most_heard` as for the notes), every other with the time
// played noted for it; never less than the time its row already holds. Each ends at its start plus the time
// played, no later than `now`. Returns how many were closed. Takes the lock once to find
// them and once per session; throws the store's error.
std::size_t close_open_plays(StatsDatabase& db, const std::optional<PlayPosition>& current,
                             Timestamp now = now_utc(), double most_heard = kAnyAdvance);

}  // namespace mavelin::stats
