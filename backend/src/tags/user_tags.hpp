#pragma once
// The user's own free tags on tracks ("workout", "sommer-2022"), kept in track_tags of
// stats.db. Adding and removing go through the statistics store's tag writer, which owns
// the tombstones and the sync hook; the reads here run their own queries. A poisoned
// statistics lock reads "lock"; any other database failure throws SQLite's own text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "stats/stats_database.hpp"

namespace mavelin::tags {

struct TagCount {
    std::string tag;
    std::int64_t count = 0;
};
MAVELIN_RECORD(TagCount, tag, count)

inline constexpr std::size_t kMaxUserTagChars = 64;

// Trimmed of Unicode white space, then fully lower-cased: the stored form of a tag.
std::string normalise_user_tag(std::string_view tag);

// Whether a normalised tag has 1 to kMaxUserTagChars characters, the only tags a track
// may carry.
bool tag_length_allowed(std::string_view normalised) noexcept;

// The stored form of a tag, or none when that form is not 1 to kMaxUserTagChars characters
// long. Every way in (the desktop, the phone's remote API and its sync push, accepted
// suggestions) takes a tag through here, so a tag one of them stored the others can name.
std::optional<std::string> stored_user_tag(std::string_view tag);

// Stores the normalised tag under the track's resolved path (reviving a removed one).
// Throws mavelin::Error "tag length must be 1..=64 chars" (counted in characters) before
// the store is touched.
void add_track_tag(stats::StatsDatabase& db, const std::string& path, std::string_view tag);
// Marks the normalised tag removed; when it was not in force, deletes what is left of it.
void remove_track_tag(stats::StatsDatabase& db, const std::string& path, std::string_view tag);
// The track's tags in force, ascending by bytes; unreadable rows skipped.
std::vector<std::string> list_track_tags(stats::StatsDatabase& db, const std::string& path);
// Every tag in force with its number of rows, most used first, then by tag.
std::vector<TagCount> list_all_tags(stats::StatsDatabase& db);
// The tags in force of each requested path, matched with every backslash read as a slash
// (letter case kept), as an object keyed by the path as requested; paths without tags are
// left out. One query over all tags, however many paths.
json track_tags_batch(stats::StatsDatabase& db, const std::vector<std::string>& paths);

}  // namespace mavelin::tags
