#pragma once
// What the AirPlay commands do on a receiver: short HTTP requests to its control
// interface, each with the command's session id. A Legacy (RAOP-only) receiver is refused
// before any traffic. Blocking, each request within the client's 5 s.
#include <string_view>

#include "core/error.hpp"
#include "sinks/airplay_device.hpp"
#include "sinks/sink_status.hpp"

namespace mavelin::sinks {

inline constexpr const char* kAirPlayUserAgent = "Mavelin/4.0";

// POST base + path with Content-Type "text/parameters", X-Apple-Session-ID and the user
// agent; the status, or "{path}: {client error}".
Result<long> airplay_request(const AirPlayClient& client, std::string_view path, std::string_view body);

// A URL with a line break or another control character is refused before any request:
// it would add lines to the parameter body.
Result<void> airplay_play_action(const AirPlayClient& client, std::string_view url);
Result<void> airplay_pause_action(const AirPlayClient& client);
Result<void> airplay_resume_action(const AirPlayClient& client);
// Clamped to 0..1, sent in dB (-144 for mute).
Result<void> airplay_set_volume_action(const AirPlayClient& client, double volume);
// Not above 0 (NaN included) goes as 0.
Result<void> airplay_seek_action(const AirPlayClient& client, double position_seconds);
// /stop (a refusal ignored, no answer ends it), pause (ignored), seek to 0 (its outcome).
Result<void> airplay_stop_action(const AirPlayClient& client);
// Playing whenever the receiver answers 2xx; nothing else is known.
Result<SinkStatus> airplay_status_action(const AirPlayClient& client);

}  // namespace mavelin::sinks
