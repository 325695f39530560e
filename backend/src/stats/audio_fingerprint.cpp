#include <algorithm>
#include <cmath>

#include "audio/audio_source.hpp"
#include "core/hex.hpp"
#include "core/panic_hook.hpp"
#include "lib/chromaprint/fingerprinter.hpp"
#include "lib/openssl/digest.hpp"
#include "stats/fingerprint.hpp"

namespace mavelin::stats {

namespace {

constexpr std::uint64_t kSeconds = 120;

Result<AudioFingerprint> fingerprint_file(const std::string& path) {
    auto source = audio::open_audio_source(path);
    if (!source.ok()) return fail(source.error());
    const bool quillet = source.value().kind() == audio::AudioSource::Kind::quillet;
    std::uint64_t rate = source.value().sample_rate();
    std::uint64_t channels = source.value().channels();
    if (quillet) {
        if (rate == 0) rate = 1;
        if (channels == 0) channels = 1;
    }
    auto samples = audio::collect_fingerprint_samples(std::move(source).value(), channels * rate * kSeconds);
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
    fp.fp_id = fingerprint_id(fp.raw);
    return fp;
}

}  // namespace

std::vector<std::uint8_t> raw_fingerprint_bytes(const std::vector<std::uint32_t>& raw) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(raw.size() * 4);
    for (auto v : raw)
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return bytes;
}

std::vector<std::uint32_t> raw_fingerprint_values(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::uint32_t> raw(bytes.size() / 4);
    for (std::size_t k = 0; k < raw.size(); ++k)
        for (int i = 0; i < 4; ++i) raw[k] |= static_cast<std::uint32_t>(bytes[4 * k + i]) << (8 * i);
    return raw;
}

std::string fingerprint_id(const std::vector<std::uint32_t>& raw) { return to_hex(openssl::sha256(raw_fingerprint_bytes(raw))); }

bool fingerprint_identifies_recording(const std::vector<std::uint32_t>& raw) {
    // Music changes its chroma every few frames: eight distinct values (all of them in a very
    // short file) are far below what any real recording shows and far above a steady signal.
    constexpr std::size_t kDistinct = 8;
    std::vector<std::uint32_t> sorted(raw);
    std::sort(sorted.begin(), sorted.end());
    const auto distinct = static_cast<std::size_t>(std::unique(sorted.begin(), sorted.end()) - sorted.begin());
    return distinct >= std::min(kDistinct, raw.size()) && !raw.empty();
}

Result<AudioFingerprint> compute_audio_fingerprint(const std::string& path) {
    // A failure inside the decoder or the fingerprinter stays with this track: it is
    // reported as a contained panic and becomes the error, never a crash of the caller.
    return contain_panics([&] { return fingerprint_file(path); }, PanicAnswer::EveryExceptionPanics);
}

}  // namespace mavelin::stats
