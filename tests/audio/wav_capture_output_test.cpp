// Reading a capture back while its output still writes it: the header is rewritten after
// every block, so it may count fewer samples than the file already holds, or none yet.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/wav_capture_output.hpp"
#include "support/temp_dir.hpp"

using namespace mavelin::audio;

namespace {

// A 48 kHz stereo float header counting `counted` samples, then `held` samples of 0.25.
std::string capture_bytes(std::uint32_t counted, std::size_t held) {
    auto u32 = [](std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [](std::uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
    std::string b = "RIFF" + u32(36 + counted * 4) + "WAVEfmt " + u32(16) + u16(3) + u16(2) + u32(48000) +
                    u32(48000 * 8) + u16(8) + u16(32) + "data" + u32(counted * 4);
    const float x = 0.25f;
    for (std::size_t i = 0; i < held; ++i) b.append(reinterpret_cast<const char*>(&x), 4);
    return b;
}

}  // namespace

TEST(WavCapture, ReadWhileWrittenGivesWhatBothHeaderAndFileHold) {
    struct Case {
        std::uint32_t counted;
        std::size_t held, expected;
    };
    const Case cases[] = {
        {0, 960, 0},       // the first block is in the file, its header not yet rewritten
        {960, 1920, 960},  // a later block ahead of the header
    };
    mavelin::test::TempDir dir;
    for (const auto& c : cases) {
        const auto file = dir / "capture.wav";
        mavelin::test::write_file(file, capture_bytes(c.counted, c.held));
        OutputFormat fmt{};
        const auto s = read_float_wav(file, &fmt);
        EXPECT_EQ(s.size(), c.expected) << c.counted << " counted, " << c.held << " held";
        EXPECT_EQ(fmt.sample_rate, 48000u);
        EXPECT_EQ(fmt.channels, 2u);
        for (float v : s) ASSERT_EQ(v, 0.25f);
    }
}
