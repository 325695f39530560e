// The fingerprint of a file, computed from audio brought to 11025 Hz mono before the
// fingerprinter sees it, against the way it was computed before: the decoded samples at
// their own rate and channel count, left to the fingerprinter's own downmix and resampler.
// The two resamplers differ, so bits may flip; a match allows about as many as separate
// tools' fingerprints of one file differ by (under 1 %).
#include <gtest/gtest.h>

#include <bit>
#include <string>

#include "audio/audio_source.hpp"
#include "lib/chromaprint/fingerprinter.hpp"
#include "stats/fingerprint.hpp"
#include "support/audio_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace mavelin::audio {
namespace {

using mavelin::test::TempDir;

std::vector<std::uint32_t> native_rate_fingerprint(const std::string& path) {
    auto source = open_audio_source(path);
    EXPECT_TRUE(source.ok()) << source.error();
    const auto rate = source.value().sample_rate();
    const auto channels = source.value().channels();
    auto samples = collect_fingerprint_samples(std::move(source).value(), std::size_t{channels} * rate * 120);
    chromaprint::Fingerprinter printer;
    printer.start(rate, channels);
    printer.feed(samples);
    printer.finish();
    return printer.raw();
}

TEST(AudioFingerprint, ElevenKilohertzMonoInputMatchesTheFingerprintOfTheFileAsDecoded) {
    TempDir dir;
    struct Fixture {
        std::string name;
        std::string ffmpeg_input;  // what ffmpeg makes the file of
        std::string output_options;
        std::uint32_t seconds;
    };
    const std::string chord = "-f lavfi -i \"sine=f=440:d=30\" -f lavfi -i \"sine=f=660:d=30\" "
                              "-filter_complex amix=inputs=2,volume=0.8";
    mavelin::test::write_tune_wav(dir / "tune.wav", 40, 7, 44100);
    const std::string tune = "-i '" + (dir / "tune.wav").string() + "'";
    const std::vector<Fixture> fixtures{
        {"chord.flac", chord, "-ar 44100 -ac 2", 30},
        {"tune.mp3", tune, "-ar 48000 -ac 2 -b:a 192k", 40},
        {"tune-22k.wav", tune, "-ar 22050 -ac 1", 40},
        {"tune-6ch.flac", tune, "-ar 96000 -ac 6", 40},
        {"tune-8k.wav", tune, "-ar 8000 -ac 1", 40},
    };
    for (const auto& f : fixtures) {
        SCOPED_TRACE(f.name);
        const std::string path = (dir / f.name).string();
        ASSERT_EQ(mavelin::test::run_shell("ffmpeg -loglevel error " + f.ffmpeg_input + " " + f.output_options + " '" +
                                           path + "'"),
                  0);
        auto before = native_rate_fingerprint(path);
        auto now = stats::compute_audio_fingerprint(path);
        ASSERT_TRUE(now.ok()) << now.error();
        ASSERT_FALSE(before.empty());
        // The resampler's delay may cost the last frame.
        const auto& raw = now.value().raw;
        ASSERT_LE(std::max(raw.size(), before.size()) - std::min(raw.size(), before.size()), 1u);
        std::size_t differing = 0;
        const std::size_t n = std::min(raw.size(), before.size());
        for (std::size_t i = 0; i < n; ++i) differing += std::popcount(raw[i] ^ before[i]);
        EXPECT_LT(static_cast<double>(differing) / (32.0 * static_cast<double>(n)), 0.01)
            << differing << " bits differ";
        RecordProperty(f.name + " differing bits of " + std::to_string(32 * n), static_cast<int>(differing));
        EXPECT_EQ(now.value().duration, f.seconds);
        EXPECT_EQ(now.value().fp_id, stats::fingerprint_id(raw));
    }
}

}  // namespace
}  // namespace mavelin::audio
