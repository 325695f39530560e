#include "ml/analysis_setup.hpp"

#include "ml/batch_extraction.hpp"
#include "ml/feature_store.hpp"

namespace mavelin::ml {

void install_feature_services(StateStore& state, stats::StatsDatabase& stats_db) {
    auto features = std::make_shared<SharedFeatureStore>();
    (void)reload_feature_store(*features, stats_db);
    state.manage(features);
    state.manage(std::make_shared<ExtractionProgress>());
}

}  // namespace mavelin::ml
