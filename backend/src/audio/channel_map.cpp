/*
 * Adds interleaved float frames of one channel count into a buffer of another. The constructor
 * decides everything once: it picks a mode from the two counts and, where both have a known
 * speaker layout, works out a route of up to two output channels with gains for each source
 * channel. The mixing loop then only replays that choice, and it adds to what the output buffer
 * already holds rather than replacing it.
 */
#include "audio/channel_map.hpp"

#include <algorithm>
#include <initializer_list>

namespace mavelin::audio {

ChannelMap::Route ChannelMap::route(Speaker s, std::span<const Speaker> out) noexcept {
    constexpr float k = 0.70710678f;
    auto at = [&](Speaker x) -> int {
        const auto it = std::find(out.begin(), out.end(), x);
        return it == out.end() ? -1 : static_cast<int>(it - out.begin());
    };
    Route r;
    // All or nothing: every speaker is looked up before anything is written, so a false answer
    // leaves the route untouched and the next choice in a chain of || can be tried. A list may
    // name two speakers at most, the size of the route's arrays.
    auto to = [&](std::initializer_list<Speaker> speakers, float gain) {
        for (Speaker x : speakers)
            if (at(x) < 0) return false;
        for (Speaker x : speakers) {
            r.to[r.targets] = static_cast<std::uint8_t>(at(x));
            r.gain[r.targets++] = gain;
        }
        return true;
    };
    using S = Speaker;
    if (to({s}, 1.0f)) return r;
    switch (s) {
    case S::mono: to({S::front_left, S::front_right}, 1.0f); break;
    case S::front_centre: to({S::front_left, S::front_right}, k); break;
    // On a plain stereo output rear_left finds no side_left and lands on front_left at 0.707.
    case S::rear_left: to({S::side_left}, k) || to({S::front_left}, k); break;
    case S::rear_right: to({S::side_right}, k) || to({S::front_right}, k); break;
    case S::side_left: to({S::rear_left}, k) || to({S::front_left}, k); break;
    case S::side_right: to({S::rear_right}, k) || to({S::front_right}, k); break;
    case S::rear_centre:
        to({S::rear_left, S::rear_right}, k) || to({S::side_left, S::side_right}, k) ||
            to({S::front_left, S::front_right}, k);
        break;
    case S::lfe:
    case S::front_left:
    case S::front_right: break;  // every output of two channels or more has the front pair
    }
    return r;
}

ChannelMap::ChannelMap(std::uint16_t in_ch, std::uint16_t out_ch, Headroom headroom) : in_ch_(in_ch), out_ch_(out_ch) {
    const auto in = speaker_layout(in_ch);
    const auto out = speaker_layout(out_ch);
    // The order of these tests matters: equal counts need no layout, and a mono output is averaged
    // even when the source's layout is unknown.
    if (in_ch == out_ch) {
        mode_ = Mode::copy;
    } else if (out_ch == 1) {
        mode_ = Mode::average;
    } else if (in.empty() || out.empty()) {
        mode_ = in_ch == 1 ? Mode::spread : Mode::first;
    } else {
        mode_ = Mode::routed;
        routes_.resize(in_ch);
        for (std::size_t c = 0; c < in_ch; ++c) routes_[c] = route(in[c], out);
        if (headroom == Headroom::none) {
            // Each output channel's weights scaled to sum to at most one, so that channels
            // at full scale together stay at full scale.
            std::vector<float> sum(out_ch, 0.0f);
            // The sums must be complete before any gain is divided. Folding 5.1 to stereo, the
            // left output collects 1 + 0.707 + 0.707 = 2.414, so its gains become 0.414, 0.293 and
            // 0.293.
            for (const Route& r : routes_)
                for (std::uint8_t t = 0; t < r.targets; ++t) sum[r.to[t]] += r.gain[t];
            for (Route& r : routes_)
                for (std::uint8_t t = 0; t < r.targets; ++t)
                    if (sum[r.to[t]] > 1.0f) r.gain[t] /= sum[r.to[t]];
        }
    }
}

void ChannelMap::add(const float* in, float* out, std::size_t frames) const noexcept {
    switch (mode_) {
    case Mode::copy:
        for (std::size_t i = 0; i < frames * in_ch_; ++i) out[i] += in[i];
        break;
    case Mode::spread:
        for (std::size_t f = 0; f < frames; ++f)
            for (std::uint16_t c = 0; c < out_ch_; ++c) out[f * out_ch_ + c] += in[f];
        break;
    case Mode::average: {
        const float k = 1.0f / static_cast<float>(in_ch_);
        for (std::size_t f = 0; f < frames; ++f) {
            float sum = 0;
            for (std::uint16_t c = 0; c < in_ch_; ++c) sum += in[f * in_ch_ + c];
            out[f] += sum * k;
        }
        break;
    }
    case Mode::routed:
        for (std::size_t f = 0; f < frames; ++f)
            for (std::uint16_t c = 0; c < in_ch_; ++c) {
                const Route& r = routes_[c];
                // A source channel without targets, such as a dropped LFE, adds nothing here.
                for (std::uint8_t t = 0; t < r.targets; ++t) out[f * out_ch_ + r.to[t]] += in[f * in_ch_ + c] * r.gain[t];
            }
        break;
    case Mode::first: {
        // Surplus source channels are dropped; surplus output channels keep what they held.
        const std::uint16_t n = std::min(in_ch_, out_ch_);
        for (std::size_t f = 0; f < frames; ++f)
            for (std::uint16_t c = 0; c < n; ++c) out[f * out_ch_ + c] += in[f * in_ch_ + c];
        break;
    }
    }
}

}  // namespace mavelin::audio
