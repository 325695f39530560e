#include "ml/recommendations.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "core/saturating.hpp"
#include "ml/prediction_stats.hpp"
#include "relocate/moved_tracks.hpp"
#include "stats/duplicate_finder.hpp"
#include "stats/recommendation_tables.hpp"

namespace mavelin::ml {

double shown_damping(std::int64_t days) noexcept {
    if (days < 0 || days == 0) return 0.35;
    if (days == 1) return 0.5;
    if (days <= 3) return 0.75;
    if (days <= 6) return static_cast<double>(0.9f);
    return 1.0;
}

std::optional<std::string> copy_key(const std::optional<std::string>& artist, const std::optional<std::string>& title) {
    if (!artist || artist->empty() || !title || title->empty()) return std::nullopt;
    return stats::duplicate_key(*artist, *title);
}

std::vector<ScoredTrack> predict_unhidden_tracks(MusicPredictor& p, std::size_t limit, const ScoringClock& clock) {
    std::set<std::string> ignored;
    try {
        ignored = stats::ignored_paths(p.db(), clock.utc);
    } catch (const Error&) {
    }
    // A library holding a song twice (a copy in another folder, a second rip) has both ranked
    // close together, so a mix would play it twice in a row, and a hidden song came back as
    // its copy. The predictor ranks every track anyway; its ranking is walked over the same
    // `limit` plus the ignores' places as before, a later copy giving its place to the next
    // track and a copy of a hidden one staying hidden.
    auto ranked = predict_top_tracks(p, std::numeric_limits<std::size_t>::max(), std::nullopt, clock);
    const std::size_t places = saturating_add<std::size_t>(limit, ignored.size());
    std::set<std::string> hidden_keys;
    for (const auto& t : ranked)
        if (ignored.contains(t.path))
            if (auto key = copy_key(t.artist, t.title)) hidden_keys.insert(std::move(*key));
    std::set<std::string> keys;
    std::vector<ScoredTrack> tracks;
    std::size_t taken = 0;
    for (auto& t : ranked) {
        if (taken == places) break;
        // The history of a deleted file stays; offering it would start a track that cannot
        // play (a copy of it elsewhere still can).
        if (relocate::is_missing_track(t.path, relocate::path_is_reachable)) continue;
        const auto key = copy_key(t.artist, t.title);
        if (key && !keys.insert(*key).second) continue;
        ++taken;
        if (!ignored.contains(t.path) && !(key && hidden_keys.contains(*key))) tracks.push_back(std::move(t));
    }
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
