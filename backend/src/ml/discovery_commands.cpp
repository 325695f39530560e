// The commands of the sound-based recommendations and of the user's answers to the cards.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "ipc/command_registry.hpp"
#include "ml/discovery.hpp"
#include "stats/recommendation_tables.hpp"

namespace mavelin::ml {

/// The tracks that sound most like `path`, best first, without its own copies, with one
/// copy of each song and none the user hid from the recommendations; `limit` counts as 1 to
/// 100. Empty for a path without features. Fails with "feature store locked".
[[mavelin::command]]
auto find_similar_tracks(PathArgument path, std::uint64_t limit, MusicPredictor& predictor)
    -> Result<std::vector<ScoredTrack>> {
    const auto n = static_cast<std::size_t>(std::clamp<std::uint64_t>(limit, 1, 100));
    return worded("", [&] {
        // An ignore list that cannot be read hides nothing, as in the other lists.
        std::set<std::string> hidden;
        try {
            hidden = stats::ignored_paths(predictor.db(), now_utc());
        } catch (const Error&) {
        }
        return ml::similar_tracks(predictor, path, n, hidden_tracks(predictor.db(), std::move(hidden)));
    });
}
MAVELIN_REGISTER_COMMAND(find_similar_tracks, "path", "limit", "predictor");

/// Rarely played tracks that sound like the favourites, at most `limit` (15 when absent).
/// Fails with "feature store locked", a database error or the prediction statistics' text.
[[mavelin::command]]
auto get_recommendations_discover(std::optional<std::uint64_t> limit, MusicPredictor& predictor)
    -> Result<std::vector<Prediction>> {
    return worded("", [&] { return recommendations_discover(predictor, limit.value_or(15)); });
}
MAVELIN_REGISTER_COMMAND(get_recommendations_discover, "limit", "predictor");

/// Hides a track from the recommendations for `days` days (30 when absent; 0 or fewer hide
/// nothing). Fails with "Ignore failed: " plus the error.
[[mavelin::command]]
auto ignore_track(StoredPathArgument trackPath, std::optional<std::int32_t> days, stats::StatsDatabase& db) -> Result<void> {
    return worded("Ignore failed: ", [&] { ignore_track_for_days(db, trackPath, days.value_or(30)); });
}
MAVELIN_REGISTER_COMMAND(ignore_track, "trackPath", "days", "statsDb");

/// Records what the user did with a recommendation card ("Queued", "Clicked", "Skipped").
/// Fails with "lock" or "Impression write failed: " plus the error.
[[mavelin::command]]
auto record_recommendation_impression(StoredPathArgument trackPath, std::string action, stats::StatsDatabase& db)
    -> Result<void> {
    return worded("", [&] { record_impression(db, trackPath, action); });
}
MAVELIN_REGISTER_COMMAND(record_recommendation_impression, "trackPath", "action", "statsDb");

}  // namespace mavelin::ml
