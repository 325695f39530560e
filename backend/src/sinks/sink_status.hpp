#pragma once
// The one status record every kind of network target answers, so the front end shows the
// state, position, length and volume of whatever target plays in one way.
#include <optional>
#include <string>

#include "core/json.hpp"

namespace mavelin::sinks {

// Stalled: the target says it plays, but its position has stood still (playback_stall.hpp).
enum class SinkPlaybackState { Stopped, Playing, Paused, Buffering, Stalled };

const char* playback_state_word(SinkPlaybackState s) noexcept;

struct SinkStatus {
    SinkPlaybackState state = SinkPlaybackState::Stopped;
    std::optional<double> position_seconds;
    std::optional<double> duration_seconds;
    std::optional<std::string> current_track_url;
    std::optional<double> volume;  // 0.0 silent .. 1.0 full, as the device reports it
    std::optional<bool> muted;     // no kind reports it
};

// All six keys, always, in declaration order; absent and non-finite values as null.
void to_json(json& j, const SinkStatus& s);
inline void to_json(json& j, SinkPlaybackState s) { j = playback_state_word(s); }

}  // namespace mavelin::sinks
