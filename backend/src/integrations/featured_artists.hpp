#pragma once
// The index of guest artists named in file names (track_featured_artists), built on
// request from every path of track_stats, and its two look-ups. Every operation locks the
// store ("Database lock poisoned") and throws sqlite::Error.
#include <cstdint>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "stats/stats_database.hpp"

namespace mavelin::integrations {

using stats::StatsDatabase;

struct FeaturedArtistCount {
    std::string name;
    std::uint32_t count = 0;
};
MAVELIN_RECORD(FeaturedArtistCount, name, count)

// Empties and refills the index in one announced write (StatsDatabase::write), so other
// connections see the old index or the new one, never a half-filled one; a failure before
// the commit leaves the old index. Guests separated by ",", "&", ";" or " x " stay one name
// where together they are the artist of a track in the store (ASCII case ignored). Returns
// the rows inserted (an insert that fails is skipped and not counted). Names are kept in
// the composed Unicode form (NFC), whichever form the file name spells them in.
std::uint32_t rebuild_featured_artists(StatsDatabase& db);

// The rows of the track now at `path` say what its name credits, as a rebuild would write
// them: a rename that corrects or drops a guest is no longer listed under the old one. An
// index that holds no row is left to the rebuild (the user never asked for one), and so is
// a path the statistics do not know.
void reindex_featured_artists_of(StatsDatabase& db, const std::string& path);

// Names grouped ignoring ASCII case, most rows first, ties by name byte order.
std::vector<FeaturedArtistCount> top_featured_artists(StatsDatabase& db, std::uint32_t limit);

// Paths whose index holds `name` ignoring ASCII case (the name is not trimmed).
std::vector<std::string> paths_featuring(StatsDatabase& db, const std::string& name);

}  // namespace mavelin::integrations
