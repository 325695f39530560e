// Decoding a file for its audio fingerprint: the statistics store asks for fingerprints
// through the fingerprinter registered here.
#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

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
// and resamples by itself, at a cost of more than the decoding; the downmix and a resampler
// meant for analysis do it here in a fraction of that, on the decoded floats.
constexpr std::uint32_t kPrintRate = 11025;
constexpr std::size_t kBlockFrames = 4096;

// Downmixes, resamples and feeds 16-bit samples to the fingerprinter, block by block.
class PrintFeed {
public:
    PrintFeed(std::uint64_t rate, std::uint64_t channels)
        : channels_(channels), resampler_(static_cast<double>(rate), kPrintRate, 1, soxr::Quality::low) {
        printer_.start(kPrintRate, 1);
    }

    // `frames` whole frames of interleaved samples.
    void add(const float* interleaved, std::size_t frames) {
        mono_.resize(frames);
        const float scale = 1.0f / static_cast<float>(channels_);
        for (std::size_t i = 0; i < frames; ++i) {
            float sum = 0;
            for (std::uint64_t c = 0; c < channels_; ++c) sum += interleaved[i * channels_ + c];
            mono_[i] = sum * scale;
        }
        const float* in = mono_.data();
        std::size_t left = frames;
        while (left > 0) {
            auto [taken, written] = resampler_.process(in, left, out_.data(), out_.size());
            in += taken;
            left -= taken;
            feed(written);
            if (taken == 0 && written == 0) break;
        }
    }

    std::vector<std::uint32_t> finish() {
        for (;;) {
            auto written = resampler_.process(nullptr, 0, out_.data(), out_.size()).second;
            if (written == 0) break;
            feed(written);
        }
        printer_.finish();
        return printer_.raw();
    }

private:
    void feed(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) pcm_[i] = fingerprint_sample(out_[i]);
        printer_.feed(std::span(pcm_).first(n));
    }

    std::uint64_t channels_;
    soxr::Resampler resampler_;
    chromaprint::Fingerprinter printer_;
    std::vector<float> mono_;
    std::array<float, kBlockFrames> out_{};
    std::array<std::int16_t, kBlockFrames> pcm_{};
};

Result<AudioFingerprint> fingerprint_file(const std::string& path) {
    auto opened = open_audio_source(path);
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
        std::vector<float> block(kBlockFrames * channels);
        const std::uint64_t max_frames = rate * kSeconds;
        while (frames < max_frames) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlockFrames, max_frames - frames));
            const std::size_t got = source.read(std::span(block).first(want * channels)) / channels;
            if (got == 0) break;
            feed.add(block.data(), got);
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
