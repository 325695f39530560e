/*
 * Turns the predictor's filtered ranking into a mix: generate_smart_mix cuts the ranking to size,
 * and make_mix_result adds the fixed German texts, the time and the mean score.
 */
#include "ml/smart_mix.hpp"

#include "core/saturating.hpp"
#include "ml/recommendations.hpp"

namespace mavelin::ml {

MixResult make_mix_result(std::vector<ScoredTrack> tracks, Timestamp now) {
    MixResult mix{"Smart Mix", "Basierend auf deinen Gewohnheiten und deiner Uhrzeit.", std::move(tracks),
                  rfc3339_utc(now), 0.0};
    if (!mix.tracks.empty()) {
        double sum = 0.0;
        for (const auto& t : mix.tracks) sum += t.score;
        mix.confidence = sum / static_cast<double>(mix.tracks.size());
    }
    return mix;
}

MixResult generate_smart_mix(MusicPredictor& p, std::size_t size, const ScoringClock& clock) {
    // The multiplication saturates, so a huge size asks for the largest limit rather than wrapping
    // to a small one.
    auto tracks = predict_unhidden_tracks(p, saturating_mul<std::size_t>(size, 6), clock);
    if (tracks.size() > size) tracks.resize(size);
    return make_mix_result(std::move(tracks), clock.utc);
}

}  // namespace mavelin::ml
