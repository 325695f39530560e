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
#include "ml/feature_array.hpp"
#include "ml/recommendations.hpp"
#include "stats/recommendation_tables.hpp"

namespace mavelin::ml {

struct VectorIndex::Built {
    std::vector<std::string> paths;
    std::unordered_map<std::string_view, std::size_t> ids;  // first position of each path
    std::vector<IndexVector> vectors;                       // the query point of each id
    hnswlib::L2Space space{kIndexDim};
    std::unique_ptr<hnswlib::HierarchicalNSW<float>> hnsw;
    // hnswlib keeps the search breadth in the index itself; one query sets it at a time.
    mutable std::mutex search_mutex;
};

std::optional<IndexVector> index_vector(const stats::FeatureRow& row) {
    std::vector<float> chroma, mfcc;
    if (!read_feature_array(row.chroma, chroma) || chroma.size() != 12) return std::nullopt;
    if (!read_feature_array(row.mfcc, mfcc) || mfcc.size() != 13) return std::nullopt;
    IndexVector v{};
    v[0] = static_cast<float>(row.bpm);
    v[1] = static_cast<float>(row.rms);
    v[2] = static_cast<float>(row.zcr);
    v[3] = static_cast<float>(row.centroid);
    v[4] = static_cast<float>(row.rolloff);
    v[5] = static_cast<float>(row.flatness);
    std::copy(chroma.begin(), chroma.end(), v.begin() + 6);
    std::copy(mfcc.begin(), mfcc.end(), v.begin() + 18);
    v[0] /= 200.0f;
    v[3] /= 5000.0f;
    v[4] /= 10000.0f;
    // One infinite point would make its distance to every other point infinite or NaN,
    // which leaves the graph's ordering, and so every query's answer, undefined.
    for (std::size_t i = 0; i < 6; ++i)
        if (!std::isfinite(v[i])) return std::nullopt;
    return v;
}

VectorIndex::VectorIndex() = default;
VectorIndex::~VectorIndex() = default;

std::uint64_t VectorIndex::rebuild(stats::StatsDatabase& db) {
    auto rows = db.locked(
        [](stats::Connection& conn) {
            auto st = conn.prepare(
                "SELECT path, bpm, rms, zcr, centroid, rolloff, flatness, chroma, mfcc FROM track_features");
            std::vector<std::pair<std::string, IndexVector>> out;
            while (st.step()) {
                try {
                    stats::FeatureRow row{st.f64(1), st.f64(2), st.f64(3), st.f64(4), st.f64(5), st.f64(6),
                                          st.text(7), st.text(8)};
                    if (auto v = index_vector(row)) out.emplace_back(st.text(0), *v);
                } catch (const sqlite::RowError&) {
                }
            }
            return out;
        },
        "lock");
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
        built->hnsw = std::make_unique<hnswlib::HierarchicalNSW<float>>(&built->space, n, 16, 200);
        auto& hnsw = *built->hnsw;
        const auto& vectors = built->vectors;
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t>& r) {
            for (std::size_t i = r.begin(); i != r.end(); ++i) hnsw.addPoint(vectors[i].data(), i);
        });
    }
    std::unique_lock lock(mutex_);
    built_ = std::move(built);
    return built_ ? built_->paths.size() : 0;
}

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
    const std::size_t want = saturating_add<std::size_t>(k, 1);
    const std::size_t ef = std::max<std::size_t>(saturating_mul<std::size_t>(k, 2), 32);
    std::priority_queue<std::pair<float, hnswlib::labeltype>> found;
    {
        std::lock_guard search(built_->search_mutex);
        built_->hnsw->setEf(ef);
        found = built_->hnsw->searchKnn(built_->vectors[self].data(), want);
    }
    std::vector<std::pair<float, hnswlib::labeltype>> ordered;
    ordered.reserve(found.size());
    for (; !found.empty(); found.pop()) ordered.push_back(found.top());
    std::reverse(ordered.begin(), ordered.end());
    std::vector<NeighborTrack> out;
    for (const auto& [squared, id] : ordered) {
        if (id == self) continue;
        if (out.size() == k) break;
        // hnswlib's L2 space answers the squared distance.
        out.push_back({built_->paths[id], std::sqrt(squared)});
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
