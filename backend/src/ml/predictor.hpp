#pragma once
// The play predictor: ranks the tracks of the listening history for the present hour and
// weekday and the user's habits, from eight factors weighted by trainable weights, and names
// the dominant factor of each suggestion. One predictor lives for the whole process (managed
// state `predictor`); it shares the statistics store and the feature store with the rest of
// the program.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/guarded.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "ml/feature_store.hpp"
#include "stats/stats_database.hpp"

namespace mavelin::ml {

// One weight per scoring factor, in the order of the factors.
struct ScoringWeights {
    double time = 1.5;
    double weekday = 1.0;
    double sequence = 2.0;
    double completion = 1.5;
    double frequency = 1.0;
    double rating = 2.5;
    double similarity = 1.8;
    double volume_engagement = 0.7;

    bool operator==(const ScoringWeights&) const = default;
};
void to_json(json& j, const ScoringWeights& w);
// The first six keys are required; "similarity" and "volume_engagement" default to 1.8 and
// 0.7; other keys are ignored. Throws Error with the reader's message.
void from_json(const json& j, ScoringWeights& w);
// Reads a stored weights text; a key given twice, a negative weight and a set whose sum is
// not finite or 0 are refused too. Throws Error.
ScoringWeights read_scoring_weights(std::string_view text);

enum class PredictionReason {
    TimeOfDay,
    WeekdayPattern,
    SequentialPattern,
    HighCompletion,
    Favorite,
    SimilarSound,
    TurnsItUp,
    Combined
};
std::string_view reason_name(PredictionReason r) noexcept;
// The sentence a recommendation card shows.
std::string_view reason_description(PredictionReason r) noexcept;
// The short form of the listening report.
std::string_view reason_label(PredictionReason r) noexcept;
void to_json(json& j, PredictionReason r);
void from_json(const json& j, PredictionReason& r);

struct ScoreBreakdown {
    double time_score = 0.0;
    double weekday_score = 0.0;
    double sequence_score = 0.0;
    double completion_score = 0.0;
    double frequency_score = 0.0;
    double rating_score = 0.0;
    double similarity_score = 0.0;
    double volume_engagement_score = 0.0;
};
MAVELIN_RECORD(ScoreBreakdown, time_score, weekday_score, sequence_score, completion_score, frequency_score,
               rating_score, similarity_score, volume_engagement_score)

struct ScoredTrack {
    std::string path;
    std::optional<std::string> title;
    std::optional<std::string> artist;
    std::optional<std::string> album;
    double score = 0.0;
    PredictionReason reason = PredictionReason::Combined;
    ScoreBreakdown factors;
};
MAVELIN_RECORD(ScoredTrack, path, title, artist, album, score, reason, factors)

// A suggestion as the recommendation commands answer it.
struct Prediction {
    std::string path;
    std::optional<std::string> title;
    std::optional<std::string> artist;
    std::string reason;
    double score = 0.0;
    double confidence = 0.0;
    std::uint32_t plays = 0;
    std::optional<std::int32_t> rating;
    std::optional<std::uint32_t> year;
    std::optional<std::string> genre;
};
MAVELIN_RECORD(Prediction, path, title, artist, reason, score, confidence, plays, rating, year, genre)

// The record for `track` with the statistics row's play count and rating (a rating of 0
// counts as none); year and genre stay null.
Prediction make_prediction(const ScoredTrack& track, double confidence, const std::optional<stats::TrackStatsRow>& row);

// The track's statistics row; a failed lookup counts as none.
std::optional<stats::TrackStatsRow> stats_row_or_none(stats::StatsDatabase& db, const std::string& path);

// The stars of a stored rating, 0–5. The program writes no more than five, but another
// program may have left its own scale in the column; read as it stands, ten stars would
// score a track above 1 and put it ahead of every song the user rated five.
constexpr double rating_stars(std::int64_t rating) noexcept {
    return static_cast<double>(rating < 0 ? 0 : rating > 5 ? 5 : rating);
}

// The predictor's reason for a set of factors; independent of the weights. Only a track
// that is one of the user's favourites (stats::is_favourite) is given that reason: the
// frequency alone is high for a track played once in a young library.
PredictionReason choose_reason(const ScoreBreakdown& f, bool favourite_track) noexcept;

// From a track path to its followers with how often each followed it.
using TransitionMap = std::unordered_map<std::string, std::vector<std::pair<std::string, std::uint32_t>>>;

class MusicPredictor {
public:
    // Reads the stored weights; no row, a failing query or an unreadable text give the
    // defaults, silently. Never throws.
    MusicPredictor(std::shared_ptr<stats::StatsDatabase> db, std::shared_ptr<SharedFeatureStore> features);

    stats::StatsDatabase& db() const noexcept { return *db_; }
    SharedFeatureStore& features() const noexcept { return *features_; }

    // A copy under the read lock.
    ScoringWeights current_weights() const;
    void set_scoring_weights(const ScoringWeights& w);

    // Runs `f`, which stores weights and puts them in use, as one step against every other
    // such step (a reset, a training): a reset that fell between a training's stored row and
    // its install was undone in memory while the store kept the defaults. A caller that finds
    // another update under way waits for it, counted in update_waits. Scoring runs do not
    // wait: they read under the weights' own lock.
    template <class F>
    decltype(auto) updating_weights(F&& f) {
        std::unique_lock lock(update_mutex_, std::try_to_lock);
        if (!lock.owns_lock()) {
            update_waits_.fetch_add(1);
            update_waits_.notify_all();
            lock.lock();
        }
        return std::forward<F>(f)();
    }
    const std::atomic<std::uint64_t>& update_waits() const noexcept { return update_waits_; }
    // For tests: runs inside a training's update, after its row was stored and before its
    // weights are put in use. Set before the commands run.
    void set_training_stored_hook(std::function<void()> hook) { training_stored_hook_ = std::move(hook); }
    void training_stored() const {
        if (training_stored_hook_) training_stored_hook_();
    }

    // The transitions cache of the scoring runs and the monotonic time of its last refill.
    Guarded<TransitionMap>& transitions() noexcept { return transitions_; }
    Guarded<std::optional<std::chrono::steady_clock::time_point>>& transitions_refreshed_at() noexcept {
        return refreshed_at_;
    }

private:
    std::shared_ptr<stats::StatsDatabase> db_;
    std::shared_ptr<SharedFeatureStore> features_;
    // Copying eight doubles cannot fail, so this lock is never left by an exception.
    mutable std::shared_mutex weights_mutex_;
    ScoringWeights weights_;
    std::mutex update_mutex_;
    std::atomic<std::uint64_t> update_waits_{0};
    std::function<void()> training_stored_hook_;
    Guarded<TransitionMap> transitions_;
    Guarded<std::optional<std::chrono::steady_clock::time_point>> refreshed_at_;
};

// The moments a scoring run works from: the UTC time gives the hour and weekday, the
// monotonic one the age of the transitions cache.
struct ScoringClock {
    Timestamp utc;
    std::chrono::steady_clock::time_point mono;
    static ScoringClock now() noexcept { return {now_utc(), std::chrono::steady_clock::now()}; }
};

// Whole UTC hour of the day (0–23) and weekday (0 = Monday), the plays' own.
using mavelin::utc_hour_and_weekday;

// The scoring run: at most `limit` tracks, best first. Refills the transitions when they
// are 300 s old or were never filled. Takes the feature store's read lock for the scoring
// (a poisoned one is run without). Throws Error with the run's failure texts ("Failed to
// get tracks: ", "Failed to get hourly stats: ", "transitions timestamp lock poisoned", ...).
std::vector<ScoredTrack> predict_top_tracks(MusicPredictor& p, std::size_t limit,
                                            std::optional<std::string_view> current = std::nullopt,
                                            const ScoringClock& clock = ScoringClock::now());

// The reference tracks of a ranking: of `rows` played at least once and not disliked
// (stats::is_disliked), the 15 with the highest 0.6 × completion + 0.4 × stars (0–5), ties in
// row order.
std::vector<std::string> reference_tracks(const std::vector<stats::TrackStatsRow>& rows);

}  // namespace mavelin::ml
