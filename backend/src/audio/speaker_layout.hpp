#pragma once
// Which speaker each channel of an n-channel stream feeds, in the order the decoders hand
// the channels out and the mixer writes them: the front pair first, then the centre, the
// LFE from six channels on, then the rear and side pairs. An output is opened with these
// labels, so that the sound server places every channel by name whatever order the device
// itself lists its speakers in.
#include <cstdint>
#include <span>

namespace mavelin::audio {

enum class Speaker : std::uint8_t {
    mono,
    front_left,
    front_right,
    front_centre,
    lfe,
    rear_left,
    rear_right,
    rear_centre,
    side_left,
    side_right,
};

// The speakers of a stream of 1 to 8 channels; empty for any other count.
std::span<const Speaker> speaker_layout(std::uint16_t channels) noexcept;

}  // namespace mavelin::audio
