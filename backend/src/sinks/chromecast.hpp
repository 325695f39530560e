#pragma once
// What the Chromecast commands do on a receiver: each operation is one conversation on a
// connection of its own (Cast channel), finding the running application and its media
// session anew from the receiver's replies. Blocking; every wait has its budget, so a
// silent receiver ends each operation in bounded time.
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "sinks/cast_device.hpp"
#include "sinks/sink_status.hpp"

namespace mavelin::sinks {

inline constexpr const char* kDefaultMediaReceiver = "CC1AD845";

// The content type LOAD announces, from the ASCII-lower-cased URL.
std::string cast_content_type(std::string_view url);

// Launches the default media receiver and loads `url`; succeeds once it plays or buffers.
Result<void> cast_load(const CastDevice& device, std::string_view url);
Result<void> cast_pause(const CastDevice& device);
Result<void> cast_resume(const CastDevice& device);
Result<void> cast_stop(const CastDevice& device);
Result<void> cast_seek(const CastDevice& device, double position_seconds);
// `volume` is clamped to 0..1; no application needs to run.
Result<void> cast_set_volume(const CastDevice& device, double volume);
// Stopped with the receiver's level only when no application runs (an idle screen counts
// as none) or no media status comes within 2 s.
Result<SinkStatus> cast_status(const CastDevice& device);
// CONNECT and PING to the platform, then one frame read for at most 0.8 s and ignored.
Result<void> cast_keepalive(const CastDevice& device);

}  // namespace mavelin::sinks
