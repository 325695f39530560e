// The batch analysis's commands: start, watch, stop.
#include <memory>
#include <optional>

#include "ipc/command_registry.hpp"
#include "ml/batch_extraction.hpp"

namespace mavelin::ml {

/// Starts analysing every track without a current feature row (all of them with
/// `force`) on a background worker and answers the batch's first status; progress
/// follows as "ml:extract-progress", the end as "ml:extract-done". Fails with
/// "Analyse läuft bereits" while a batch runs, "Nichts zu tun: N bereits analysiert,
/// M Dateien nicht gefunden." or the no-tracks text when nothing is to be analysed.
[[mavelin::command]]
auto extract_all_features(std::optional<bool> force, App& app, std::shared_ptr<ExtractionProgress> progress)
    -> Result<ExtractionStatus> {
    return start_feature_extraction(force.value_or(false), app, std::move(progress));
}
MAVELIN_REGISTER_COMMAND(extract_all_features, "force", "app", "progress");

/// The current or last batch's counters with a fresh coverage count (0 when the count
/// fails). Never fails.
[[mavelin::command]]
auto get_extraction_status(ExtractionProgress& progress, stats::StatsDatabase& db) -> ExtractionStatus {
    return extraction_status(progress, db);
}
MAVELIN_REGISTER_COMMAND(get_extraction_status, "progress", "db");

/// Asks the running batch to start no further track; answers null at once, also when no
/// batch runs (the next start clears the request).
[[mavelin::command]]
auto cancel_extraction(ExtractionProgress& progress) -> Result<void> {
    progress.cancel.store(true);
    return {};
}
MAVELIN_REGISTER_COMMAND(cancel_extraction, "progress");

}  // namespace mavelin::ml
