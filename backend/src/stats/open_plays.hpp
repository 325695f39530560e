#pragma once
// Play sessions this program opened and never got to close: it ended under them (window
// closed, SIGTERM, restart) or crashed. Each counts as played, neither skipped nor
// completed, with the time played as last known. Only the sessions the position table
// names are this program's: a paired device's open rows and those an earlier version left
// open are someone else's story and stay as they are. For the crash case the store keeps
// the furthest position the program knew of its open session, refreshed while it plays.
#include <cstddef>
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

// Keeps `position` as the furthest one known of the newest session of `path` (the path the
// play was started under, or the one its rows have now) that this program opened and has
// not closed; nothing when there is none. Takes the lock; throws the store's error.
void note_open_play_position(StatsDatabase& db, std::string_view path, double position);

// Closes every session this program opened and has not closed, newest first: the newest of
// `current`'s path (either name, as for the notes) with that position, every other with the furthest position noted for it,
// never less than the time its row already holds. Each ends at its start plus the time
// played, no later than `now`. Returns how many were closed. Takes the lock once to find
// them and once per session; throws the store's error.
std::size_t close_open_plays(StatsDatabase& db, const std::optional<PlayPosition>& current,
                             Timestamp now = now_utc());

}  // namespace mavelin::stats
