#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include <gtest/gtest.h>

#include "audio/equaliser.hpp"

using namespace mavelin::audio;

namespace {
// Magnitude of a section's response at `f` Hz.
double magnitude(const Biquad& q, double f, double fs) {
    const std::complex<double> z = std::polar(1.0, -2 * M_PI * f / fs);
    auto num = double(q.b0) + double(q.b1) * z + double(q.b2) * z * z;
    auto den = 1.0 + double(q.a1) * z + double(q.a2) * z * z;
    return std::abs(num / den);
}
double db(double m) { return 20 * std::log10(m); }
}  // namespace

TEST(Equaliser, BandGainsClampAndIgnoreTinyChanges) {
    EqState eq;
    eq.set_band(3, 20);
    EXPECT_FLOAT_EQ(eq.settings().bands[3], 12.0f);
    EqCoefficients before;
    ASSERT_TRUE(eq.try_copy(before));
    eq.set_band(3, 12.005f);  // not more than 0.01 dB away: no change, no memory reset
    EqCoefficients after;
    ASSERT_TRUE(eq.try_copy(after));
    EXPECT_EQ(before.versions[3], after.versions[3]);
    eq.set_band(10, 5);  // out of range: accepted, nothing changes
    auto s = eq.settings();
    EXPECT_EQ(s.bands.size(), 10u);
    for (std::size_t b = 0; b < 10; ++b) {
        if (b != 3) {
            EXPECT_EQ(s.bands[b], 0.0f);
        }
    }
    eq.set_preamp(-40);
    EXPECT_EQ(eq.settings().preamp, -12.0f);
}

TEST(Equaliser, PresetsAreExactNames) {
    EqState eq;
    EXPECT_FALSE(eq.load_preset("rock"));
    EXPECT_EQ(eq.settings().bands, std::vector<float>(10, 0.0f));
    EXPECT_TRUE(eq.load_preset("Rock"));
    EXPECT_EQ(eq.settings().bands, (std::vector<float>{4, 3, 1, -1, -2, 1, 3, 4, 4, 3}));
    EXPECT_EQ(eq_preset_names(), (std::vector<std::string>{"Flat", "Rock", "Pop", "Jazz", "Classical", "Bass Boost",
                                                           "Treble Boost", "Vocal", "Electronic", "Loudness"}));
    mavelin::json j = eq.settings();
    EXPECT_EQ(j.dump().substr(0, 32), R"({"enabled":true,"preamp":0.0,"ba)");
}

TEST(Equaliser, SectionShapes) {
    const float fs = 44100;
    // Flat band: all-pass, magnitude 1 everywhere.
    auto flat = compute_band_filter(1000, fs, 0.05f);
    for (double f : {20.0, 1000.0, 15000.0}) EXPECT_NEAR(magnitude(flat, f, fs), 1.0, 1e-4) << f;
    // Peaking: the gain at the centre, little far away.
    auto cut = compute_band_filter(31, fs, -6);
    EXPECT_NEAR(db(magnitude(cut, 31, fs)), -6.0, 0.05);
    EXPECT_NEAR(db(magnitude(cut, 5000, fs)), 0.0, 0.05);
    // At or beyond Nyquist the band is the identity whatever its gain.
    auto top = compute_band_filter(16000, 32000, 9);
    EXPECT_EQ(top.b0, 1.0f);
    EXPECT_EQ(top.a1, 0.0f);
    EXPECT_EQ(top.b2, 0.0f);
}

TEST(Equaliser, RetuneRecomputesOnlyForRealChanges) {
    EqState eq;
    eq.set_band(9, 6);
    EqCoefficients a, b, c;
    ASSERT_TRUE(eq.try_copy(a));
    eq.retune(44100.5f);
    ASSERT_TRUE(eq.try_copy(b));
    EXPECT_EQ(a.rate, b.rate);
    EXPECT_EQ(a.bands[9].b0, b.bands[9].b0);
    eq.retune(32000);
    ASSERT_TRUE(eq.try_copy(c));
    EXPECT_EQ(c.rate, 32000.0f);
    EXPECT_EQ(c.bands[9].b0, 1.0f);  // 16 kHz at 32 kHz: identity
    EXPECT_EQ(b.versions[9], c.versions[9]);  // the gain is the same: no track's filter memory restarts
    EXPECT_EQ(eq.settings().bands[9], 6.0f);
}

TEST(Equaliser, SoftClipper) {
    struct Case {
        float in, out;
    } cases[] = {{0.95f, 0.94621f}, {1.0f, 0.97616f}, {1.5f, 0.9999988f}, {-1.5f, -0.9999988f}, {0.2f, 0.2f},
                 {-0.89f, -0.89f}};
    for (auto c : cases) EXPECT_NEAR(soft_clip(c.in), c.out, 2e-6) << c.in;
    EXPECT_TRUE(std::isnan(soft_clip(NAN)));
    EXPECT_LT(soft_clip(100.0f), 1.0f + 1e-7f);
}

TEST(Equaliser, FilterMemoryIsPerTrack) {
    EqState eq;
    eq.load_preset("Rock");
    EqCoefficients c;
    ASSERT_TRUE(eq.try_copy(c));
    EqFilterMemory one, two;
    // Track one gets an impulse; track two silence. Two's output must stay silent.
    float l = 1, r = 1;
    eq_process_frame(c, one, l, r);
    for (int i = 0; i < 10; ++i) {
        float a = 0, b = 0;
        eq_process_frame(c, two, a, b);
        EXPECT_EQ(a, 0.0f);
        EXPECT_EQ(b, 0.0f);
    }
    EXPECT_NE(one.sections[0][0].y1, 0.0f);
}

// A band or the preamp changed while a tone plays (a slider dragged): the output glides into
// the new setting. Restarting the band's memory, or switching at one sample, made a step
// many times the tone's own largest one: flat to 1 dB at the tone's centre turned the tone
// upside down at one sample.
TEST(Equaliser, ChangeFadesInWithoutAClick) {
    constexpr float fs = 44100;
    constexpr std::size_t kBlock = 220;  // frames per read: 5 ms, as the sink reads
    constexpr std::size_t kFrames = 16 * kBlock;
    struct Case {
        int band;  // -1: the preamp
        float from, to;
        double freq;
    } cases[] = {{5, 0, 1, 1000},  {5, 1, 6, 1000},  {5, 6, -12, 1000}, {9, 0, 6, 1000},
                 {9, 6, 0, 12000}, {0, 0, 12, 40},   {3, -6, 6, 250},   {-1, 0, 6, 1000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "band " << c.band << ", " << c.from << " to " << c.to << " dB at "
                                        << c.freq << " Hz");
        EqState eq(fs);
        auto set = [&](float g) { c.band < 0 ? eq.set_preamp(g) : eq.set_band(std::size_t(c.band), g); };
        set(c.from);
        EqFilterMemory m;
        std::vector<float> out(2 * 2 * kFrames);
        for (std::size_t f = 0; f < 2 * kFrames; ++f)
            out[2 * f] = out[2 * f + 1] = 0.25f * float(std::sin(2 * M_PI * c.freq * double(f) / fs));
        EqCoefficients k;
        for (std::size_t b = 0; b < 2 * kFrames / kBlock; ++b) {
            if (b == kFrames / kBlock) set(c.to);
            ASSERT_TRUE(eq.try_copy(k));
            eq_process_block(k, m, out.data() + 2 * b * kBlock, kBlock, 2);
        }
        auto largest_step = [&](std::size_t from, std::size_t to) {
            float s = 0;
            for (std::size_t f = from + 1; f < to; ++f) s = std::max(s, std::fabs(out[2 * f] - out[2 * f - 2]));
            return s;
        };
        // The steadiest tone either setting gives, against the stretch around the change.
        const float steady = std::max(largest_step(kFrames / 2, kFrames), largest_step(kFrames + kFrames / 2, 2 * kFrames));
        EXPECT_LT(largest_step(kFrames - kBlock, kFrames + 2 * kBlock), 1.2f * steady);
    }
}

// Silence after a tone: the filter memory decays into the subnormal range, where every
// operation is many times slower on many processors. Apart from the blocks in which the
// music stops, nothing subnormal comes out, and the memory ends at zero. At 192 kHz the
// 31 Hz band decays slowest.
TEST(Equaliser, SilenceAfterMusicDoesNotTurnSubnormal) {
    constexpr std::size_t kBlock = 1024;
    for (float fs : {44100.0f, 192000.0f}) {
        SCOPED_TRACE(fs);
        EqState eq(fs);
        eq.load_preset("Loudness");
        EqCoefficients k;
        ASSERT_TRUE(eq.try_copy(k));
        EqFilterMemory m;
        std::vector<float> block(2 * kBlock);
        for (std::size_t b = 0; b < 20; ++b) {
            for (std::size_t f = 0; f < kBlock; ++f)
                block[2 * f] = block[2 * f + 1] = 0.5f * float(std::sin(0.05 * double(b * kBlock + f)));
            eq_process_block(k, m, block.data(), kBlock, 2);
        }
        std::size_t subnormal = 0;
        for (std::size_t b = 0; b < std::size_t(10 * fs) / kBlock; ++b) {  // ten seconds
            std::fill(block.begin(), block.end(), 0.0f);
            eq_process_block(k, m, block.data(), kBlock, 2);
            subnormal += std::size_t(std::count_if(block.begin(), block.end(), [](float x) {
                return std::fpclassify(x) == FP_SUBNORMAL;
            }));
        }
        EXPECT_LT(subnormal, 2 * 2 * kBlock);
        for (const auto& band : m.sections)
            for (const auto& s : band)
                for (float v : {s.x1, s.x2, s.y1, s.y2}) EXPECT_EQ(v, 0.0f);
    }
}
