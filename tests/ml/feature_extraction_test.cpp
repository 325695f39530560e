/*
 * Checks the audio analysis against results worked out by hand from synthetic signals. Samples
 * enter by two routes: extract_features decodes, downmixes and resamples a file, while
 * analyse_signal takes a mono signal already at 22050 Hz, and one test demands identical values
 * from both. Helpers such as loudness_range, classify_mood and detect_key are called directly, and
 * what store_track_features writes is read back through SQL. The tempo tests space their clicks by
 * whole multiples of kHop, so the beat period is an exact lag in hops. The tests share no state;
 * those that need files create their own TempDir.
 */
#include "ml/feature_extraction.hpp"

#include <cmath>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "stats/stats_fixture.hpp"
#include "support/audio_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace mavelin::ml {
namespace {

using mavelin::test::TempDir;

// The phase is computed afresh from the index, so no rounding error builds up over a long signal.
// The default rate matches what analyse_signal expects.
std::vector<float> sine(std::size_t n, double hz, double amplitude, double rate = 22050) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i)
        x[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate));
    return x;
}

// The strict comparison lets the first of several equal maxima win. An empty span gives 0, the
// same as a maximum at index 0.
std::size_t argmax(std::span<const float> v) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < v.size(); ++i)
        if (v[i] > v[best]) best = i;
    return best;
}

// rms and zcr of a 22050 Hz signal, as the analysis defines them.
std::pair<double, double> rms_zcr(std::span<const float> x) {
    // Summing in double keeps the small squares of tens of thousands of samples from being lost to
    // float rounding.
    double e = 0;
    std::size_t z = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        e += static_cast<double>(x[i]) * x[i];
        // Zero counts as non-negative, so a step from 0.2 to 0 is no crossing but one from -0.2 to
        // 0 is. The test on i guards x[i - 1] at the first sample.
        if (i && ((x[i - 1] < 0) != (x[i] < 0))) ++z;
    }
    // The crossing count becomes a rate per second: a 440 Hz sine changes sign twice a cycle,
    // hence about 880. The span must not be empty, as both values divide by its size.
    return {std::sqrt(e / x.size()), static_cast<double>(z) / x.size() * 22050};
}

// Sends a known tone through the whole file route, then compares level and crossings with values
// computed independently from the samples the file should carry.
TEST(FeatureExtraction, SineAt440PutsItsChromaIntoAAndMeasuresLevelAndCrossings) {
    TempDir dir;
    // 44.1 kHz stereo: the analysis downmixes and keeps every other sample.
    const std::size_t frames = 44100 * 3;
    std::vector<float> stereo(frames * 2);
    std::vector<float> expected;  // the analysed signal as the file will carry it
    for (std::size_t i = 0; i < frames; ++i) {
        const float s = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440.0 * i / 44100.0));
        // Both channels are identical, so the downmix returns s itself and expected needs no
        // mixing step.
        stereo[2 * i] = stereo[2 * i + 1] = s;
        // Going from 44100 to 22050 Hz keeps the even frames. The rounding follows the trip
        // through 16-bit samples, scaled by 32767 on writing and by 32768 on reading, so 1.0 would
        // come back as about 0.99997.
        if (i % 2 == 0) expected.push_back(static_cast<float>(std::lround(s * 32767.0f)) / 32768.0f);
    }
    const auto wav = dir / "a440.wav";
    mavelin::test::write_wav_samples(wav, stereo, 44100, 2);
    const TrackFeatures f = extract_features(wav.string());

    // Chroma bins count semitones up from C at 0, which puts A at 9.
    EXPECT_EQ(argmax(f.chroma), 9u);
    EXPECT_GT(f.chroma[9], 0.5f);
    EXPECT_GT(f.chroma[8] + f.chroma[10], 0.0f) << "some leakage into the neighbours";
    float sum = 0;
    for (float c : f.chroma) sum += c;
    // The twelve bins are normalised to sum to 1, so the 0.5 bound above means that A holds more
    // than half of the total.
    EXPECT_NEAR(sum, 1.0f, 1e-5);
    const auto [rms, zcr] = rms_zcr(expected);
    EXPECT_NEAR(f.rms, rms, 1e-4);
    EXPECT_NEAR(f.zcr, zcr, 1e-3);
    EXPECT_NEAR(f.zcr, 880.0, 3.0);
    EXPECT_FLOAT_EQ(f.duration_analyzed, 3.0f);
    EXPECT_NEAR(f.centroid, 440.0, 60.0);
    // The key's index and mode must be set together or both be absent. The confidence is required
    // separately, whichever of the two holds.
    EXPECT_EQ(f.key_index.has_value(), f.key_mode.has_value());
    ASSERT_TRUE(f.key_confidence.has_value());
    EXPECT_GE(*f.key_confidence, 0.0f);
    EXPECT_LE(*f.key_confidence, 1.0f);
    EXPECT_LT(f.flatness, 0.3f);
    EXPECT_FLOAT_EQ(f.harmonic_ratio.value_or(-1), 1.0f);

    // The same tone through a compressed format decodes to the same pitch class.
    const auto flac = dir / "a440.flac";
    // At 48000 Hz the step between output samples is about 2.177 input samples, so this file
    // exercises fractional interpolation where the WAV merely dropped every other sample.
    ASSERT_TRUE(mavelin::test::make_with_ffmpeg(flac, {.seconds = 3, .frequency = 440, .sample_rate = 48000}));
    EXPECT_EQ(argmax(extract_features(flac.string()).chroma), 9u);
}

TEST(FeatureExtraction, ClicksEveryTwelveHopsGiveTheirTempoAndBeatGrid) {
    const std::size_t n = 22050 * 30;
    // The faint tone keeps the stretches between clicks from being digital silence, which has a
    // test of its own.
    std::vector<float> x = sine(n, 330.0, 0.01);
    const std::size_t period = 12 * kHop;
    // Each click is a burst of 8 samples, and the bound p + 8 < n keeps the last burst inside the
    // vector.
    for (std::size_t p = 512; p + 8 < n; p += period)
        for (std::size_t i = 0; i < 8; ++i) x[p + i] += 0.8f;
    const TrackFeatures f = analyse_signal(x);

    // A lag of 12 hops gives 1291.9921875 / 12, about 107.67 BPM, or one beat every 0.557 s.
    // Thirty seconds hold about 53 such beats, which leaves slack over the 40 required below.
    const float bpm = 1291.9921875f / 12;
    EXPECT_FLOAT_EQ(f.bpm, bpm);
    ASSERT_TRUE(f.beat_grid.has_value());
    const auto& grid = *f.beat_grid;
    ASSERT_GT(grid.size(), 40u);
    EXPECT_GE(grid.front(), 0.0f);
    EXPECT_LE(grid.back(), f.duration_analyzed);
    // The grid has to reach back to the start of the signal: a first beat later than one period
    // would mean that an earlier one was left out.
    EXPECT_LT(grid.front(), 60.0f / bpm);
    for (std::size_t i = 1; i < grid.size(); ++i) EXPECT_NEAR(grid[i] - grid[i - 1], 60.0 / bpm, 1e-3) << i;
    ASSERT_TRUE(f.onset_density.has_value());
    // One onset per click is about 1.79 a second; the tolerance allows for a few missed or extra
    // onsets.
    EXPECT_NEAR(*f.onset_density, bpm / 60.0, 0.5);
}

TEST(FeatureExtraction, BpmIsZeroOrOneOfTheSeventeenLagValues) {
    // Clicks at a lag of the tempo search land on 1291.9921875 / lag, clamped (lags whose
    // multiples stay beyond 22, so no longer lag competes with them).
    for (std::size_t lag : {12u, 15u, 17u, 22u}) {
        std::vector<float> x = sine(22050 * 20, 330.0, 0.01);
        for (std::size_t p = 512; p + 8 < x.size(); p += lag * kHop)
            for (std::size_t i = 0; i < 8; ++i) x[p + i] += 0.8f;
        // The clamp matters for lag 22, where 1291.9921875 / 22 is about 58.7 and is reported as
        // 60. Lags 12, 15 and 17 give about 107.7, 86.1 and 76.0 and pass through unchanged.
        const float expected = std::clamp(1291.9921875f / static_cast<float>(lag), 60.0f, 200.0f);
        EXPECT_FLOAT_EQ(analyse_signal(x).bpm, expected) << "lag " << lag;
    }
    EXPECT_FLOAT_EQ(1291.9921875f / 6, 215.33203125f);  // raw value above the clamp
}

// Frames of pure zeros must still take up their place in time. If they were dropped, the beat
// period would shrink or the grid would slide against the clicks.
TEST(FeatureExtraction, DigitalSilenceKeepsTheTempoAndBeatGridOnTime) {
    // A metronome with true zeros between its clicks, and a track whose beats begin after a
    // digital lead-in of 102 hops (half a beat off the 12-hop period if the lead-in were lost).
    constexpr std::size_t lead_in = 102 * kHop;
    const std::size_t period = 12 * kHop;
    struct Case {
        const char* name;
        std::size_t silence;
        double floor;
    };
    // The metronome has a floor of 0.0, so its tone is all zeros and just the clicks sound. The
    // lead-in case has 102 silent hops, or 8.5 beat periods, followed by a faint tone with clicks.
    for (const Case c : {Case{"metronome", 0, 0.0}, Case{"lead-in", lead_in, 0.01}}) {
        const std::size_t n = 22050 * 30;
        std::vector<float> x(n, 0.0f);
        const std::vector<float> tone = sine(n - c.silence, 330.0, c.floor);
        std::copy(tone.begin(), tone.end(), x.begin() + static_cast<std::ptrdiff_t>(c.silence));
        std::vector<double> clicks;
        for (std::size_t p = c.silence + 512; p + 8 < n; p += period) {
            clicks.push_back(static_cast<double>(p) / kAnalysisRate);
            for (std::size_t i = 0; i < 8; ++i) x[p + i] += 0.8f;
        }
        const TrackFeatures f = analyse_signal(x);
        EXPECT_FLOAT_EQ(f.bpm, 1291.9921875f / 12) << c.name;
        ASSERT_TRUE(f.beat_grid.has_value()) << c.name;
        const double hop = static_cast<double>(kHop) / kAnalysisRate;
        for (float t : *f.beat_grid) {
            // Grid beats that fall in the silent lead-in have no click to match, so they are
            // passed over.
            if (t < clicks.front() - hop) continue;
            double nearest = 1e9;
            for (double click : clicks) nearest = std::min(nearest, std::abs(click - t));
            // Clicks lie 12 hops apart, so a grid shifted by half a beat would be 6 hops from the
            // nearest one. A limit of 3 hops accepts frame-level jitter and still catches that
            // shift.
            EXPECT_LT(nearest, 3 * hop) << c.name << " beat at " << t;
        }
    }
}

// Silence is valid input rather than an error. Plain numeric fields come back as 0, while the
// optional ones stay empty to show that nothing could be measured.
TEST(FeatureExtraction, DigitalSilenceHasNoKeyOnsetsOrGridAndIsNeutral) {
    const TrackFeatures f = analyse_signal(std::vector<float>(22050 * 5, 0.0f));
    EXPECT_EQ(f.bpm, 0.0f);
    EXPECT_EQ(f.rms, 0.0f);
    for (float c : f.chroma) EXPECT_EQ(c, 0.0f);
    for (float c : f.mfcc) EXPECT_EQ(c, 0.0f);
    EXPECT_FALSE(f.key_index || f.key_mode || f.key_confidence);
    EXPECT_FALSE(f.onset_density || f.beat_grid || f.harmonic_ratio || f.delta_mfcc_mean || f.delta_mfcc_std);
    EXPECT_EQ(f.flatness, 0.0f);
    EXPECT_EQ(f.centroid, 0.0f);
    EXPECT_EQ(f.rolloff, 0.0f);
    EXPECT_EQ(f.lra, 0.0f);
    EXPECT_EQ(f.mood_label, "neutral");
    // arousal 0, valence 0.4: distance to (0.5, 0.5) is sqrt(0.26).
    EXPECT_NEAR(f.mood_confidence.value(), 1 - std::sqrt(0.26) / 1.414, 1e-5);
}

// 2048 samples are the shortest signal accepted and one less throws. A single frame has no
// successor, so whatever compares frames over time is absent, while harmonic_ratio can still be
// computed.
TEST(FeatureExtraction, OneFrameGivesNoTempoOnsetsGridOrDeltas) {
    const TrackFeatures f = analyse_signal(sine(2048, 440, 0.5));
    EXPECT_EQ(f.bpm, 0.0f);
    EXPECT_FALSE(f.onset_density || f.beat_grid || f.delta_mfcc_mean || f.delta_mfcc_std);
    EXPECT_TRUE(f.harmonic_ratio.has_value());
    EXPECT_THROW(analyse_signal(sine(2047, 440, 0.5)), Error);
}

// The minimum length compares the interleaved sample count with the sample rate, not the playing
// time. At 44100 Hz, 0.9 s of mono is 39690 samples and is refused, while 0.6 s of stereo is 52920
// and passes.
TEST(FeatureExtraction, ShortFilesCountInterleavedSamplesAgainstTheRate) {
    TempDir dir;
    mavelin::test::write_wav(dir / "mono.wav", {.seconds = 0.9, .sample_rate = 44100, .channels = 1});
    mavelin::test::write_wav(dir / "stereo.wav", {.seconds = 0.6, .sample_rate = 44100, .channels = 2});
    try {
        (void)extract_features((dir / "mono.wav").string());
        // FAIL records a failure and returns without throwing an Error, so the catch below cannot
        // swallow it.
        FAIL() << "0.9 s mono passed";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Audio too short");
    }
    const TrackFeatures f = extract_features((dir / "stereo.wav").string());
    EXPECT_NEAR(f.duration_analyzed, 0.6, 1e-4);
}

TEST(FeatureExtraction, ResamplingIsPlainLinearInterpolation) {
    std::vector<float> ramp(1000);
    // The sawtooth drops back to 0 every 97 samples, so picking a wrong neighbour near a drop
    // gives a clearly wrong value.
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i % 97) / 97.0f;

    EXPECT_EQ(resample_to_analysis_rate(ramp, 22050), ramp);

    const auto half = resample_to_analysis_rate(ramp, 44100);
    ASSERT_EQ(half.size(), 500u);
    // A ratio of exactly 2 leaves no fractional part, so each output must equal an input sample
    // bit for bit.
    for (std::size_t i = 0; i < half.size(); ++i) ASSERT_EQ(half[i], ramp[2 * i]) << i;

    const auto odd = resample_to_analysis_rate(ramp, 48000);
    const float ratio = 48000.0f / 22050.0f;
    // The ratio is about 2.177, giving floor(459.4) = 459 outputs. The last one sits near input
    // position 997, so ramp[k + 1] in the loop stays within the 1000 samples.
    ASSERT_EQ(odd.size(), static_cast<std::size_t>(std::floor(1000.0f / ratio)));
    for (std::size_t i = 0; i < odd.size(); ++i) {
        const float p = static_cast<float>(i) * ratio;
        const auto k = static_cast<std::size_t>(p);
        const float t = p - static_cast<float>(k);
        ASSERT_FLOAT_EQ(odd[i], (1 - t) * ramp[k] + t * ramp[k + 1]) << i;
    }

    // Upsampling stops at the first output whose right neighbour is past the end.
    const auto up = resample_to_analysis_rate(std::vector<float>{0.0f, 1.0f}, 11025);
    // The step is 0.5, so outputs fall at positions 0 and 0.5. The next would be at 1, whose right
    // neighbour does not exist, so the result has two samples and not four.
    EXPECT_EQ(up, (std::vector<float>{0.0f, 0.5f}));
}

// The file is read a block at a time; channel groups and interpolation neighbours that
// straddle two reads must come out as from the whole signal at once.
TEST(FeatureExtraction, ReadingInBlocksMatchesTheWholeSignal) {
    TempDir dir;
    struct Case {
        int channels, rate;
    };
    // The cases cover a downmix with an exact ratio of 2, upsampling, a fractional ratio, and a
    // downmix with no resampling.
    for (const Case c : {Case{3, 44100}, Case{1, 8000}, Case{2, 48000}, Case{5, 22050}}) {
        const std::size_t frames = static_cast<std::size_t>(c.rate) * 2;
        std::vector<float> interleaved(frames * static_cast<std::size_t>(c.channels));
        // Each channel has its own frequency, and the second term jumps irregularly from frame to
        // frame, so a channel group or neighbour that slips by one sample alters the result.
        for (std::size_t i = 0; i < frames; ++i)
            for (int ch = 0; ch < c.channels; ++ch)
                interleaved[i * static_cast<std::size_t>(c.channels) + static_cast<std::size_t>(ch)] =
                    static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * (220.0 * (ch + 1)) * static_cast<double>(i) / c.rate) +
                                       0.05 * std::sin(static_cast<double>(i * i % 7919)));
        std::vector<float> mono(frames);
        for (std::size_t i = 0; i < frames; ++i) {
            // The features are compared for exact equality, so the reference mix sums in double
            // and rounds to float once, after the division.
            double sum = 0;
            for (int ch = 0; ch < c.channels; ++ch) sum += interleaved[i * static_cast<std::size_t>(c.channels) + static_cast<std::size_t>(ch)];
            mono[i] = static_cast<float>(sum / c.channels);
        }
        const auto path = dir / ("block" + std::to_string(c.channels) + "_" + std::to_string(c.rate) + ".wav");
        mavelin::test::write_wav_samples(path, interleaved, c.rate, c.channels, true);

        const TrackFeatures whole = analyse_signal(resample_to_analysis_rate(mono, static_cast<std::uint32_t>(c.rate)));
        const TrackFeatures read = extract_features(path.string());
        const std::string label = std::to_string(c.channels) + " ch, " + std::to_string(c.rate) + " Hz";
        EXPECT_EQ(read.duration_analyzed, whole.duration_analyzed) << label;
        EXPECT_EQ(read.rms, whole.rms) << label;
        EXPECT_EQ(read.zcr, whole.zcr) << label;
        EXPECT_EQ(read.centroid, whole.centroid) << label;
        EXPECT_EQ(read.mfcc, whole.mfcc) << label;
        EXPECT_EQ(read.chroma, whole.chroma) << label;
    }
}

// The first three rows differ in mode alone, which shows that minor, major and no mode each lead
// to a different label at the same tempo and level.
TEST(FeatureExtraction, MoodRulesInTheirOrder) {
    struct Case {
        float bpm, rms;
        std::optional<std::string> mode;
        float centroid, harmonic;
        const char* label;
    };
    const Case cases[] = {
        {70, 0.03f, "minor", 800, 0.5f, "melancholic"},
        {70, 0.03f, "major", 800, 0.5f, "calm"},
        {70, 0.03f, std::nullopt, 800, 0.5f, "neutral"},
        {180, 0.3f, "major", 4000, 1.0f, "energetic"},
        {180, 0.3f, "minor", 0, 0.0f, "aggressive"},
        {180, 0.3f, std::nullopt, 0, 0.0f, "tense"},
        {120, 0.15f, "major", 1000, 0.5f, "happy"},
        {0, 0, std::nullopt, 0, 0.5f, "neutral"},
    };
    for (const auto& c : cases) {
        const auto [label, confidence] = classify_mood(c.bpm, c.rms, c.mode, c.centroid, c.harmonic);
        EXPECT_EQ(label, c.label) << c.bpm << " " << c.rms << " " << c.mode.value_or("-");
        EXPECT_GE(confidence, 0.0f);
        EXPECT_LE(confidence, 1.0f);
    }
    // arousal 0.1133 and minor valence 0.24 against the target (0.25, 0.25).
    EXPECT_NEAR(classify_mood(70, 0.03f, "minor", 800, 0.5f).second, 1 - std::hypot(0.25 - 0.1133333, 0.01) / 1.414,
                1e-4);
    // A distance of 0.25 from the target gives 1 - 0.25 / 1.414, about 0.823. Since 1.414 is
    // roughly the diagonal of a unit square, distances inside that square keep the confidence
    // between 0 and 1.
    EXPECT_NEAR(classify_mood(180, 0.3f, "major", 4000, 1.0f).second, 1 - 0.25 / 1.414, 1e-5);
}

TEST(FeatureExtraction, LoudnessRangeNeedsThreeBlockLevels) {
    // Builds one second at 0.1, one at 0.2 and a tail of the given length at 0.4, so the tail
    // length decides whether a third level exists.
    auto blocks = [](std::size_t tail) {
        std::vector<float> x(22050, 0.1f);
        x.insert(x.end(), 22050, 0.2f);
        x.insert(x.end(), tail, 0.4f);
        return x;
    };
    EXPECT_EQ(loudness_range(std::vector<float>(44099, 0.5f)), 0.0f);
    EXPECT_EQ(loudness_range(blocks(0)), 0.0f) << "two levels";
    EXPECT_EQ(loudness_range(blocks(11024)), 0.0f) << "a final block under 11025 samples is ignored";
    // With 11025 samples the tail counts as a block, and the range from 0.1 to 0.4 is 20 *
    // log10(4), about 12.04 dB.
    EXPECT_NEAR(loudness_range(blocks(11025)), 20 * std::log10(4.0), 1e-4);
    std::vector<float> quiet_middle = blocks(22050);
    // Zeroing the middle second leaves levels for just the first and last blocks, which is again
    // fewer than three.
    std::fill(quiet_middle.begin() + 22050, quiet_middle.begin() + 44100, 0.0f);
    EXPECT_EQ(loudness_range(quiet_middle), 0.0f) << "a silent block gives no level";
}

TEST(FeatureExtraction, KeyAndMfccHelpers) {
    // A chroma that is the C major profile itself correlates 1 with C major.
    const std::array<float, 12> c_major{6.35f, 2.23f, 3.48f, 2.33f, 4.38f, 4.09f, 2.52f, 5.19f, 2.39f, 3.66f, 2.29f, 2.88f};
    EXPECT_NEAR(detect_key(c_major, KeyMode::major, 0), 1.0f, 1e-5);
    std::array<float, 12> d_major{};
    // Moves the C major profile up two semitones, so the weight of C lands on bin 2, which is D.
    // The match must then be found with tonic 2.
    for (int i = 0; i < 12; ++i) d_major[static_cast<std::size_t>((i + 2) % 12)] = c_major[static_cast<std::size_t>(i)];
    EXPECT_NEAR(detect_key(d_major, KeyMode::major, 2), 1.0f, 1e-5);
    // Equal bins have no variance, which would make a correlation 0 / 0; the result is defined as
    // 0 instead.
    EXPECT_EQ(detect_key(std::array<float, 12>{}, KeyMode::minor, 3), 0.0f) << "flat chroma";

    std::array<float, kMelBands> flat{};
    flat.fill(2.0f);
    const auto c = compute_mfcc(flat);
    // The band values are transformed as given, with no logarithm taken here. For 26 equal bands
    // the first coefficient is 52 / sqrt(26), about 10.2, and the cosines of the higher ones sum
    // to zero.
    EXPECT_NEAR(c[0], 2.0f * 26 / std::sqrt(26.0f), 1e-4);
    for (std::size_t k = 1; k < kMfccCount; ++k) EXPECT_NEAR(c[k], 0.0f, 1e-4);

    // The cutoff lies between 1e-11 and 2e-10, so a tiny positive magnitude is dropped along with
    // zero.
    EXPECT_EQ(keep_positive_magnitudes(std::vector<float>{0.0f, 1e-11f, 2e-10f, 3.0f}),
              (std::vector<float>{2e-10f, 3.0f}));
}

// Silence supplies the empty optionals, which must be stored as NULL. The few values set by hand
// show that arrays use the shortest decimal form of a float, so 0.1f is written as 0.1 and zero as
// 0.0.
TEST(FeatureExtraction, StoredRowHasVersionUtcTimeShortestArraysAndNulls) {
    TempDir dir;
    auto db = stats::test::open_store(dir);
    TrackFeatures f = analyse_signal(std::vector<float>(22050 * 3, 0.0f));
    f.chroma[0] = 0.1f;
    f.chroma[1] = 0.6f;
    f.mfcc[0] = -3.25f;
    store_track_features(*db, "/m/silent.flac", f);

    auto q = [&](const std::string& col) {
        return stats::test::text(*db, "SELECT " + col + " FROM track_features WHERE path = '/m/silent.flac'");
    };
    EXPECT_EQ(q("version"), "1");
    EXPECT_TRUE(q("extracted_at").value_or("").ends_with("+00:00"));
    EXPECT_EQ(q("chroma"), "[0.1,0.6,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0]");
    EXPECT_EQ(q("mfcc"), "[-3.25,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0]");
    EXPECT_EQ(stats::test::count(*db, "SELECT COUNT(*) FROM track_features WHERE key_index IS NULL AND key_mode IS "
                                      "NULL AND key_confidence IS NULL AND onset_density IS NULL AND harmonic_ratio "
                                      "IS NULL AND delta_mfcc_mean IS NULL AND delta_mfcc_std IS NULL AND beat_grid "
                                      "IS NULL"),
              1);
    EXPECT_EQ(q("lra"), "0.0");
    EXPECT_EQ(q("mood_label"), "neutral");
    EXPECT_TRUE(q("mood_confidence").has_value());

    // The click track's grid and deltas are stored as arrays that read back as the same floats.
    std::vector<float> x = sine(22050 * 10, 330.0, 0.01);
    for (std::size_t p = 512; p + 8 < x.size(); p += 12 * kHop) x[p] += 0.8f;
    const TrackFeatures clicks = analyse_signal(x);
    store_track_features(*db, "/m/clicks.flac", clicks);
    // value() throws if the column is NULL, which stops the test before clicks.beat_grid is
    // dereferenced below.
    const auto grid = json::parse(stats::test::text(*db, "SELECT beat_grid FROM track_features WHERE path = "
                                                         "'/m/clicks.flac'")
                                      .value());
    ASSERT_EQ(grid.size(), clicks.beat_grid->size());
    for (std::size_t i = 0; i < grid.size(); ++i) EXPECT_EQ(grid[i].get<float>(), (*clicks.beat_grid)[i]);
    const auto mode = stats::test::text(*db, "SELECT key_mode FROM track_features WHERE path = '/m/clicks.flac'");
    EXPECT_TRUE(mode == "major" || mode == "minor") << "a tone has a key";

    // Dropping the table forces the next save to fail, so this step must stay last. The database
    // error has to surface as an Error with the fixed prefix.
    db->locked([](sqlite::Connection& c) { c.exec("DROP TABLE track_features"); });
    try {
        store_track_features(*db, "/m/x.flac", f);
        FAIL();
    } catch (const Error& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("DB save failed: ")) << e.what();
    }
}

TEST(FeatureExtraction, BadFilesFailWithAClearError) {
    TempDir dir;
    mavelin::test::write_file(dir / "empty.mp3", "");
    std::string noise(4096, '\0');
    // The bytes follow a fixed formula, so the file is the same on every run and a failure can be
    // reproduced.
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 7919u + 13u) % 251u);
    mavelin::test::write_file(dir / "random.flac", noise);
    mavelin::test::write_file(dir / "text.ogg", "this is not audio at all\n");
    std::vector<float> nan_samples(44100, 0.1f);
    // One NaN among two seconds of ordinary samples is enough to refuse the file. The length is
    // well above the minimum, so the too-short error cannot come first.
    nan_samples[1000] = std::numeric_limits<float>::quiet_NaN();
    mavelin::test::write_wav_samples(dir / "nan.wav", nan_samples, 22050, 1, true);
    // A header claiming an absurd rate and channel count over a few bytes of data.
    std::string absurd = std::string("RIFF\x30\0\0\0WAVEfmt \x10\0\0\0\x01\0\xff\xff\xff\xff\xff\xff\0\0\0\0\xfe\xff\x10\0data\x10\0\0\0", 44);
    absurd.append(16, '\x01');
    mavelin::test::write_file(dir / "absurd.wav", absurd);

    // missing.wav is deliberately never created. ADD_FAILURE lets the loop go on, so one file that
    // is wrongly accepted does not hide the results for the rest.
    for (const char* name : {"missing.wav", "empty.mp3", "random.flac", "text.ogg", "absurd.wav"}) {
        try {
            (void)extract_features((dir / name).string());
            ADD_FAILURE() << name << " was analysed";
        } catch (const Error& e) {
            EXPECT_GT(std::string(e.what()).size(), 0u) << name;
        }
    }
    try {
        (void)extract_features((dir / "nan.wav").string());
        ADD_FAILURE() << "NaN samples were analysed";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Audio contains non-finite samples");
    }
}

}  // namespace
}  // namespace mavelin::ml
