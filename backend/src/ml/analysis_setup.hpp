#pragma once
// What start-up registers for the audio analysis and the recommendations.
#include <filesystem>
#include <memory>

#include "ipc/managed_state.hpp"
#include "stats/stats_database.hpp"

namespace mavelin::ml {

// Removes the expired recommendation ignores and says so on the console; never fails.
void prune_expired_ignores(stats::StatsDatabase& stats_db);

// Creates the feature store and the predictor around it, fills the store once in the
// background from `db_file`, the store's file (a failure leaves it empty, silently), and
// registers the feature store, the predictor, a fresh ExtractionProgress and an empty
// VectorIndex, in this order.
void install_feature_services(StateStore& state, const std::shared_ptr<stats::StatsDatabase>& stats_db,
                              const std::filesystem::path& db_file);

}  // namespace mavelin::ml
