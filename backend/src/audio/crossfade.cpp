/*
 * Fades linearly from one sink to another by elapsed time: begin stores the incoming sink,
 * repeated ramp calls set both volumes, and finish hands the sink over.
 */
#include "audio/crossfade.hpp"

#include <algorithm>

namespace mavelin::audio {

void Crossfade::begin(std::shared_ptr<Sink> incoming, Clock::time_point now, float outgoing_gain,
                      float incoming_gain, double longest) {
    incoming->set_volume(0);
    incoming_ = std::move(incoming);
    started_at_ = now;
    outgoing_gain_ = outgoing_gain;
    incoming_gain_ = incoming_gain;
    longest_ = longest;
}

bool Crossfade::ramp(Clock::time_point now, double length, Sink* outgoing) {
    const double s = std::chrono::duration<double>(now - started_at_).count();
    // The length comes in anew at each step, so a changed setting alters a running fade; 8 s asked
    // with longest_ 5 and 2 s gone gives t = 0.4.
    length = std::min(length, longest_);
    if (length > 0) {
        const float t = static_cast<float>(std::min(1.0, s / length));
        if (outgoing) outgoing->set_volume((1 - t) * outgoing_gain_);
        incoming_->set_volume(t * incoming_gain_);
    } else {
        if (outgoing) outgoing->set_volume(0);
        incoming_->set_volume(incoming_gain_);
    }
    return s >= length;
}

void Crossfade::set_gains(float outgoing_gain, float incoming_gain) noexcept {
    outgoing_gain_ = outgoing_gain;
    incoming_gain_ = incoming_gain;
}

std::shared_ptr<Sink> Crossfade::finish() {
    if (incoming_) incoming_->set_volume(incoming_gain_);
    // The move leaves incoming_ null, which is what turns active() false.
    return std::move(incoming_);
}

void Crossfade::stop() {
    if (incoming_) incoming_->stop();
    incoming_.reset();
}

}  // namespace mavelin::audio
