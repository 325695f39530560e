#include "ml/feature_store.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <thread>

#include "core/log.hpp"
#include "ml/feature_array.hpp"
#include "stats/analysis_tables.hpp"
#include "stats/store_snapshot.hpp"

namespace mavelin::ml {

namespace {

constexpr float kMinScale = 0.01f;
constexpr double kTinyNorm = 1e-10;

// In double: below 20 tracks the vectors are raw, and a stored value beyond 1e19 squared
// in single precision is infinite, which turns the cosine into NaN and the ranking's order
// into no order at all. Squares of single-precision values never overflow a double.
struct Products {
    double dot = 0, qq = 0, vv = 0;
};

Products products(std::span<const float> q, std::span<const float> v) noexcept {
    Products p;
    for (std::size_t i = 0; i < q.size(); ++i) {
        const double a = q[i], b = v[i];
        p.dot += a * b;
        p.qq += a * a;
        p.vv += b * b;
    }
    return p;
}

float pair_score(std::span<const float> q, std::span<const float> v) noexcept {
    if (q.empty() || q.size() != v.size()) return 0.5f;
    const Products p = products(q, v);
    if (p.qq < kTinyNorm || p.vv < kTinyNorm) return 0.5f;
    const double cosine = p.dot / (std::sqrt(p.qq) * std::sqrt(p.vv));
    return std::clamp(static_cast<float>((cosine + 1.0) / 2.0), 0.0f, 1.0f);
}

}  // namespace

FeatureStore::FeatureStore() : mean_(kFeatureDim, 0.0f), scale_(kFeatureDim, 1.0f) {}

std::span<const float> FeatureStore::find(std::string_view path) const noexcept {
    auto it = index_.find(path);
    if (it == index_.end()) return {};
    return {row(it->second), dim_};
}

void FeatureStore::assign(std::vector<std::pair<std::string, std::vector<float>>> rows) {
    index_.clear();
    paths_.clear();
    data_.clear();
    if (rows.empty()) return;  // mean and scale keep their values

    dim_ = rows.front().second.size();
    mean_.assign(dim_, 0.0f);
    scale_.assign(dim_, 1.0f);
    if (rows.size() >= kMinVectorsToNormalise) {
        const double count = static_cast<double>(rows.size());
        std::vector<double> sum(dim_, 0.0), sq(dim_, 0.0);
        for (const auto& [path, v] : rows)
            for (std::size_t d = 0; d < dim_; ++d) sum[d] += v[d];
        for (std::size_t d = 0; d < dim_; ++d) mean_[d] = static_cast<float>(sum[d] / count);
        for (const auto& [path, v] : rows)
            for (std::size_t d = 0; d < dim_; ++d) {
                const double dev = static_cast<double>(v[d]) - mean_[d];
                sq[d] += dev * dev;
            }
        for (std::size_t d = 0; d < dim_; ++d)
            scale_[d] = std::max(static_cast<float>(std::sqrt(sq[d] / count)), kMinScale);
        // In double too: a value far from its mean (one damaged row of 3e38 among rows of
        // -3e38) differs from it by more than single range holds, and the infinity became NaN
        // in every score with that track. The quotient itself is at most the square root of
        // the track count.
        for (auto& [path, v] : rows)
            for (std::size_t d = 0; d < dim_; ++d)
                v[d] = static_cast<float>((static_cast<double>(v[d]) - mean_[d]) / scale_[d]);
    }

    index_.reserve(rows.size());
    paths_.reserve(rows.size());
    data_.reserve(rows.size() * dim_);
    for (auto& [path, v] : rows) {
        auto [it, added] = index_.try_emplace(std::move(path), paths_.size());
        if (added) {
            paths_.push_back(&it->first);
            data_.insert(data_.end(), v.begin(), v.end());
        } else {
            std::copy(v.begin(), v.end(), data_.begin() + static_cast<std::ptrdiff_t>(it->second * dim_));
        }
    }
}

bool raw_feature_vector(const stats::FeatureRow& r, std::vector<float>& out, std::size_t* chroma_values) {
    out.clear();
    bool finite = true;
    for (double x : {r.bpm, r.rms, r.zcr, r.centroid, r.rolloff, r.flatness}) {
        out.push_back(static_cast<float>(x));
        finite = finite && std::isfinite(out.back());
    }
    // A scalar beyond single range would turn every normalised value of its dimension
    // into NaN; such a row is dropped like an unreadable one.
    if (!finite || !read_feature_array(r.chroma, out)) return false;
    if (chroma_values) *chroma_values = out.size() - 6;
    return read_feature_array(r.mfcc, out) && out.size() == kFeatureDim;
}

void build_feature_store(FeatureStore& store, stats::StatsDatabase& db) {
    std::vector<std::pair<std::string, stats::FeatureRow>> stored;
    std::size_t dropped = 0;  // an unreadable row is dropped like one that does not parse
    try {
        stored = stats::all_feature_vectors(db, &dropped);
    } catch (const Error& e) {
        throw Error(std::string("load features: ") + e.what());
    }

    std::vector<std::pair<std::string, std::vector<float>>> rows;
    rows.reserve(stored.size());
    std::vector<float> v;
    for (auto& [path, r] : stored) {
        if (!raw_feature_vector(r, v)) {
            ++dropped;
            continue;
        }
        rows.emplace_back(std::move(path), v);
    }
    if (dropped > 0) log::error("[similarity] {} feature rows dropped due to JSON parse errors", dropped);
    store.assign(std::move(rows));
}

std::vector<std::pair<std::string, float>> top_similar_by_features(const FeatureStore& store, std::string_view path,
                                                                    std::size_t n,
                                                                    const std::function<bool(const std::string&)>& keep) {
    const auto query = store.find(path);
    if (query.empty() || n == 0) return {};
    struct Scored {
        float score;
        std::size_t order;
        const std::string* path;
    };
    std::vector<Scored> scored;
    scored.reserve(store.size());
    std::size_t order = 0;
    store.for_each([&](const std::string& p, std::span<const float> v) {
        if (p != path) scored.push_back({pair_score(query, v), order, &p});
        ++order;
    });
    // Best first, equal scores in storage order: the stable ranking, without sorting
    // the whole store for a short list.
    auto better = [](const Scored& a, const Scored& b) {
        return a.score != b.score ? a.score > b.score : a.order < b.order;
    };
    std::vector<std::pair<std::string, float>> out;
    if (keep) {
        // Taken off a heap best first: however many are passed over, each step costs a
        // logarithm of the store, and `keep` is asked only of the tracks reached.
        auto worse = [&](const Scored& a, const Scored& b) { return better(b, a); };
        std::make_heap(scored.begin(), scored.end(), worse);
        for (auto end = scored.end(); out.size() < n && end != scored.begin(); --end) {
            std::pop_heap(scored.begin(), end, worse);
            const Scored& next = *(end - 1);
            if (keep(*next.path)) out.emplace_back(*next.path, next.score);
        }
        return out;
    }
    const std::size_t kept = std::min(n, scored.size());
    if (kept < scored.size())
        std::nth_element(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(kept), scored.end(), better);
    std::sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(kept), better);
    out.reserve(kept);
    for (std::size_t i = 0; i < kept; ++i) out.emplace_back(*scored[i].path, scored[i].score);
    return out;
}

float mean_similarity_to(const FeatureStore& store, std::string_view path, std::span<const std::string> paths) {
    const auto query = store.find(path);
    if (query.empty()) return 0.0f;
    double sum = 0;
    std::size_t counted = 0;
    for (const auto& other : paths) {
        const auto v = store.find(other);
        if (v.empty()) continue;
        ++counted;
        if (v.size() != query.size()) continue;  // counts as cosine 0
        const Products p = products(query, v);
        if (p.qq < kTinyNorm || p.vv < kTinyNorm) continue;
        sum += p.dot / (std::sqrt(p.qq) * std::sqrt(p.vv));
    }
    if (counted == 0) return 0.0f;
    return std::clamp(static_cast<float>((sum / static_cast<double>(counted) + 1.0) / 2.0), 0.0f, 1.0f);
}


auto rebuild_shared_feature_store(SharedFeatureStore& features, stats::StatsDatabase& db) -> Result<std::uint64_t> {
    try {
        return features.write([&](FeatureStore& store) -> std::uint64_t {
            build_feature_store(store, db);
            return store.size();
        });
    } catch (const Error& e) {
        return fail(e.what());
    }
}

void load_shared_feature_store_in_background(std::shared_ptr<SharedFeatureStore> features,
                                             std::shared_ptr<stats::StatsDatabase> db, std::filesystem::path file,
                                             std::function<void()> read_done) {
    const auto writes = features->begin_load();
    try {
        std::thread([features, db, writes, file = std::move(file), read_done = std::move(read_done)] {
            // Built outside the lock, which the gate stands in for; the outcome is dropped, as
            // the rebuild's at start always was.
            try {
                FeatureStore loaded;
                std::optional<stats::StatsDatabase> own;
                if (!file.empty()) {
                    try {
                        own = stats::open_private_reader(file);
                    } catch (const std::exception&) {
                        // read through the shared connection instead
                    }
                }
                build_feature_store(loaded, own ? *own : *db);
                if (read_done) read_done();
                features->replace_if_unwritten(writes, std::move(loaded));
            } catch (...) {
            }
            features->end_load();
        }).detach();
    } catch (...) {
        features->end_load();
        throw;
    }
}

}  // namespace mavelin::ml
