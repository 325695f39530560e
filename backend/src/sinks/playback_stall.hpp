#pragma once
// Tells a stalled network target from a playing one: a renderer whose pipeline has died
// can go on answering PLAYING while its position stands still. Status reads pass through
// `observe`, which remembers per device when the position last moved.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "sinks/sink_status.hpp"

namespace mavelin::sinks {

class PlaybackStallWatch {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // A playing position that has not moved for this long is a stall.
    static constexpr std::chrono::seconds kStallAfter{10};

    explicit PlaybackStallWatch(Clock clock = &std::chrono::steady_clock::now) : clock_(std::move(clock)) {}

    // Replaces the clock (tests); not while statuses are observed.
    void set_clock(Clock clock) { clock_ = std::move(clock); }

    // The status as it should be shown: Playing becomes Stalled once the same track,
    // whose position has been seen to move or whose length is known (a local file our LAN
    // server streams always has one), has reported the same position for kStallAfter. A
    // position that never moved on a track of no known length tells nothing: a live
    // stream, or a renderer that does not count, stands at 0:00:00 while it plays. A
    // status without a position is left as it is. Takes the watch's own lock.
    SinkStatus observe(std::string_view device_id, SinkStatus status);

private:
    struct Seen {
        std::optional<std::string> track_url;
        double position = 0;
        std::chrono::steady_clock::time_point since;
        bool moved = false;  // the position has changed on this track
    };
    Clock clock_;
    std::mutex mutex_;
    std::unordered_map<std::string, Seen> seen_;
};

}  // namespace mavelin::sinks
