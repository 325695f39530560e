#include "report/store_snapshot.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "ml/feature_store.hpp"
#include "ml/predictor.hpp"

namespace mavelin::report {

ReportPredictor::ReportPredictor(ml::MusicPredictor& program, const stats::StatsDatabase* reader) : program_(program) {
    if (!reader) return;
    try {
        program_.transitions_refreshed_at().locked([&](auto& at) { refreshed_at_ = at; });
        // Transitions still fresh are scored as the program's predictor would score them,
        // so they come along; stale ones are refilled on the report's connection. Taking
        // the lock also checks it: a poisoned one is the program predictor's failure to give.
        ml::TransitionMap fresh;
        program_.transitions().locked([&](const ml::TransitionMap& map) {
            if (refreshed_at_) fresh = map;
        });
        // The feature store stays the program's: not owned here.
        local_ = std::make_unique<ml::MusicPredictor>(
            std::make_shared<stats::StatsDatabase>(*reader),
            std::shared_ptr<ml::SharedFeatureStore>(std::shared_ptr<void>(), &program_.features()));
        local_->set_scoring_weights(program_.current_weights());
        local_->transitions().locked([&](ml::TransitionMap& map) { map.swap(fresh); });
        local_->transitions_refreshed_at().locked([&](auto& at) { at = refreshed_at_; });
    } catch (const std::exception&) {
        local_.reset();
    }
}

ReportPredictor::~ReportPredictor() = default;

ml::MusicPredictor& ReportPredictor::get() noexcept { return local_ ? *local_ : program_; }

void ReportPredictor::hand_back() noexcept {
    if (!local_) return;
    try {
        std::optional<std::chrono::steady_clock::time_point> refilled_at;
        local_->transitions_refreshed_at().locked([&](auto& at) { refilled_at = at; });
        if (!refilled_at || refilled_at == refreshed_at_) return;
        ml::TransitionMap refilled;
        local_->transitions().locked([&](ml::TransitionMap& map) { refilled.swap(map); });
        // Only over what the report started from: a refill of the program's own since then
        // read the plays recorded while the report was built, which the report's state
        // lacks.
        program_.transitions_refreshed_at().locked([&](auto& at) {
            if (at != refreshed_at_) return;
            program_.transitions().locked([&](ml::TransitionMap& map) { map.swap(refilled); });
            at = refilled_at;
        });
    } catch (const std::exception&) {
        // A lock poisoned meanwhile: the program's predictor refills on its next run.
    }
}

}  // namespace mavelin::report
