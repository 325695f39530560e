// The index of guest artists named in file names: its rebuild and its two look-ups. Each
// body words a failure with "DB: " and the store's text.
#include <cstdint>
#include <string>
#include <vector>

#include "integrations/featured_artists.hpp"
#include "ipc/command_registry.hpp"

namespace mavelin {

/// Rebuilds the index of guest artists from every known file name; the rows inserted.
[[mavelin::command]]
auto rebuild_featured_artists(stats::StatsDatabase& db) -> Result<std::uint32_t> {
    return worded("DB: ", [&] { return integrations::rebuild_featured_artists(db); });
}
MAVELIN_REGISTER_COMMAND(rebuild_featured_artists, "statsDb");

/// The guest artists featured most often.
[[mavelin::command]]
auto get_top_featured_artists(std::uint32_t limit, stats::StatsDatabase& db)
    -> Result<std::vector<integrations::FeaturedArtistCount>> {
    return worded("DB: ", [&] { return integrations::top_featured_artists(db, limit); });
}
MAVELIN_REGISTER_COMMAND(get_top_featured_artists, "limit", "statsDb");

/// The paths of the tracks that feature `name` (ASCII letter case ignored).
[[mavelin::command]]
auto get_tracks_featuring(std::string name, stats::StatsDatabase& db) -> Result<std::vector<std::string>> {
    return worded("DB: ", [&] { return integrations::paths_featuring(db, name); });
}
MAVELIN_REGISTER_COMMAND(get_tracks_featuring, "name", "statsDb");

}  // namespace mavelin
