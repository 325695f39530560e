#include "audio/speaker_layout.hpp"

namespace mavelin::audio {

// The built-in decoder hands out every file's channels in these orders, whatever layout
// the file names (lib/ffmpeg/audio_decoder.cpp keeps its copy in FFmpeg's terms).
namespace {
using S = Speaker;
constexpr S k1[] = {S::mono};
constexpr S k2[] = {S::front_left, S::front_right};
constexpr S k3[] = {S::front_left, S::front_right, S::front_centre};
// Four channels are the quadraphonic square: the four-speaker devices there are.
constexpr S k4[] = {S::front_left, S::front_right, S::rear_left, S::rear_right};
constexpr S k5[] = {S::front_left, S::front_right, S::front_centre, S::rear_left, S::rear_right};
constexpr S k6[] = {S::front_left, S::front_right, S::front_centre, S::lfe, S::rear_left, S::rear_right};
constexpr S k7[] = {S::front_left, S::front_right, S::front_centre, S::lfe,
                    S::rear_centre, S::side_left, S::side_right};
constexpr S k8[] = {S::front_left, S::front_right, S::front_centre, S::lfe,
                    S::rear_left,  S::rear_right,  S::side_left,    S::side_right};
}  // namespace

std::span<const Speaker> speaker_layout(std::uint16_t channels) noexcept {
    switch (channels) {
    case 1: return k1;
    case 2: return k2;
    case 3: return k3;
    case 4: return k4;
    case 5: return k5;
    case 6: return k6;
    case 7: return k7;
    case 8: return k8;
    default: return {};
    }
}

}  // namespace mavelin::audio
