#pragma once
// Play sessions the front end opened but never got to close: the program ended under them
// (window closed, SIGTERM, restart) or crashed. Each is closed the way a track change
// closes one: with the time played so far, skipped when that is below 0.8 of the track's
// length, not naturally ended. For the crash case the store keeps the last position the
// program knew of the open session, refreshed while it plays.
#include <cstddef>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

#include "stats/stats_database.hpp"

namespace mavelin::stats {

// Where the engine stands in the track it holds.
struct PlayPosition {
    std::string path;
    double seconds = 0;
};

// Keeps `position` as the last known one of the newest open session of `path` (the
// stored path, as the session has it); nothing when that path has none. Takes the lock;
// throws the store's error.
void note_open_play_position(StatsDatabase& db, std::string_view path, double position);

// Closes every open session, newest first: the newest one of `current`'s path with its
// position, every other with the last position noted for it (0 without one). Returns how
// many were closed. With `unended`, the caller knows every session that was not ended (the
// opening's pass over them) and only those are looked up. Takes the lock once per session;
// throws the store's error.
std::size_t close_open_plays(StatsDatabase& db, const std::optional<PlayPosition>& current,
                             const std::vector<std::int64_t>* unended = nullptr);

}  // namespace mavelin::stats
