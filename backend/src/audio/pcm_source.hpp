#pragma once
// What a playback sink plays: interleaved 32-bit float frames at a fixed rate and channel
// count. The pipeline stages wrap one another through this interface; the innermost one
// reads the decoder. Every call but the constructor runs on the output's mixer thread.
#include <cstdint>
#include <optional>
#include <span>

namespace mavelin::audio {

class PcmSource {
public:
    virtual ~PcmSource() = default;
    virtual std::uint16_t channels() const noexcept = 0;
    virtual std::uint32_t sample_rate() const noexcept = 0;
    virtual std::optional<double> total_seconds() const noexcept = 0;
    // Fills the front of `out` with whole frames (out.size() is a multiple of channels());
    // returns the number of samples written, 0 at the end. May throw on a decoder fault,
    // which ends the source.
    virtual std::size_t read(std::span<float> out) = 0;
    // Moves to `seconds` from the start; throws mavelin::Error when the source cannot.
    virtual void seek(double seconds) = 0;
};

// Converts seconds to a whole count, clamped to 0..limit first (a double outside the
// integer range is undefined behaviour to convert).
std::uint64_t clamped_count(double value, std::uint64_t limit = (1ull << 62)) noexcept;

}  // namespace mavelin::audio
