#include "audio/pipeline.hpp"

#include <algorithm>
#include <cmath>

#include "audio/gain_glide.hpp"
#include "core/error.hpp"

namespace mavelin::audio {

void read_tap_latest(const SampleTap& tap, std::span<float> out) noexcept {
    const std::size_t n = std::min(out.size(), SampleTap::kSize);
    std::size_t idx = (tap.write_pos + SampleTap::kSize - n) % SampleTap::kSize;
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = tap.ring[idx];
        idx = (idx + 1) % SampleTap::kSize;
    }
}

float source_rate(const PcmSource& s) noexcept { return static_cast<float>(std::max<std::uint32_t>(1, s.sample_rate())); }

double decoded_seconds(const PcmSource& s) noexcept {
    const auto t = s.total_seconds();
    return t && std::isfinite(*t) && *t > 0 ? *t : 0.0;
}

namespace {

using std::chrono::duration_cast;

Duration to_duration(double seconds) noexcept {
    // Clamped before the conversion: about 292 years of nanoseconds fit in 63 bits.
    return Duration(static_cast<std::int64_t>(clamped_count(seconds * 1e9, 1ull << 62)));
}

// The largest sample magnitude a decoder hands on: 24 dB over full scale, beyond any
// recording's overs (the clipper turns all of them into full scale anyway), and far enough
// below the float limit that no equaliser boost or filter ringing overflows.
constexpr float kSampleLimit = 16.0f;

class DecoderStage final : public PcmSource {
public:
    explicit DecoderStage(AudioSource s) : src_(std::move(s)) {}
    std::uint16_t channels() const noexcept override { return std::max<std::uint16_t>(1, src_.channels()); }
    std::uint32_t sample_rate() const noexcept override { return std::max<std::uint32_t>(1, src_.sample_rate()); }
    std::optional<double> total_seconds() const noexcept override {
        auto d = src_.total_duration();
        if (!d) return std::nullopt;
        return std::chrono::duration<double>(*d).count();
    }
    std::size_t read(std::span<float> out) override {
        const std::size_t ch = channels();
        std::size_t got = src_.read(out);
        // The input failed rather than ran out: a fault that ends the source, which the
        // sink keeps for the engine to tell from the end of the track.
        if (got == 0 && !out.empty())
            if (auto failure = src_.read_failure()) throw Error(std::move(*failure));
        // A float file may hold NaN or infinite samples, and a damaged stretch of one holds
        // finite values near the float limit: in the equaliser's filter memory the first
        // kind, and the overflow of the second, turn every later sample of the track into
        // NaN. NaN and infinities become silence, the rest is held to kSampleLimit.
        for (std::size_t i = 0; i < got; ++i)
            out[i] = std::isfinite(out[i]) ? std::clamp(out[i], -kSampleLimit, kSampleLimit) : 0.0f;
        if (const std::size_t rem = got % ch; rem != 0) {
            // A stereo file with an odd number of samples: the last right sample repeats
            // the left one; other layouts fill the frame with silence.
            for (std::size_t i = rem; i < ch; ++i) out[got - rem + i] = ch == 2 ? out[got - 1] : 0.0f;
            got += ch - rem;
        }
        return got;
    }
    void seek(double seconds) override { src_.try_seek(to_duration(seconds)); }

private:
    AudioSource src_;
};

// A stage that wraps another and changes only what it overrides: format, duration and
// seeks pass through to the inner source.
class ForwardingStage : public PcmSource {
public:
    explicit ForwardingStage(std::unique_ptr<PcmSource> inner) : inner_(std::move(inner)) {}
    std::uint16_t channels() const noexcept override { return inner_->channels(); }
    std::uint32_t sample_rate() const noexcept override { return inner_->sample_rate(); }
    std::optional<double> total_seconds() const noexcept override { return inner_->total_seconds(); }
    std::size_t read(std::span<float> out) override { return inner_->read(out); }
    void seek(double seconds) override { inner_->seek(seconds); }

protected:
    std::unique_ptr<PcmSource> inner_;
};

// Shifts seeks and the duration by the samples discarded at the start.
class SkippedStage final : public ForwardingStage {
public:
    SkippedStage(std::unique_ptr<PcmSource> inner, double skip) : ForwardingStage(std::move(inner)), skip_(skip) {}
    std::optional<double> total_seconds() const noexcept override {
        auto t = inner_->total_seconds();
        if (!t) return t;
        return std::max(0.0, *t - skip_);
    }
    void seek(double seconds) override { inner_->seek(seconds + skip_); }

private:
    double skip_;
};

class EqBlockStage final : public ForwardingStage {
public:
    EqBlockStage(std::unique_ptr<PcmSource> inner, std::shared_ptr<EqState> eq)
        : ForwardingStage(std::move(inner)), eq_(std::move(eq)), rate_(source_rate(*inner_)) {
        if (eq_) coeffs_ = eq_->coefficients();
    }

    std::size_t read(std::span<float> out) override {
        const std::size_t ch = channels();
        std::size_t total = 0;
        while (total < out.size()) {
            const std::size_t want = std::min(out.size() - total, kBlockFrames * ch);
            const std::size_t got = inner_->read(out.subspan(total, want));
            if (got == 0) break;
            process(out.data() + total, got, ch);
            total += got;
            if (got < want) break;
        }
        return total;
    }

private:
    static constexpr std::size_t kBlockFrames = 1024;

    void process(float* s, std::size_t n, std::size_t ch) noexcept {
        if (ch > 2 || !eq_) return;
        // A busy lock (a slider being dragged) leaves the coefficients of the block before
        // (or those the stage was built with): a block let through unequalised would be
        // heard as a crackle.
        eq_->try_copy(coeffs_);
        eq_process_block(coefficients_for_rate(coeffs_, rate_, own_), memory_, s, n / ch, ch);
    }

    std::shared_ptr<EqState> eq_;
    float rate_;
    EqCoefficients coeffs_;
    EqCoefficients own_;  // for rate_, while the shared ones are for another rate
    EqFilterMemory memory_;
};

class BalanceStage final : public ForwardingStage {
public:
    BalanceStage(std::unique_ptr<PcmSource> inner, std::shared_ptr<BalanceCell> balance)
        : ForwardingStage(std::move(inner)), balance_(std::move(balance)) {}

    std::size_t read(std::span<float> out) override {
        const std::size_t got = inner_->read(out);
        const std::size_t ch = channels();
        if (ch < 2 || got == 0) return got;
        const float b = std::clamp(balance_ ? balance_->load(std::memory_order_relaxed) : 0.0f, -1.0f, 1.0f);
        float from_left = left_, from_right = right_;
        if (b != last_balance_) {
            const float theta = (b + 1.0f) * 0.78539816f;  // pi/4
            left_ = std::cos(theta);
            right_ = std::sin(theta);
            // The first block starts at the balance; a later change glides across the block
            // (a slider moved made the sides jump, heard as a click).
            if (last_balance_ > 1.0f) {
                from_left = left_;
                from_right = right_;
            }
            last_balance_ = b;
        }
        const auto frames = out.first(got - got % ch);
        glide_gain(frames, ch, 0, from_left, left_);
        glide_gain(frames, ch, 1, from_right, right_);
        return got;
    }

private:
    std::shared_ptr<BalanceCell> balance_;
    float last_balance_ = 2.0f;  // forces the first computation
    float left_ = 0, right_ = 0;
};

class TapStage final : public ForwardingStage {
public:
    TapStage(std::unique_ptr<PcmSource> inner, std::shared_ptr<SampleTap> tap)
        : ForwardingStage(std::move(inner)), tap_(std::move(tap)),
          rate_(static_cast<std::uint32_t>(source_rate(*inner_))) {}

    std::size_t read(std::span<float> out) override {
        const std::size_t got = inner_->read(out);
        if (!tap_ || got == 0) return got;
        const std::size_t ch = std::max<std::size_t>(channels(), 1);
        std::unique_lock lock(tap_->mutex, std::try_to_lock);
        if (!lock.owns_lock()) {
            // The visualizer is copying: the tap misses this block. The frame it ends in is
            // left out too, so the next frame still starts at channel 0.
            phase_ = (phase_ + got) % ch;
            sum_ = 0;
            partial_lost_ = phase_ != 0;
            return got;
        }
        auto& t = *tap_;
        // The rate of what is written now: a next track of another rate is built (and
        // queued) while this one still plays, often from its first second on.
        t.sample_rate = rate_;
        // One mono sample per frame, the mean of all its channels: the tap's rate is the
        // track's frame rate whatever the layout, so a surround file's spectrum stands at
        // its true frequencies. A frame may straddle two reads.
        const float scale = 1.0f / static_cast<float>(ch);
        for (std::size_t i = 0; i < got; ++i) {
            sum_ += out[i] * scale;
            if (++phase_ < ch) continue;
            if (!partial_lost_) {
                t.ring[t.write_pos] = sum_;
                t.write_pos = (t.write_pos + 1) % SampleTap::kSize;
                ++t.written;
            }
            sum_ = 0;
            phase_ = 0;
            partial_lost_ = false;
        }
        return got;
    }

    // A seek lands on a frame's start.
    void seek(double seconds) override {
        inner_->seek(seconds);
        sum_ = 0;
        phase_ = 0;
        partial_lost_ = false;
    }

private:
    std::shared_ptr<SampleTap> tap_;
    std::uint32_t rate_;
    float sum_ = 0;          // of the frame begun so far
    std::size_t phase_ = 0;  // its samples read so far
    bool partial_lost_ = false;
};

void discard(PcmSource& s, double seconds) {
    const std::size_t ch = s.channels();
    std::uint64_t left = clamped_count(seconds * static_cast<double>(s.sample_rate())) * ch;
    std::vector<float> scratch(4096 * ch);
    while (left > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, scratch.size()));
        want = std::max(ch, want - want % ch);
        const std::size_t got = s.read(std::span<float>(scratch.data(), want));
        if (got == 0) break;
        left -= std::min<std::uint64_t>(left, got);
    }
}

}  // namespace

std::unique_ptr<PcmSource> decoder_stage(AudioSource source) {
    return std::make_unique<DecoderStage>(std::move(source));
}

std::unique_ptr<PcmSource> equaliser_stage(std::unique_ptr<PcmSource> source, std::shared_ptr<EqState> eq) {
    return std::make_unique<EqBlockStage>(std::move(source), std::move(eq));
}

std::unique_ptr<PcmSource> wrap_track_source(std::unique_ptr<PcmSource> source, double skip,
                                             const StageShared& shared) {
    if (skip > 0) {
        discard(*source, skip);
        source = std::make_unique<SkippedStage>(std::move(source), skip);
    }
    source = std::make_unique<EqBlockStage>(std::move(source), shared.eq);
    source = std::make_unique<BalanceStage>(std::move(source), shared.balance);
    return std::make_unique<TapStage>(std::move(source), shared.tap);
}

std::shared_ptr<Sink> build_track_source(std::string_view path, AudioOutput& output, const StageShared& shared,
                                         float gain, std::optional<double> start_offset,
                                         double* decoded_length, bool paused, CutShortCheck cut_short) {
    auto opened = open_audio_source(path);
    if (!opened) throw Error(opened.error());
    auto source = decoder_stage(std::move(opened).value());
    if (decoded_length) *decoded_length = decoded_seconds(*source);
    if (shared.eq) shared.eq->retune(source_rate(*source));
    auto sink = output.new_sink();
    sink->set_volume(gain);
    if (paused) sink->pause();
    double start = 0, skip = 0;
    if (start_offset) {
        start = std::isfinite(*start_offset) && *start_offset > 0 ? *start_offset : 0.0;
        try {
            source->seek(start);
        } catch (const std::exception&) {
            skip = start;  // the samples before the offset are decoded and dropped instead
        }
    }
    sink->append(wrap_track_source(std::move(source), skip, shared), std::nullopt, std::move(cut_short), start);
    return sink;
}

}  // namespace mavelin::audio
