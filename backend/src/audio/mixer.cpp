#include "audio/mixer.hpp"

#include <algorithm>
#include <cmath>

#include "audio/equaliser.hpp"

namespace mavelin::audio {

void Mixer::add(std::shared_ptr<Sink> sink) {
    if (queued_) sink->on_append(queued_);
    std::lock_guard lock(mutex_);
    sinks_.reserve(kMaxSinks);
    sinks_.push_back(std::move(sink));
}

bool Mixer::has_sound() const {
    std::lock_guard lock(mutex_);
    return std::any_of(sinks_.begin(), sinks_.end(), [](const auto& s) { return !s->stopped() && s->len() > 0; });
}

std::size_t Mixer::sink_count() const {
    std::lock_guard lock(mutex_);
    return sinks_.size();
}

void Mixer::render(std::span<float> out) noexcept {
    std::fill(out.begin(), out.end(), 0.0f);
    std::array<std::shared_ptr<Sink>, kMaxSinks> live;
    std::size_t n = 0;
    {
        std::lock_guard lock(mutex_);
        for (const auto& s : sinks_)
            if (n < kMaxSinks) live[n++] = s;
    }
    bool any_stopped = false;
    for (std::size_t i = 0; i < n; ++i) {
        live[i]->mix_into(out, fmt_);
        any_stopped |= live[i]->stopped();
    }
    // Each sink soft-clips its own track, which keeps one track under full scale; two in a
    // fade, each boosted (a volume above 100 %, a ReplayGain gain), add up to nearly twice
    // that, and the device would cut their sum off hard. One sink's output passes untouched.
    if (n > 1) {
        bool clipped = false;
        for (float& v : out) {
            clipped |= std::fabs(v) > 1.0f;
            v = soft_clip(v);
        }
        if (clipped) eq_clip_count().fetch_add(1, std::memory_order_relaxed);
    }
    if (any_stopped) {
        std::lock_guard lock(mutex_);
        std::erase_if(sinks_, [](const std::shared_ptr<Sink>& s) { return s->stopped(); });
    }
    // A dropped sink may be destroyed here, on the mixer thread, when the engine has let go.
    for (std::size_t i = 0; i < n; ++i) live[i].reset();
}

}  // namespace mavelin::audio
