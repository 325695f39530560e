// Decoding a file for its audio fingerprint: the statistics store asks for fingerprints
// through the fingerprinter registered here.
#include <algorithm>
#include <array>
#include <cmath>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "audio/audio_source.hpp"
#include "core/panic_hook.hpp"
#include "lib/chromaprint/fingerprinter.hpp"
#include "lib/soxr/resampler.hpp"
#include "stats/fingerprint.hpp"

namespace mavelin::audio {

using stats::AudioFingerprint;

namespace {

constexpr std::uint64_t kSeconds = 120;
// What the default algorithm (TEST2) works at. Handed audio in any other form it downmixes
// and resamples by itself, at a cost of more than the decoding. Here the built-in decoder
// mixes to mono within the conversion it does anyway, and a resampler meant for analysis
// brings the rate down in a fraction of what the fingerprinter's own would take.
constexpr std::uint32_t kPrintRate = 11025;
constexpr std::size_t kBlockFrames = 4096;
// Samples handed to the fingerprinter per call.
constexpr std::size_t kFeedSamples = 16384;

// fingerprint_sample over a run, giving the same values. The compiler keeps the one-by-one
// form's branches (a comparison with a NaN may not be reordered), and so it took about
// 2.5 % of a track's processor time; four at a time it takes a tenth of that.
void to_fingerprint_samples(const float* src, std::int16_t* dst, std::size_t n) noexcept {
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128 lo = _mm_set1_ps(-1.0f);
    const __m128 hi = _mm_set1_ps(1.0f);
    const __m128 full = _mm_set1_ps(32767.0f);
    auto four = [&](std::size_t at) {
        const __m128 v = _mm_loadu_ps(src + at);
        // NaN gives 0; max and min take their second operand when the first is NaN, and
        // the mask clears those lanes afterwards.
        const __m128 clamped = _mm_and_ps(_mm_min_ps(_mm_max_ps(v, lo), hi), _mm_cmpord_ps(v, v));
        return _mm_cvttps_epi32(_mm_mul_ps(clamped, full));
    };
    for (; i + 8 <= n; i += 8) {
        // Every value is within ±32767 here, so the saturating pack only narrows.
        const __m128i packed = _mm_packs_epi32(four(i), four(i + 4));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), packed);
    }
#endif
    for (; i < n; ++i) dst[i] = fingerprint_sample(src[i]);
}

// Downmixes (where the decoder did not), resamples (where the rate differs) and feeds
// 16-bit samples to the fingerprinter in large blocks.
class PrintFeed {
public:
    PrintFeed(std::uint64_t rate, std::uint64_t channels) : channels_(channels) {
        if (rate != kPrintRate)
            resampler_ = soxr::Resampler(static_cast<double>(rate), kPrintRate, 1, soxr::Quality::low);
        printer_.start(kPrintRate, 1);
    }

    // Whole frames of interleaved samples.
    void add(std::span<const float> interleaved) {
        std::span<const float> mono = interleaved;
        if (channels_ > 1) {
            const std::size_t frames = interleaved.size() / channels_;
            mono_.resize(frames);
            const float scale = 1.0f / static_cast<float>(channels_);
            for (std::size_t i = 0; i < frames; ++i) {
                float sum = 0;
                for (std::uint64_t c = 0; c < channels_; ++c) sum += interleaved[i * channels_ + c];
                mono_[i] = sum * scale;
            }
            mono = mono_;
        }
        if (!resampler_) {
            feed(mono);
            return;
        }
        while (!mono.empty()) {
            auto [taken, written] = resampler_.process(mono.data(), mono.size(), out_.data(), out_.size());
            mono = mono.subspan(taken);
            feed(std::span(out_).first(written));
            if (taken == 0 && written == 0) break;
        }
    }

    std::vector<std::uint32_t> finish() {
        while (resampler_) {
            auto written = resampler_.process(nullptr, 0, out_.data(), out_.size()).second;
            if (written == 0) break;
            feed(std::span(out_).first(written));
        }
        flush();
        printer_.finish();
        return printer_.raw();
    }

private:
    void feed(std::span<const float> samples) {
        while (!samples.empty()) {
            const std::size_t n = std::min(samples.size(), kFeedSamples - pcm_used_);
            to_fingerprint_samples(samples.data(), pcm_.data() + pcm_used_, n);
            pcm_used_ += n;
            samples = samples.subspan(n);
            if (pcm_used_ == kFeedSamples) flush();
        }
    }
    void flush() {
        printer_.feed(std::span(pcm_).first(pcm_used_));
        pcm_used_ = 0;
    }

    std::uint64_t channels_;
    soxr::Resampler resampler_;
    chromaprint::Fingerprinter printer_;
    std::vector<float> mono_;
    std::array<std::int16_t, kFeedSamples> pcm_{};
    std::size_t pcm_used_ = 0;
    std::array<float, kBlockFrames> out_{};
};

Result<AudioFingerprint> fingerprint_file(const std::string& path) {
    auto opened = open_audio_source(path, Downmix::mono);
    if (!opened.ok()) return fail(opened.error());
    AudioSource source = std::move(opened).value();
    const bool quillet = source.kind() == AudioSource::Kind::quillet;
    std::uint64_t rate = source.sample_rate();
    std::uint64_t channels = source.channels();
    if (quillet) {
        if (rate == 0) rate = 1;
        if (channels == 0) channels = 1;
    }

    AudioFingerprint fp;
    std::uint64_t frames = 0;
    try {
        PrintFeed feed(rate, channels);
        const std::uint64_t max_frames = rate * kSeconds;
        // The decoder is not asked for a block past the fingerprint's length.
        while (frames < max_frames) {
            auto block = source.take_block();
            const std::uint64_t got = std::min<std::uint64_t>(block.size() / channels, max_frames - frames);
            if (got == 0) {
                // A print of the seconds before a read failed would name another recording,
                // or miss this one once it has moved.
                if (auto failed = source.failed_read_error()) return fail(std::move(*failed));
                break;
            }
            feed.add(block.first(static_cast<std::size_t>(got * channels)));
            frames += got;
        }
        if (frames == 0) return fail("decode: no samples");
        fp.raw = feed.finish();
    } catch (const chromaprint::Error& e) {
        return fail(std::string("chromaprint: ") + e.what());
    } catch (const soxr::Error& e) {
        return fail(std::string("resampler: ") + e.what());
    }
    if (fp.raw.empty()) return fail("chromaprint: empty fingerprint (file too short?)");
    const double secs = std::round(static_cast<double>(frames) / static_cast<double>(rate));
    fp.duration = static_cast<std::uint32_t>(std::clamp(secs, 0.0, 4294967295.0));
    fp.fp_id = stats::fingerprint_id(fp.raw);
    return fp;
}

Result<AudioFingerprint> contained_fingerprint(const std::string& path) {
    // A failure inside the decoder or the fingerprinter stays with this track: it is
    // reported as a contained panic and becomes the error, never a crash of the caller.
    return contain_panics([&] { return fingerprint_file(path); }, PanicAnswer::EveryExceptionPanics);
}

[[maybe_unused]] const bool registered = stats::set_audio_fingerprinter(&contained_fingerprint);

}  // namespace

}  // namespace mavelin::audio
