// Decoding a file for its audio fingerprint: the statistics store asks for fingerprints
// through the fingerprinter registered here.
#include <algorithm>
#include <cmath>

#include "audio/audio_source.hpp"
#include "core/panic_hook.hpp"
#include "lib/chromaprint/fingerprinter.hpp"
#include "stats/fingerprint.hpp"

namespace mavelin::audio {

using stats::AudioFingerprint;

namespace {

constexpr std::uint64_t kSeconds = 120;

Result<AudioFingerprint> fingerprint_file(const std::string& path) {
    auto source = open_audio_source(path);
    if (!source.ok()) return fail(source.error());
    const bool quillet = source.value().kind() == AudioSource::Kind::quillet;
    std::uint64_t rate = source.value().sample_rate();
    std::uint64_t channels = source.value().channels();
    if (quillet) {
        if (rate == 0) rate = 1;
        if (channels == 0) channels = 1;
    }
    auto samples = collect_fingerprint_samples(std::move(source).value(), channels * rate * kSeconds);
    if (samples.empty()) return fail("decode: no samples");

    double secs = std::round(static_cast<double>(samples.size()) / static_cast<double>(channels) /
                             static_cast<double>(rate));
    auto duration = static_cast<std::uint32_t>(std::clamp(secs, 0.0, 4294967295.0));

    // The default algorithm (TEST2) resamples to 11025 Hz and downmixes by itself.
    AudioFingerprint fp;
    try {
        chromaprint::Fingerprinter printer;
        printer.start(rate, channels);
        printer.feed(samples);
        printer.finish();
        fp.raw = printer.raw();
    } catch (const chromaprint::Error& e) {
        return fail(std::string("chromaprint: ") + e.what());
    }
    if (fp.raw.empty()) return fail("chromaprint: empty fingerprint (file too short?)");
    fp.duration = duration;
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
