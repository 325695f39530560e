#pragma once
// An approximate nearest-neighbour index over every analysed track's raw feature values
// (hnswlib, Euclidean distance), the faster companion of the feature store's exhaustive
// cosine ranking. It lives only in memory: empty at start, replaced as a whole by a rebuild.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/time.hpp"
#include "stats/analysis_tables.hpp"
#include "stats/stats_database.hpp"

namespace mavelin::ml {

inline constexpr std::size_t kIndexDim = 31;
using IndexVector = std::array<float, kIndexDim>;

struct NeighborTrack {
    std::string path;
    float distance = 0.0f;
};
MAVELIN_RECORD(NeighborTrack, path, distance)

// The stored values as they are, but bpm / 200, centroid / 5000 and rolloff / 10000;
// nullopt unless chroma holds exactly 12 numbers and MFCC 13, and every value is finite in
// single precision.
std::optional<IndexVector> index_vector(const stats::FeatureRow& row);

// Managed state `index`. Queries share the read lock; a rebuild reads and builds without
// it and only swaps the finished index in under the write lock.
class VectorIndex {
public:
    VectorIndex();
    ~VectorIndex();

    // Builds from every track_features row as the store's one reader of them hands them out
    // (a row it cannot read, or one index_vector refuses, is left out, counted in one
    // "[similarity]" log line) and installs the result; with no usable row the index is emptied. Answers the number of
    // tracks indexed. Throws Error: "lock" for a poisoned statistics lock, the database's
    // text when the rows cannot be queried (the index then stays as it was).
    std::uint64_t rebuild(stats::StatsDatabase& db);
    // Builds from given rows (path, vector), in order; the same install rules.
    std::uint64_t rebuild_from(std::vector<std::pair<std::string, IndexVector>> rows);

    // Up to `k` nearest other tracks of `path` (exact text, first match), nearest first;
    // empty without an index or for a path not indexed.
    std::vector<NeighborTrack> nearest(std::string_view path, std::uint64_t k) const;
    std::size_t size() const;

    struct Built;

private:
    mutable std::shared_mutex mutex_;
    std::shared_ptr<Built> built_;
};

// The neighbours as the similarity station plays them: `nearest`, with the leaving out and
// filling of places of offered_sound_neighbours for the tracks the user hid from the
// recommendations (an ignore list that cannot be read hides nothing).
std::vector<NeighborTrack> nearest_unhidden(const VectorIndex& index, stats::StatsDatabase& db, std::string_view path,
                                            std::uint64_t k, Timestamp now = now_utc());

}  // namespace mavelin::ml
