#pragma once
// Fits the eight scoring weights to the user's own listening: the most played tracks become
// samples labelled by whether they are completed more often than skipped, a class-balanced
// logistic regression is fitted by batch gradient descent from the default weights, and the
// result is rescaled so that the largest weight is 2.
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "ml/feature_store.hpp"
#include "ml/predictor.hpp"

namespace mavelin::ml {

struct TrainingSample {
    std::array<double, 8> features{};  // in the order of the ScoringWeights fields
    bool liked = false;
};

struct TrainingResult {
    std::uint64_t samples = 0;
    std::uint64_t positive = 0;
    double accuracy = 0.0;
    ScoringWeights weights;
};
MAVELIN_RECORD(TrainingResult, samples, positive, accuracy, weights)

// The fit alone (250 epochs; features whose variance is below 1e-6 end at 0). Needs at
// least one sample.
TrainingResult fit_scoring_weights(const std::vector<TrainingSample>& samples);

// The refusal of a history from which the fit learns no weight at all.
inline constexpr std::string_view kNothingToLearnText =
    "Aus dem Hörverlauf ist nichts zu lernen: kein Merkmal unterscheidet zu Ende gehörte von "
    "übersprungenen Titeln. Die Gewichte bleiben, wie sie sind.";

// Builds the samples from the statistics and the feature store, fits, and stores the model
// row "scoring_weights_v1". Throws Error with the failure texts ("load tracks: ", "Zu wenig
// Daten zum Trainieren (N Samples, brauche mindestens 10)", kNothingToLearnText when the
// samples are all liked or all not, or every weight came out 0, "save weights: ", ...);
// nothing is stored then. Holds the feature
// store's read lock from the samples to the stored row.
TrainingResult train_weights_from_history(stats::StatsDatabase& db, SharedFeatureStore& features);

}  // namespace mavelin::ml
