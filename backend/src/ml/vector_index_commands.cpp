// The nearest-neighbour index's commands.
#include <cstdint>
#include <string>

#include "ipc/command_registry.hpp"
#include "ml/vector_index.hpp"

namespace mavelin::ml {

/// Builds the index anew from every stored feature row and answers how many tracks it
/// holds (0 clears it). Fails with "lock" or the database's error (the old index stays).
[[mavelin::command]]
auto rebuild_vector_index(stats::StatsDatabase& db, VectorIndex& index) -> Result<std::uint64_t> {
    return worded("", [&] { return index.rebuild(db); });
}
MAVELIN_REGISTER_COMMAND(rebuild_vector_index, "statsDb", "index");

/// Up to `k` tracks nearest to `path` by Euclidean distance, nearest first, never the track
/// itself or its copy, one the user hid from the recommendations, a second copy of a song, nor
/// a track deleted or purged since the index was built; empty when no index is built, the path
/// is not in it or its analysis is gone.
[[mavelin::command]]
auto find_nearest_neighbors(PathArgument path, std::uint64_t k, VectorIndex& index, stats::StatsDatabase& db)
    -> Result<std::vector<NeighborTrack>> {
    return nearest_unhidden(index, db, path, k);
}
MAVELIN_REGISTER_COMMAND(find_nearest_neighbors, "path", "k", "index", "statsDb");

}  // namespace mavelin::ml
