#pragma once
// The personal recommendation list: the predictor's ranking, filtered by the ignore list
// and damped for tracks shown in the last days so that the list changes from day to day.
#include <cstdint>
#include <cstddef>
#include <vector>

#include "ml/predictor.hpp"

namespace mavelin::ml {

// The share of its score a track keeps when it was last shown `days` whole days ago.
double shown_damping(std::int64_t days) noexcept;

// At most `limit` records. Throws the predictor's or the prediction statistics' Error.
std::vector<Prediction> for_you_recommendations(MusicPredictor& p, std::size_t limit,
                                            const ScoringClock& clock = ScoringClock::now());

}  // namespace mavelin::ml
