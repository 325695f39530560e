#pragma once
// A gain that changes from one block of sound to the next glides across the new block
// instead of jumping at its first sample: a step of gain in the middle of a waveform is
// heard as a click. The volume and the balance both change this way.
#include <cstddef>
#include <span>

namespace mavelin::audio {

// Multiplies sample `channel` of every frame of `samples` (interleaved, `channels` to a
// frame) by a gain moving in equal steps from `from` to `to`, which the last frame gets.
// Equal gains multiply plainly.
void glide_gain(std::span<float> samples, std::size_t channels, std::size_t channel, float from, float to) noexcept;

}  // namespace mavelin::audio
