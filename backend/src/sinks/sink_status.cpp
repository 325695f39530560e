/*
 * Turns a status record into the JSON object the front end reads, with the state as a lower-case
 * word and the numbers passed through one filter.
 */
#include "sinks/sink_status.hpp"

#include <cmath>

namespace mavelin::sinks {

namespace {
json finite_or_null(const std::optional<double>& v) {
    // JSON has no NaN or infinity; null also keeps an unknown position apart from a real 0.
    if (!v || !std::isfinite(*v)) return nullptr;
    return *v;
}
}  // namespace

const char* playback_state_word(SinkPlaybackState s) noexcept {
    switch (s) {
        case SinkPlaybackState::Playing:
            return "playing";
        case SinkPlaybackState::Paused:
            return "paused";
        case SinkPlaybackState::Buffering:
            return "buffering";
        case SinkPlaybackState::Stalled:
            return "stalled";
        // Stopped shares the final return with values outside the enum.
        case SinkPlaybackState::Stopped:
            break;
    }
    return "stopped";
}

void to_json(json& j, const SinkStatus& s) {
    j = json::object();
    j["state"] = playback_state_word(s.state);
    j["position_seconds"] = finite_or_null(s.position_seconds);
    j["duration_seconds"] = finite_or_null(s.duration_seconds);
    j["current_track_url"] = s.current_track_url;
    j["volume"] = finite_or_null(s.volume);
    j["muted"] = s.muted;
}

}  // namespace mavelin::sinks
