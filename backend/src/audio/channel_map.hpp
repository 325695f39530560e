#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "audio/speaker_layout.hpp"

namespace mavelin::audio {

// How each channel of a source reaches the output's channels, by the speaker each one
// feeds (speaker_layout.hpp): a speaker the output has gets its channel whole; a centre
// the output lacks goes to the front pair, a rear or side channel to the other surround of
// its side or else to the front of its side, a rear centre to a surround pair or else the
// front pair, each of these at -3 dB; an LFE the output lacks is left out, and mono plays
// on the front pair. Keeping the first channels instead would put a quad file's rear pair
// on the centre and LFE of a 5.1 device, and lose a 5.1 file's centre, where the voice of
// most surround mixes is, on stereo and quad devices. A mono output averages every
// channel; counts beyond the known layouts keep the first channels.
class ChannelMap {
public:
    // What follows the map: the engine's output soft-clips what the folded channels add up
    // to, a stream written straight to PCM has nothing after it and would clip.
    enum class Headroom { soft_clip_follows, none };

    ChannelMap(std::uint16_t in_ch, std::uint16_t out_ch, Headroom headroom = Headroom::soft_clip_follows);

    // Adds `frames` frames of `in` (the source's channels) into `out` (the output's).
    void add(const float* in, float* out, std::size_t frames) const noexcept;

private:
    enum class Mode { copy, spread, average, routed, first };
    struct Route {
        std::uint8_t targets = 0;
        std::uint8_t to[2] = {0, 0};
        float gain[2] = {0, 0};
    };
    static Route route(Speaker s, std::span<const Speaker> out) noexcept;

    std::uint16_t in_ch_, out_ch_;
    Mode mode_ = Mode::first;
    std::vector<Route> routes_;
};

}  // namespace mavelin::audio
