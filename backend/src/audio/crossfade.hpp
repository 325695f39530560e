#pragma once
// The fade from the playing sink into the next track's: the incoming sink, when the fade
// began and both tracks' gains. Owned and called by the audio engine thread only; nothing
// here locks or throws.
#include <chrono>
#include <memory>

#include "audio/sink.hpp"

namespace mavelin::audio {

class Crossfade {
public:
    using Clock = std::chrono::steady_clock;

    bool active() const noexcept { return incoming_ != nullptr; }
    // Whether the incoming track has nothing left to play while its fade still runs.
    bool incoming_ran_out() const noexcept { return incoming_ && incoming_->len() == 0; }
    // Starts the fade into `incoming`, silent until the first ramp step; it never lasts
    // longer than `longest` seconds, whatever length the steps ask for.
    void begin(std::shared_ptr<Sink> incoming, Clock::time_point now, float outgoing_gain, float incoming_gain,
               double longest);
    // Sets both volumes for `now` on a fade `length` seconds long (none: the outgoing sink
    // silent, the incoming one at its gain); true once the fade is over. `outgoing` may be
    // null. Call only while active.
    bool ramp(Clock::time_point now, double length, Sink* outgoing);
    // New gains for both tracks (a volume or ReplayGain change during the fade), taken up by
    // the next ramp step. Call only while active.
    void set_gains(float outgoing_gain, float incoming_gain) noexcept;
    // Ends the fade early or on time: the incoming sink at its full gain, to become the
    // current one; null when no fade runs.
    std::shared_ptr<Sink> finish();
    // Stops and drops the incoming sink (the engine is shutting down).
    void stop();

private:
    std::shared_ptr<Sink> incoming_;
    Clock::time_point started_at_{};
    float outgoing_gain_ = 0, incoming_gain_ = 0;
    double longest_ = 0;
};

}  // namespace mavelin::audio
