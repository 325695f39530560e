#pragma once
// Groups of statistics rows that carry the same artist and title under different paths,
// best rated and then most played first, so the spare copies can be purged. Reads only.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "stats/stats_database.hpp"

namespace mavelin::stats {

struct DuplicateTrack {
    std::string path;
    std::string title;
    std::string artist;
    std::uint8_t rating = 0;
    std::uint32_t play_count = 0;
    double duration = 0.0;  // NULL reads as 0.0
};
MAVELIN_RECORD(DuplicateTrack, path, title, artist, rating, play_count, duration)

using DuplicateGroup = std::vector<DuplicateTrack>;

// The key under which rows are copies of one track: artist and title in the stored spelling
// (stored_track_name) and Unicode-lowered. Rows missing either (NULL, empty or blanks only) are never taken for
// copies; the caller leaves them out.
std::string duplicate_key(std::string_view artist, std::string_view title);

// At most `max_groups` groups in key order, each complete. Rows the query finds are those
// whose artist and title in the stored spelling (trimmed, composed), ASCII-lowered, repeat;
// groups are cut by the full key.
// A row that does not fit its record is skipped; a failing step is logged and thrown
// (never a silently shortened answer). Poisoned lock: "Lock poisoned".
std::vector<DuplicateGroup> find_duplicate_tracks(StatsDatabase& db, std::uint32_t max_groups);

}  // namespace mavelin::stats
