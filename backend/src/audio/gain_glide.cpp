/*
 * Scales one channel of interleaved samples in place, leaving the other channels untouched.
 */
#include "audio/gain_glide.hpp"

namespace mavelin::audio {

void glide_gain(std::span<float> samples, std::size_t channels, std::size_t channel, float from, float to) noexcept {
    if (channels == 0 || channel >= channels) return;
    const std::size_t frames = samples.size() / channels;
    if (from == to) {
        for (std::size_t f = 0; f < frames; ++f) samples[f * channels + channel] *= to;
        return;
    }
    const float step = (to - from) / static_cast<float>(frames);
    // From 0 to 1 over 4 frames the gains are 0.25, 0.5, 0.75, 1; the last is `to` itself, free of
    // rounding.
    for (std::size_t f = 0; f < frames; ++f)
        samples[f * channels + channel] *= f + 1 == frames ? to : from + step * static_cast<float>(f + 1);
}

}  // namespace mavelin::audio
