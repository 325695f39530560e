#include "ml/recommendations.hpp"

#include <algorithm>
#include <set>

#include "core/saturating.hpp"
#include "ml/prediction_stats.hpp"
#include "stats/recommendation_tables.hpp"

namespace mavelin::ml {

double shown_damping(std::int64_t days) noexcept {
    if (days < 0 || days == 0) return 0.35;
    if (days == 1) return 0.5;
    if (days <= 3) return 0.75;
    if (days <= 6) return static_cast<double>(0.9f);
    return 1.0;
}

std::vector<ScoredTrack> predict_unhidden_tracks(MusicPredictor& p, std::size_t limit, const ScoringClock& clock) {
    std::set<std::string> ignored;
    try {
        ignored = stats::ignored_paths(p.db(), clock.utc);
    } catch (const Error&) {
    }
    auto tracks = predict_top_tracks(p, saturating_add<std::size_t>(limit, ignored.size()), std::nullopt, clock);
    std::erase_if(tracks, [&](const ScoredTrack& t) { return ignored.contains(t.path); });
    return tracks;
}

std::vector<Prediction> for_you_recommendations(MusicPredictor& p, std::size_t limit, const ScoringClock& clock) {
    // The damping below may lift a candidate past the first `limit`, so all are kept.
    auto candidates = predict_unhidden_tracks(p, limit, clock);
    const double confidence = predictor_stats(p).confidence;

    std::vector<std::string> paths;
    paths.reserve(candidates.size());
    for (const auto& c : candidates) paths.push_back(c.path);
    try {
        const auto shown = stats::days_since_last_shown(p.db(), paths, clock.utc);
        if (!shown.empty()) {
            for (auto& c : candidates)
                if (auto it = shown.find(c.path); it != shown.end()) c.score *= shown_damping(it->second);
            // A NaN compares false both ways, so it counts as equal to everything.
            std::stable_sort(candidates.begin(), candidates.end(),
                             [](const auto& a, const auto& b) { return a.score > b.score; });
        }
    } catch (const Error&) {
    }

    std::vector<Prediction> out;
    for (const auto& c : candidates) {
        if (out.size() >= limit) break;
        out.push_back(make_prediction(c, confidence, stats_row_or_none(p.db(), c.path)));
    }
    return out;
}

}  // namespace mavelin::ml
