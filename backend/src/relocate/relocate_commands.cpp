// The moved-track commands: the search, the search for one path (relinking a certain
// match at once), the relinking of pairs the user confirmed, and the merge of duplicate
// rows, which moves their histories as a relink does. What is kept in memory under a path
// follows each move by the store's own announcement (follow_store_moves).
#include "ipc/command_registry.hpp"
#include "relocate/moved_tracks.hpp"
#include "stats/maintenance.hpp"

namespace mavelin::relocate::commands {

/// Rated or played tracks whose file is gone: those found in the library, and the rest.
[[mavelin::command]]
auto find_moved_tracks(stats::StatsDatabase& stats_db, library::LibraryDatabase& library_db)
    -> Result<MovedTracksResult> {
    try {
        return relocate::find_moved_tracks(stats_db, library_db);
    } catch (const mavelin::Error& e) {
        return fail(e.what());
    }
}
MAVELIN_REGISTER_COMMAND(find_moved_tracks, "statsDb", "libraryDb");

/// The match for one stored path, or null; a match by audio hash is relinked already.
[[mavelin::command]]
auto locate_moved_track(StoredPathArgument path, stats::StatsDatabase& stats_db, library::LibraryDatabase& library_db)
    -> Result<std::optional<MovedTrackMatch>> {
    try {
        return relocate::locate_moved_track(stats_db, library_db, path);
    } catch (const mavelin::Error& e) {
        return fail(e.what());
    }
}
MAVELIN_REGISTER_COMMAND(locate_moved_track, "path", "statsDb", "libraryDb");

/// Moves the statistics of each confirmed pair; the number relinked (failures are logged).
[[mavelin::command]]
auto relink_moved_tracks(std::vector<RelinkPair> pairs, stats::StatsDatabase& stats_db) -> std::uint64_t {
    return relink_track(stats_db, pairs).size();
}
MAVELIN_REGISTER_COMMAND(relink_moved_tracks, "pairs", "statsDb");

/// Folds rows that describe the same recording into one; the number of rows merged away.
[[mavelin::command]]
auto merge_duplicate_tracks(stats::StatsDatabase& stats_db) -> Result<std::uint32_t> {
    return worded("Merge failed: ", [&] { return stats::merge_duplicate_tracks(stats_db); });
}
MAVELIN_REGISTER_COMMAND(merge_duplicate_tracks, "statsDb");

}  // namespace mavelin::relocate::commands
