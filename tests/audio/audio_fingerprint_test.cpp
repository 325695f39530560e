// The fingerprint of a file, computed from audio brought to 11025 Hz mono before the
// fingerprinter sees it, against the way it was computed before: the decoded samples at
// their own rate and channel count, left to the fingerprinter's own downmix and resampler.
// The two resamplers differ, so bits may flip; a match allows about as many as separate
// tools' fingerprints of one file differ by (under 1 %).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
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

// The mono samples of a tune (see write_tune_wav) as decoded.
std::vector<float> tune_samples(const TempDir& dir, double seconds, unsigned seed, int rate) {
    const auto path = dir / ("tune-" + std::to_string(seed) + "-" + std::to_string(rate) + ".wav");
    mavelin::test::write_tune_wav(path, seconds, seed, rate);
    auto source = open_audio_source(path.string());
    EXPECT_TRUE(source.ok()) << source.error();
    return collect_source_samples(std::move(source).value(), static_cast<std::size_t>(seconds * rate));
}

// Every fingerprint already stored keeps matching only while the same audio gives the same
// values: these were computed before the fingerprint's decoding and feeding were made
// faster, and each way of reaching the fingerprinter (rates to bring down or up or none,
// one channel or several to mix, 16-bit or float samples, samples beyond full scale) must
// still give them bit for bit. The files are written here, not by an encoder, so that the
// values stand on any machine.
TEST(AudioFingerprint, FingerprintsOfKnownAudioStayAsTheyWere) {
    TempDir dir;
    struct Fixture {
        std::string name;
        int rate;
        int channels;
        bool float32;
        double gain;  // above 1 the mix goes beyond full scale
        bool gaps;    // a sample that is not a number now and then (float files only)
        std::string fp_id;
        std::uint32_t duration;
    };
    const std::vector<Fixture> fixtures{
        {"stereo-44k.wav", 44100, 2, false, 1.0, false,
         "20f47f08b3aec988647c8c1d9d9429236bf7c26522f8f04027dcda10ce420f9d", 40},
        {"stereo-48k-loud.wav", 48000, 2, true, 2.4, false,
         "3bc949993ff4a5a16f40cbfe0fac7d3b9aef6f3d8813e60a96d7970011489ae2", 40},
        {"mono-22k.wav", 22050, 1, false, 1.0, false,
         "a0c0db41f1c512a8c702f6634aaa48abce0f9ed8b51a04139672c512d6e3c744", 40},
        {"mono-11k.wav", 11025, 1, false, 1.0, false,
         "9457ca4d53805f3f7f206a97ca3bb8ae8a8b8cb3e38aa31d4a661a5ae1bf7520", 40},
        {"mono-8k-gaps.wav", 8000, 1, true, 1.0, true,
         "4ffb872faafcd0875cb633702d34849cfb6c8fd535f4d20b4c200534b47b4805", 40},
        {"six-96k.wav", 96000, 6, false, 1.0, false,
         "0c832df13d993260435f77f6f1d9bb47e1682cdd7789f612abc6af00aa85de57", 40},
    };
    for (const auto& f : fixtures) {
        SCOPED_TRACE(f.name);
        // A tune of its own in each channel, so that the mix is none of them.
        const auto channels = static_cast<std::size_t>(f.channels);
        std::vector<std::vector<float>> tunes;
        for (std::size_t c = 0; c < channels; ++c)
            tunes.push_back(tune_samples(dir, 40, static_cast<unsigned>(f.rate + c), f.rate));
        std::vector<float> interleaved(tunes[0].size() * channels);
        for (std::size_t i = 0; i < tunes[0].size(); ++i)
            for (std::size_t c = 0; c < channels; ++c)
                interleaved[i * channels + c] = static_cast<float>(f.gain) * tunes[c][i];
        if (f.gaps)
            for (std::size_t i = 4000; i < interleaved.size(); i += 40000)
                interleaved[i] = std::numeric_limits<float>::quiet_NaN();
        const auto path = (dir / f.name).string();
        mavelin::test::write_wav_samples(path, interleaved, f.rate, f.channels, f.float32);
        auto fp = stats::compute_audio_fingerprint(path);
        ASSERT_TRUE(fp.ok()) << fp.error();
        EXPECT_EQ(fp.value().fp_id, f.fp_id);
        EXPECT_EQ(fp.value().duration, f.duration);
    }
}

}  // namespace
}  // namespace mavelin::audio
