// The predictor's commands: its weights, its statistics, the personal recommendations, the
// generated mix and the training of the weights.
#include <cstdint>
#include <optional>
#include <string>

#include "ipc/command_registry.hpp"
#include "ml/prediction_stats.hpp"
#include "ml/predictor.hpp"
#include "ml/recommendations.hpp"
#include "ml/smart_mix.hpp"
#include "ml/training.hpp"
#include "stats/analysis_tables.hpp"

namespace mavelin::ml {

/// The weights every scoring run uses now.
[[mavelin::command]]
auto get_scoring_weights(MusicPredictor& predictor) -> Result<ScoringWeights> {
    return predictor.current_weights();
}
MAVELIN_REGISTER_COMMAND(get_scoring_weights, "predictor");

/// Puts the default weights in place and stores them (samples 0, no accuracy); answers
/// them. A failed save answers the database's text, yet the defaults are in use already.
/// A training under way ends first, so its weights do not come back over the defaults.
[[mavelin::command]]
auto reset_scoring_weights(MusicPredictor& predictor, stats::StatsDatabase& db) -> Result<ScoringWeights> {
    const ScoringWeights defaults;
    return predictor.updating_weights([&] {
        predictor.set_scoring_weights(defaults);
        return worded("", [&] {
            stats::save_model_weights(db, stats::kScoringWeightsName, dump(json(defaults)), 0, std::nullopt);
            return defaults;
        });
    });
}
MAVELIN_REGISTER_COMMAND(reset_scoring_weights, "predictor", "db");

/// Fits the weights to the listening history, stores them and hands them to the predictor.
/// Fails with "Zu wenig Daten zum Trainieren (N Samples, brauche mindestens 10)", "load
/// tracks: ", "hourly stats: ", "weekday stats: ", "feature store locked" or "save
/// weights: " plus the error, and with "Aus dem Hörverlauf ist nichts zu lernen: …" when the
/// usable tracks are all liked or all skipped, or no factor tells liked tracks from the
/// others, so that every weight came out 0; the predictor then keeps its weights.
[[mavelin::command]]
auto train_scoring_weights(stats::StatsDatabase& db, SharedFeatureStore& features, MusicPredictor& predictor)
    -> Result<TrainingResult> {
    return worded("", [&] {
        return predictor.updating_weights([&] {
            auto result = train_weights_from_history(db, features);
            predictor.training_stored();
            predictor.set_scoring_weights(result.weights);
            return result;
        });
    });
}
MAVELIN_REGISTER_COMMAND(train_scoring_weights, "db", "features", "predictor");

/// Peak hour and day, patterns, minutes per play, persona and the recommendation hit rate.
/// Fails with "Failed to get hourly stats: ", "Failed to get weekday stats: " or "Failed to
/// get global stats: " plus the error.
[[mavelin::command]]
auto get_prediction_stats(MusicPredictor& predictor) -> Result<PredictionStats> {
    return worded("", [&] { return predictor_stats(predictor); });
}
MAVELIN_REGISTER_COMMAND(get_prediction_stats, "predictor");

/// The personal recommendation list, at most `limit` (24 when absent) records; `mode` must
/// be a text but does not change the answer. Fails with the predictor's or the prediction
/// statistics' text.
[[mavelin::command]]
auto get_recommendations(std::string mode, std::optional<std::uint64_t> limit, MusicPredictor& predictor)
    -> Result<std::vector<Prediction>> {
    (void)mode;
    return worded("", [&] { return for_you_recommendations(predictor, limit.value_or(24)); });
}
MAVELIN_REGISTER_COMMAND(get_recommendations, "mode", "limit", "predictor");

/// A "Smart Mix" of at most `size` of the best-ranked tracks, none the user hid from the
/// recommendations, with the time of generation and the mean score as confidence. Fails with
/// the predictor's text.
[[mavelin::command]]
auto generate_smart_playlist(std::uint64_t size, MusicPredictor& predictor) -> Result<MixResult> {
    return worded("", [&] { return generate_smart_mix(predictor, size); });
}
MAVELIN_REGISTER_COMMAND(generate_smart_playlist, "size", "predictor");

}  // namespace mavelin::ml
