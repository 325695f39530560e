// The user's own track tags: add, remove, and the three reads of the library view. Failures
// answer "tag length must be 1..=64 chars" (add only), "lock" for a poisoned statistics
// lock, otherwise SQLite's own text.
#include <string>
#include <vector>

#include "core/error.hpp"
#include "ipc/command_registry.hpp"
#include "stats/stats_database.hpp"
#include "tags/user_tags.hpp"

namespace mavelin::tags::commands {

/// Adds a tag (trimmed, lower-cased, 1 to 64 characters) to the track; a tag already in
/// force stays as it is, a removed one comes back.
[[mavelin::command]]
auto add_track_tag(StoredPathArgument path, std::string tag, stats::StatsDatabase& statsDb) -> Result<void> {
    tags::add_track_tag(statsDb, path, tag);
    return {};
}
MAVELIN_REGISTER_COMMAND(add_track_tag, "path", "tag", "statsDb");

/// Removes a tag from the track; removing it again erases what was left of it.
[[mavelin::command]]
auto remove_track_tag(StoredPathArgument path, std::string tag, stats::StatsDatabase& statsDb) -> Result<void> {
    tags::remove_track_tag(statsDb, path, tag);
    return {};
}
MAVELIN_REGISTER_COMMAND(remove_track_tag, "path", "tag", "statsDb");

/// The track's tags, ascending.
[[mavelin::command]]
auto list_track_tags(StoredPathArgument path, stats::StatsDatabase& statsDb) -> Result<std::vector<std::string>> {
    return tags::list_track_tags(statsDb, path);
}
MAVELIN_REGISTER_COMMAND(list_track_tags, "path", "statsDb");

/// Every tag in use with its number of tracks, most used first.
[[mavelin::command]]
auto list_all_tags(stats::StatsDatabase& statsDb) -> Result<std::vector<TagCount>> {
    return tags::list_all_tags(statsDb);
}
MAVELIN_REGISTER_COMMAND(list_all_tags, "statsDb");

/// The tags of many tracks at once, by path as requested (backslashes match slashes);
/// paths without tags are left out.
[[mavelin::command]]
auto get_track_tags_batch(std::vector<StoredPathArgument> paths, stats::StatsDatabase& statsDb) -> Result<json> {
    return track_tags_batch(statsDb, path_texts(std::move(paths)));
}
MAVELIN_REGISTER_COMMAND(get_track_tags_batch, "paths", "statsDb");

}  // namespace mavelin::tags::commands
