#include "sinks/playback_stall.hpp"

#include "server/lan_server.hpp"

namespace mavelin::sinks {

SinkStatus PlaybackStallWatch::observe(std::string_view device_id, SinkStatus status) {
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    const std::string id(device_id);
    if (status.state != SinkPlaybackState::Playing || !status.position_seconds) {
        seen_.erase(id);
        return status;
    }
    auto [it, fresh] = seen_.try_emplace(id, Seen{status.current_track_url, *status.position_seconds, now});
    Seen& seen = it->second;
    if (!fresh && seen.track_url != status.current_track_url) {
        seen = Seen{status.current_track_url, *status.position_seconds, now};
    } else if (!fresh && seen.position != *status.position_seconds) {
        seen = Seen{status.current_track_url, *status.position_seconds, now, true};
    }
    // A track of known length that never starts is stuck all the same; only a live stream
    // (no length) or a renderer that does not count can stand at one position while it plays.
    // A file of ours has a length even where the renderer tells none: one that cannot reach
    // this computer reports PLAYING at 0:00:00 with a length of 0 for as long as it is left.
    const bool has_length = (status.duration_seconds && *status.duration_seconds > 0) ||
                            (status.current_track_url && server::is_file_stream_url(*status.current_track_url));
    if ((seen.moved || has_length) && now - seen.since >= kStallAfter) status.state = SinkPlaybackState::Stalled;
    return status;
}

}  // namespace mavelin::sinks
