// The feature store's command; the predictor holds the one store of the process.
#include "ipc/command_registry.hpp"
#include "ml/feature_store.hpp"
#include "ml/predictor.hpp"

namespace mavelin::ml {

/// Rebuilds the in-memory feature vectors from every stored feature row and answers how
/// many tracks the store holds afterwards. Fails with "feature store lock poisoned", or
/// "load features: " plus the database error (the previous vectors stay).
[[mavelin::command]]
auto reload_feature_store(MusicPredictor& predictor) -> Result<std::uint64_t> {
    return rebuild_shared_feature_store(predictor.features(), predictor.db());
}
MAVELIN_REGISTER_COMMAND(reload_feature_store, "predictor");

}  // namespace mavelin::ml
