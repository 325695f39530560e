// The feature store's command. Until the predictor holds the store, the command reaches
// the shared store and the statistics directly.
#include "ipc/command_registry.hpp"
#include "ml/feature_store.hpp"

namespace mavelin::ml {

/// Rebuilds the in-memory feature vectors from every stored feature row and answers how
/// many tracks the store holds afterwards. Fails with "feature store lock poisoned", or
/// "load features: " plus the database error (the previous vectors stay).
[[mavelin::command]]
auto reload_feature_store(SharedFeatureStore& features, stats::StatsDatabase& db) -> Result<std::uint64_t> {
    try {
        return features.write([&](FeatureStore& store) -> std::uint64_t {
            build_feature_store(store, db);
            return store.size();
        });
    } catch (const Error& e) {
        return fail(e.what());
    }
}
MAVELIN_REGISTER_COMMAND(reload_feature_store, "features", "db");

}  // namespace mavelin::ml
