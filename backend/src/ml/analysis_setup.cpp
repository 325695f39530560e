/*
 * Clears out expired ignores and wires one shared feature store into the predictor, the background
 * load and the managed state.
 */
#include "ml/analysis_setup.hpp"

#include <fmt/format.h>

#include "ml/batch_extraction.hpp"
#include "ml/feature_store.hpp"
#include "ml/predictor.hpp"
#include "ml/vector_index.hpp"
#include "stats/recommendation_tables.hpp"

namespace mavelin::ml {

void prune_expired_ignores(stats::StatsDatabase& stats_db) {
    try {
        if (const auto n = stats::prune_recommendation_ignores(stats_db); n > 0)
            fmt::print("[Mavelin v9] Pruned {} expired recommendation ignores.\n", n);
    } catch (const Error& e) {
        // A failed prune costs only this line on stderr; start-up goes on and the prune is not
        // retried here.
        fmt::print(stderr, "[Mavelin v9] Could not prune recommendation ignores: {}\n", e.what());
    }
}

void install_feature_services(StateStore& state, const std::shared_ptr<stats::StatsDatabase>& stats_db,
                              const std::filesystem::path& db_file) {
    // All holders share this one object, so vectors loaded later reach the predictor without
    // registering anything again. Until then the store is empty, and discover_recommendations
    // answers an empty list.
    auto features = std::make_shared<SharedFeatureStore>();
    auto predictor = std::make_shared<MusicPredictor>(stats_db, features);
    load_shared_feature_store_in_background(features, stats_db, db_file);
    state.manage(features);
    state.manage(predictor);
    state.manage(std::make_shared<ExtractionProgress>());
    state.manage(std::make_shared<VectorIndex>());
}

}  // namespace mavelin::ml
