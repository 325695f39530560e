#pragma once
// What the predictor can learn from the history: peak hour and day, how many hour and day
// slots hold plays, minutes per play, the listener persona and the hit rate of earlier
// recommendations.
#include <cstdint>

#include "core/json.hpp"
#include "ml/predictor.hpp"
#include "stats/time_stats.hpp"

namespace mavelin::ml {

enum class ListenerPersona { EarlyBird, WorkdayListener, NightOwl, AllDayListener, WeekendWarrior, Unknown };
void to_json(json& j, ListenerPersona p);

struct PredictionStats {
    double confidence = 0.0;
    std::uint32_t patterns_learned = 0;
    std::uint8_t peak_hour = 0;
    std::uint8_t peak_weekday = 0;
    double avg_session_length = 0.0;
    ListenerPersona persona = ListenerPersona::Unknown;
    double recommendation_hit_rate = 0.0;
};
void to_json(json& j, const PredictionStats& s);

// The persona of a distribution of play sessions over UTC hours and weekdays (0 = Monday).
ListenerPersona listener_persona(const stats::HourCounts& h, const stats::WeekdayCounts& d) noexcept;

// Throws Error "Failed to get hourly stats: ", "Failed to get weekday stats: " or
// "Failed to get global stats: " plus the store's text; the hit-rate query never fails
// the call (a failure counts as 0).
PredictionStats predictor_stats(MusicPredictor& p);

}  // namespace mavelin::ml
