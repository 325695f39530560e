#include "audio/channel_map.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace mavelin::audio {
namespace {

// Every channel at full scale, through a map for `in` into `out` channels.
std::vector<float> full_scale(std::uint16_t in, std::uint16_t out, ChannelMap::Headroom headroom) {
    const std::vector<float> frame(in, 1.0f);
    std::vector<float> mapped(out, 0.0f);
    ChannelMap(in, out, headroom).add(frame.data(), mapped.data(), 1);
    return mapped;
}

// A stream that goes out as PCM with nothing after the fold stays within full scale
// whatever the layout, and still puts full scale on every channel it reaches; the engine's
// fold keeps its -3 dB weights, which its soft clip follows.
TEST(ChannelMapTest, AFoldWithoutHeadroomKeepsEveryChannelWithinFullScale) {
    struct Case {
        std::uint16_t in, out;
    };
    for (const Case c : {Case{3, 2}, Case{4, 2}, Case{5, 2}, Case{6, 2}, Case{7, 2}, Case{8, 2}, Case{8, 6}, Case{6, 4}}) {
        SCOPED_TRACE(testing::Message() << c.in << " into " << c.out);
        for (const float v : full_scale(c.in, c.out, ChannelMap::Headroom::none)) EXPECT_NEAR(v, 1.0f, 1e-5f);
    }
    const auto engine = full_scale(6, 2, ChannelMap::Headroom::soft_clip_follows);
    EXPECT_NEAR(engine[0], 1.0f + 2 * 0.70710678f, 1e-5f);  // front, centre, rear left
}

// The scaling keeps the balance between channels: a 5.1 centre stays at -3 dB of a front
// channel on each side.
TEST(ChannelMapTest, AFoldWithoutHeadroomKeepsTheChannelsBalance) {
    const float front_left[6] = {1, 0, 0, 0, 0, 0}, centre[6] = {0, 0, 1, 0, 0, 0};
    float from_front[2] = {0, 0}, from_centre[2] = {0, 0};
    const ChannelMap map(6, 2, ChannelMap::Headroom::none);
    map.add(front_left, from_front, 1);
    map.add(centre, from_centre, 1);
    EXPECT_FLOAT_EQ(from_front[1], 0.0f);
    EXPECT_NEAR(from_centre[0] / from_front[0], 0.70710678f, 1e-5f);
    EXPECT_FLOAT_EQ(from_centre[0], from_centre[1]);
}

}  // namespace
}  // namespace mavelin::audio
