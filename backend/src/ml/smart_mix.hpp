#pragma once
// The generated mix: the predictor's best-ranked tracks with a name, a description, the
// time of generation and a confidence.
#include <cstddef>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/time.hpp"
#include "ml/predictor.hpp"

namespace mavelin::ml {

struct MixResult {
    std::string name;
    std::string description;
    std::vector<ScoredTrack> tracks;
    std::string generated_at;
    double confidence = 0.0;
};
MAVELIN_RECORD(MixResult, name, description, tracks, generated_at, confidence)

// "Smart Mix" of `tracks`; the confidence is their mean score (0 for none).
MixResult make_mix_result(std::vector<ScoredTrack> tracks, Timestamp now = now_utc());

// The first `size` of six times as many ranked tracks, leaving out what predict_unhidden_tracks
// leaves out (hidden, deleted, a second copy). Throws the predictor's Error.
MixResult generate_smart_mix(MusicPredictor& p, std::size_t size, const ScoringClock& clock = ScoringClock::now());

}  // namespace mavelin::ml
