/*
 * Computes each sample from a frame counter that read advances and seek sets, so the output
 * depends on position alone, however the reads are cut, and tests can predict it.
 */
#pragma once
// Generated PCM sources for the sink and pipeline tests.
#include <cmath>
#include <optional>
#include <span>
#include <vector>

#include "audio/pcm_source.hpp"
#include "core/error.hpp"

namespace mavelin::audio::test {

// `frames` frames of a constant per channel (or a sine when freq > 0).
class ToneSource : public PcmSource {
public:
    ToneSource(std::uint32_t rate, std::uint16_t ch, std::size_t frames, std::vector<float> levels, double freq = 0,
               bool seekable = true)
        : rate_(rate), ch_(ch), frames_(frames), levels_(std::move(levels)), freq_(freq), seekable_(seekable) {}
    std::uint16_t channels() const noexcept override { return ch_; }
    std::uint32_t sample_rate() const noexcept override { return rate_; }
    std::optional<double> total_seconds() const noexcept override { return double(frames_) / rate_; }
    std::size_t read(std::span<float> out) override {
        std::size_t n = 0;
        // Only whole frames are written: a span of 7 with 2 channels gets 6 samples, and one
        // shorter than a frame gets 0, just as at the end.
        while (n + ch_ <= out.size() && pos_ < frames_) {
            const double s = freq_ > 0 ? std::sin(2 * M_PI * freq_ * double(pos_) / rate_) : 1.0;
            // Levels repeat across channels, so a single level serves them all; the list must not
            // be empty, as the modulo would divide by zero.
            for (std::uint16_t c = 0; c < ch_; ++c) out[n++] = float(s * levels_[c % levels_.size()]);
            ++pos_;
        }
        return n;
    }
    void seek(double seconds) override {
        if (!seekable_) throw mavelin::Error("not seekable");
        // Truncates to a whole frame: 0.25 s at 1000 Hz is frame 250. Past the last frame, the
        // next read returns 0.
        pos_ = std::size_t(seconds * rate_);
    }
    std::size_t pos() const { return pos_; }

private:
    std::uint32_t rate_;
    std::uint16_t ch_;
    std::size_t frames_;
    std::vector<float> levels_;
    double freq_;
    bool seekable_;
    std::size_t pos_ = 0;
};

}  // namespace mavelin::audio::test
