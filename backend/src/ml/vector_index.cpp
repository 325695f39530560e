#include "ml/vector_index.hpp"

#include <hnswlib/hnswlib.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>
#include <unordered_map>

#include <tbb/parallel_for.h>

#include "core/saturating.hpp"
#include "ml/feature_store.hpp"
#include "ml/recommendations.hpp"
#include "stats/recommendation_tables.hpp"

namespace mavelin::ml {

struct VectorIndex::Built {
    std::vector<std::string> paths;
    std::unordered_map<std::string_view, std::size_t> ids;  // first position of each path
    std::vector<IndexVector> vectors;                       // the query point of each id
    // The graph holds each distinct vector once, under its place in `members`: many points at
    // one place (silent or broken files, a folder of one song's copies) leave the graph's
    // search no way out of there, and a track of another sound got them instead of its own
    // nearest neighbours. The tracks of one vector are all at the same distance from a query.
    std::vector<std::vector<std::size_t>> members;  // the ids of each distinct vector, in order
    std::vector<std::size_t> place;                 // the place in `members` of each id
    hnswlib::L2Space space{kIndexDim};
    std::unique_ptr<hnswlib::HierarchicalNSW<float>> hnsw;
    // hnswlib keeps the search breadth in the index itself; one query sets it at a time.
    mutable std::mutex search_mutex;
};

std::optional<IndexVector> index_vector(const stats::FeatureRow& row) {
    // The feature store's reading decides what is a usable row (every value finite in single
    // precision: one infinite point would make its distance to every other infinite or NaN,
    // and every query's answer undefined); the graph wants the two lists at their own lengths.
    thread_local std::vector<float> raw;
    std::size_t chroma = 0;
    if (!raw_feature_vector(row, raw, &chroma) || chroma != 12) return std::nullopt;
    IndexVector v{};
    std::copy(raw.begin(), raw.end(), v.begin());
    v[0] /= 200.0f;
    v[3] /= 5000.0f;
    v[4] /= 10000.0f;
    return v;
}

VectorIndex::VectorIndex() = default;
VectorIndex::~VectorIndex() = default;

std::uint64_t VectorIndex::rebuild(stats::StatsDatabase& db) {
    // A row that cannot be read or used is left out without a word: it has no neighbours to
    // give, and the others keep theirs.
    auto stored = stats::all_feature_vectors(db, nullptr, "lock");
    std::vector<std::pair<std::string, IndexVector>> rows;
    rows.reserve(stored.size());
    for (auto& [path, row] : stored)
        if (auto v = index_vector(row)) rows.emplace_back(std::move(path), *v);
    return rebuild_from(std::move(rows));
}

std::uint64_t VectorIndex::rebuild_from(std::vector<std::pair<std::string, IndexVector>> rows) {
    std::shared_ptr<Built> built;
    if (!rows.empty()) {
        built = std::make_shared<Built>();
        const std::size_t n = rows.size();
        built->paths.reserve(n);
        built->vectors.reserve(n);
        for (auto& [path, v] : rows) {
            built->paths.push_back(std::move(path));
            built->vectors.push_back(v);
        }
        for (std::size_t i = 0; i < n; ++i) built->ids.try_emplace(built->paths[i], i);
        // Equal bit for bit: a 0 and a -0 are two places at distance 0, as two close points.
        std::unordered_map<std::string_view, std::size_t> place_of;
        built->place.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            const std::string_view bytes(reinterpret_cast<const char*>(built->vectors[i].data()), sizeof(IndexVector));
            const auto [it, added] = place_of.try_emplace(bytes, built->members.size());
            if (added) built->members.emplace_back();
            built->members[it->second].push_back(i);
            built->place.push_back(it->second);
        }
        const std::size_t places = built->members.size();
        built->hnsw = std::make_unique<hnswlib::HierarchicalNSW<float>>(&built->space, places, 16, 200);
        auto& hnsw = *built->hnsw;
        const auto& vectors = built->vectors;
        const auto& members = built->members;
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, places), [&](const tbb::blocked_range<std::size_t>& r) {
            for (std::size_t i = r.begin(); i != r.end(); ++i) hnsw.addPoint(vectors[members[i].front()].data(), i);
        });
    }
    std::unique_lock lock(mutex_);
    built_ = std::move(built);
    return built_ ? built_->paths.size() : 0;
}

namespace {

// Up to this many distinct sounds a query measures them all, exact and the same at every
// build of the graph, in well under a millisecond.
constexpr std::size_t kMeasuredWhole = 4096;

}  // namespace

std::vector<NeighborTrack> VectorIndex::nearest(std::string_view path, std::uint64_t k) const {
    std::shared_lock lock(mutex_);
    if (!built_ || k == 0) return {};
    auto it = built_->ids.find(path);
    if (it == built_->ids.end()) return {};
    const std::size_t self = it->second;
    // More than every other track cannot be answered; bounding first keeps k + 1 and 2k
    // small enough not to wrap.
    k = std::min<std::uint64_t>(k, built_->paths.size() - 1);
    if (k == 0) return {};
    // Each place holds at least one track, so k + 1 places hold k others; no more than the
    // graph has can be asked of it.
    const std::size_t places = built_->members.size();
    const std::size_t want = std::min<std::size_t>(saturating_add<std::size_t>(k, 1), places);
    std::vector<std::pair<float, hnswlib::labeltype>> ordered;
    if (want < places && places > kMeasuredWhole) {
        const std::size_t ef = std::max<std::size_t>(saturating_mul<std::size_t>(k, 2), 32);
        std::priority_queue<std::pair<float, hnswlib::labeltype>> found;
        {
            std::lock_guard search(built_->search_mutex);
            built_->hnsw->setEf(ef);
            found = built_->hnsw->searchKnn(built_->vectors[self].data(), want);
        }
        ordered.reserve(found.size());
        for (; !found.empty(); found.pop()) ordered.push_back(found.top());
        std::reverse(ordered.begin(), ordered.end());
    }
    // The graph's search is approximate, and its links are made by several threads at once,
    // differently at each build: a place they leave cut off is never reached, so a track's
    // nearest neighbours came out another now and then, and a query for every track got
    // fewer. A small library, a query for every place, and one the graph answers short of
    // what was asked, measure each place instead.
    if (ordered.size() < want) {
        const auto distance = built_->space.get_dist_func();
        const void* param = built_->space.get_dist_func_param();
        ordered.clear();
        ordered.reserve(places);
        for (std::size_t p = 0; p < places; ++p)
            ordered.emplace_back(distance(built_->vectors[self].data(), built_->vectors[built_->members[p].front()].data(), param),
                                 p);
        std::partial_sort(ordered.begin(), ordered.begin() + static_cast<std::ptrdiff_t>(want), ordered.end());
        ordered.resize(want);
    }
    std::vector<NeighborTrack> out;
    for (const auto& [squared, place] : ordered) {
        // hnswlib's L2 space answers the squared distance.
        const float distance = std::sqrt(squared);
        for (std::size_t id : built_->members[place]) {
            if (out.size() == k) return out;
            if (id != self) out.push_back({built_->paths[id], distance});
        }
    }
    return out;
}

std::vector<NeighborTrack> nearest_unhidden(const VectorIndex& index, stats::StatsDatabase& db, std::string_view path,
                                            std::uint64_t k, Timestamp now) {
    std::set<std::string> ignored;
    try {
        ignored = stats::ignored_paths(db, now);
    } catch (const Error&) {
    }
    // The index is as old as its last build, and the front end rebuilds it only for a track
    // with no neighbours at all: what was purged, relinked, replaced or deleted since is left
    // out as in the similar tracks.
    const auto ranking = [&](std::size_t asked) {
        std::vector<std::pair<std::string, float>> ranked;
        for (auto& n : index.nearest(path, asked)) ranked.emplace_back(std::move(n.path), n.distance);
        return ranked;
    };
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(k, std::numeric_limits<std::size_t>::max()));
    std::vector<NeighborTrack> out;
    for (auto& kept : offered_sound_neighbours(db, path, n, hidden_tracks(db, std::move(ignored)), ranking))
        out.push_back({std::move(kept.path), kept.figure});
    return out;
}

std::size_t VectorIndex::size() const {
    std::shared_lock lock(mutex_);
    return built_ ? built_->paths.size() : 0;
}

}  // namespace mavelin::ml
