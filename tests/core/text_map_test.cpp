#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text_map.hpp"

using namespace mavelin;

// Texts that a byte-wise table could confuse: a prefix, case variants, an empty text, an
// embedded NUL, bytes above 0x7f.
TEST(TextNumbers, NumbersEachDistinctTextOnceInOrderOfArrival) {
    const std::vector<std::string> texts = {"/music/a.flac", "/music/a.flac.bak", "/Music/A.flac", "/MUSIC/a.flac",
                                            "",              std::string("a\0b", 3), std::string("a\0c", 3),
                                            "/música/ä.mp3", "/music/a"};
    TextNumbers numbers;
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(numbers.add(texts[i]), i) << i;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(numbers.add(texts[i]), i) << "added again: " << i;
        EXPECT_EQ(numbers.find(texts[i]), i) << i;
        EXPECT_EQ(numbers.text(i), texts[i]);
    }
    EXPECT_EQ(numbers.size(), texts.size());
    EXPECT_EQ(numbers.find("/music/a.fla"), TextNumbers::npos);
    EXPECT_EQ(numbers.find(std::string("a\0", 2)), TextNumbers::npos);
    EXPECT_EQ(TextNumbers().find("anything"), TextNumbers::npos);
}

// Growth moves every text to a new slot: the numbers given before stay theirs.
TEST(TextNumbers, KeepsNumbersAcrossGrowth) {
    TextNumbers numbers;
    constexpr std::size_t kTexts = 50000;
    for (std::size_t i = 0; i < kTexts; ++i) ASSERT_EQ(numbers.add("/library/track-" + std::to_string(i)), i);
    for (std::size_t i = 0; i < kTexts; i += 7) ASSERT_EQ(numbers.find("/library/track-" + std::to_string(i)), i);
    EXPECT_EQ(numbers.find("/library/track-" + std::to_string(kTexts)), TextNumbers::npos);
    EXPECT_EQ(numbers.size(), kTexts);
}
