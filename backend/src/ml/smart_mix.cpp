#include "ml/smart_mix.hpp"

#include <set>

#include "core/saturating.hpp"
#include "stats/recommendation_tables.hpp"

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
    // A track the user hid from the recommendations stays out of the mix too; an ignore list
    // that cannot be read hides nothing, as for the personal list.
    std::set<std::string> ignored;
    try {
        ignored = stats::ignored_paths(p.db(), clock.utc);
    } catch (const Error&) {
    }
    const std::size_t wanted = saturating_add<std::size_t>(saturating_mul<std::size_t>(size, 6), ignored.size());
    auto tracks = predict_top_tracks(p, wanted, std::nullopt, clock);
    std::erase_if(tracks, [&](const ScoredTrack& t) { return ignored.contains(t.path); });
    if (tracks.size() > size) tracks.resize(size);
    return make_mix_result(std::move(tracks), clock.utc);
}

}  // namespace mavelin::ml
