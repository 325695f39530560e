#pragma once
// Every analysed track's feature vector in memory: 31 numbers (tempo, level, zero
// crossings, centroid, roll-off, flatness, 12 chroma, 13 MFCC), z-scored per dimension
// once enough tracks are loaded, so that similarity is a cosine over ready vectors. The
// store keeps nothing on disk; it is rebuilt from the track_features rows.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/text_map.hpp"
#include "stats/analysis_tables.hpp"
#include "stats/stats_database.hpp"

namespace mavelin::ml {

inline constexpr std::size_t kFeatureDim = 31;
// Below this many vectors the store keeps them raw.
inline constexpr std::size_t kMinVectorsToNormalise = 20;

class FeatureStore {
public:
    FeatureStore();  // dim 31, mean zeros, scale ones, no vectors
    FeatureStore(const FeatureStore&) = delete;
    FeatureStore& operator=(const FeatureStore&) = delete;
    FeatureStore(FeatureStore&&) noexcept = default;
    FeatureStore& operator=(FeatureStore&&) noexcept = default;

    std::size_t dim() const noexcept { return dim_; }
    const std::vector<float>& mean() const noexcept { return mean_; }
    const std::vector<float>& scale() const noexcept { return scale_; }
    std::size_t size() const noexcept { return paths_.size(); }
    // The stored (normalised) vector of `path`, empty when it has none.
    std::span<const float> find(std::string_view path) const noexcept;

    // Replaces the contents with `rows` (path, raw vector of `dim` values each; a later
    // duplicate path wins) and normalises them as the rebuild does.
    void assign(std::vector<std::pair<std::string, std::vector<float>>> rows);

    // Visits every stored track as (path, vector), in storage order.
    template <class F>
    void for_each(F&& f) const {
        for (std::size_t i = 0; i < paths_.size(); ++i) f(*paths_[i], std::span<const float>(row(i), dim_));
    }

private:
    const float* row(std::size_t i) const noexcept { return data_.data() + i * dim_; }

    std::vector<float> mean_;
    std::vector<float> scale_;
    std::size_t dim_ = kFeatureDim;
    // The vectors one after another, so a ranking walks memory in order; the index maps a
    // path to its row and owns the path text (its nodes never move).
    TextMap<std::size_t> index_;
    std::vector<const std::string*> paths_;
    std::vector<float> data_;
};

// The row's 31 raw values into `out` (replacing what it held), or false when the store
// leaves the row out: a scalar beyond single range, a list that does not parse, or lists
// that do not hold 25 values together. `chroma_values`, when given, gets the length of the
// chroma list, for the readers that need the two lists at their own lengths.
bool raw_feature_vector(const stats::FeatureRow& row, std::vector<float>& out, std::size_t* chroma_values = nullptr);

// Rebuilds `store` from every track_features row. Throws mavelin::Error
// "load features: <error>" when the query fails; the store is then unchanged. Rows whose
// columns cannot be read, whose lists do not parse or do not hold 25 values together are
// dropped and reported in one "[similarity]" line. Takes the statistics lock for the one
// query.
void build_feature_store(FeatureStore& store, stats::StatsDatabase& db);

// The tracks most like `path`, best first, at most `n`; empty when `path` has no vector.
// Equal scores keep storage order. With `keep`, only the tracks it holds true for count,
// the others giving their places to the next ones; it is asked in ranking order and only as
// far as the n places need.
std::vector<std::pair<std::string, float>> top_similar_by_features(
    const FeatureStore& store, std::string_view path, std::size_t n,
    const std::function<bool(const std::string&)>& keep = {});

// How close `path` is on average to `paths` (0..1); 0 when it or all of them lack a vector.
float mean_similarity_to(const FeatureStore& store, std::string_view path, std::span<const std::string> paths);

// The one FeatureStore of the process behind its reader-writer lock (managed state
// `features`). A section that ends by an exception other than mavelin::Error poisons the
// lock: readers then fail with "feature store locked", writers with "feature store lock
// poisoned", for good. Lock order: this lock before the statistics store's.
class SharedFeatureStore {
public:
    template <class F>
    decltype(auto) read(F&& f) const {
        std::shared_lock lock(mutex_);
        loaded_.wait(lock, [this] { return loads_ == 0; });
        if (poisoned_) throw Error("feature store locked");
        return guarded(std::forward<F>(f), store_);
    }
    template <class F>
    decltype(auto) write(F&& f) {
        std::unique_lock lock(mutex_);
        if (poisoned_) throw Error("feature store lock poisoned");
        // Counted once the section is through: a rebuild that failed left the contents as
        // they were.
        struct Count {
            std::uint64_t& writes;
            int exceptions = std::uncaught_exceptions();
            ~Count() {
                if (std::uncaught_exceptions() == exceptions) ++writes;
            }
        } count{writes_};
        return guarded(std::forward<F>(f), store_);
    }

    // A load on a thread of its own (load_shared_feature_store_in_background): from
    // begin_load to end_load readers wait, so that none sees the store still empty or half
    // built; writers do not. begin_load answers the writes so far, for replace_if_unwritten.
    std::uint64_t begin_load() {
        std::unique_lock lock(mutex_);
        ++loads_;
        return writes_;
    }
    // Puts a store built outside the lock in place, unless a write went through after
    // `writes` (what begin_load answered): that one read the rows later, and wins.
    bool replace_if_unwritten(std::uint64_t writes, FeatureStore&& built) {
        std::unique_lock lock(mutex_);
        if (poisoned_ || writes_ != writes) return false;
        store_ = std::move(built);
        ++writes_;
        return true;
    }
    void end_load() {
        {
            std::unique_lock lock(mutex_);
            --loads_;
        }
        loaded_.notify_all();
    }

private:
    template <class F, class S>
    decltype(auto) guarded(F&& f, S& s) const {
        try {
            return std::forward<F>(f)(s);
        } catch (const Error&) {
            throw;
        } catch (...) {
            poisoned_ = true;
            throw;
        }
    }

    mutable std::shared_mutex mutex_;
    mutable std::condition_variable_any loaded_;
    int loads_ = 0;
    std::uint64_t writes_ = 0;
    mutable std::atomic<bool> poisoned_{false};
    FeatureStore store_;
};

// Rebuilds the shared store under its write lock, the statistics lock inside it for the
// one query, and answers the number of tracks held; fails with the lock's or the rebuild's
// text, the old contents kept. The command reload_feature_store runs it for the predictor.
auto rebuild_shared_feature_store(SharedFeatureStore& features, stats::StatsDatabase& db) -> Result<std::uint64_t>;
// The same rebuild at start-up, after the first answer: 100k analysed tracks take a good part
// of a second to read and parse. Readers of the store wait for it (begin_load). With `file`,
// the store's file, the rows are read on a read-only connection of the load's own
// (stats/store_snapshot.hpp), so the load never holds the statistics lock that set-up and
// the first commands wait for; without it (or when it does not open) through `db`.
// A reload that finishes while the load reads (a batch's, reload_feature_store) has read the
// rows later and is kept. `read_done`, when given, runs on the load's thread between its read
// and the replace.
void load_shared_feature_store_in_background(std::shared_ptr<SharedFeatureStore> features,
                                             std::shared_ptr<stats::StatsDatabase> db,
                                             std::filesystem::path file = {},
                                             std::function<void()> read_done = {});

}  // namespace mavelin::ml
