#include <chromaprint.h>
#include <openssl/evp.h>

#include <cmath>
#include <exception>
#include <memory>

#include <fmt/format.h>

#include "audio/audio_source.hpp"
#include "core/log.hpp"
#include "stats/fingerprint.hpp"

namespace mavelin::stats {

namespace {

constexpr std::uint64_t kSeconds = 120;

struct ChromaprintDeleter {
    void operator()(ChromaprintContext* c) const noexcept { chromaprint_free(c); }
};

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
    std::unique_ptr<ChromaprintContext, ChromaprintDeleter> ctx(chromaprint_new(CHROMAPRINT_ALGORITHM_DEFAULT));
    if (!ctx) return fail("chromaprint: could not create the fingerprinter");
    if (rate > 0x7fffffff || channels > 0x7fffffff ||
        !chromaprint_start(ctx.get(), static_cast<int>(rate), static_cast<int>(channels)))
        return fail(fmt::format("chromaprint: cannot start at {} Hz with {} channels", rate, channels));
    // One feed call takes an int count; feed in slices that fit.
    const std::size_t slice = std::size_t{1} << 30;
    for (std::size_t off = 0; off < samples.size(); off += slice) {
        auto n = std::min(slice, samples.size() - off);
        if (!chromaprint_feed(ctx.get(), samples.data() + off, static_cast<int>(n)))
            return fail("chromaprint: feeding the samples failed");
    }
    if (!chromaprint_finish(ctx.get())) return fail("chromaprint: finishing the fingerprint failed");
    std::uint32_t* raw = nullptr;
    int size = 0;
    if (!chromaprint_get_raw_fingerprint(ctx.get(), &raw, &size) || size <= 0) {
        if (raw) chromaprint_dealloc(raw);
        return fail("chromaprint: empty fingerprint (file too short?)");
    }
    AudioFingerprint fp;
    fp.raw.assign(raw, raw + size);
    chromaprint_dealloc(raw);
    fp.duration = duration;
    fp.fp_id = fingerprint_id(fp.raw);
    return fp;
}

}  // namespace

std::string fingerprint_id(const std::vector<std::uint32_t>& raw) {
    std::vector<unsigned char> bytes;
    bytes.reserve(raw.size() * 4);
    for (auto v : raw)
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<unsigned char>(v >> (8 * i)));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr))
        throw mavelin::Error("SHA-256 failed");
    std::string hex;
    hex.reserve(len * 2);
    for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

Result<AudioFingerprint> compute_audio_fingerprint(const std::string& path) {
    // A failure inside the decoder or the fingerprinter stays with this track: it is
    // reported as a contained panic and becomes the error, never a crash of the caller.
    try {
        return fingerprint_file(path);
    } catch (const std::exception& e) {
        log::error("[Mavelin v9] contained panic: {}", e.what());
        return fail(fmt::format("panic: {}", e.what()));
    } catch (...) {
        log::error_line("[Mavelin v9] contained panic: <non-string panic payload>");
        return fail("panic: <non-string panic payload>");
    }
}

}  // namespace mavelin::stats
