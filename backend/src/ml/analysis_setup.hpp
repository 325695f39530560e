#pragma once
// What start-up registers for the audio analysis.
#include <memory>

#include "ipc/managed_state.hpp"
#include "stats/stats_database.hpp"

namespace mavelin::ml {

// Registers the shared feature store, filled once from the statistics (a failure leaves
// it empty, silently), and a fresh ExtractionProgress, in this order.
void install_feature_services(StateStore& state, stats::StatsDatabase& stats_db);

}  // namespace mavelin::ml
