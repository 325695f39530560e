#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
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

// Views given early must survive every later add (block after block, a text longer than a
// block in between) and a move of the store; the texts keep their bytes exactly.
TEST(TextBlocks, ViewsStayValidAcrossBlocksLongTextsAndMoves) {
    TextBlocks blocks;
    std::vector<std::string> texts;
    std::vector<std::string_view> views;
    const auto add = [&](std::string t) {
        views.push_back(blocks.add(t));
        texts.push_back(std::move(t));
    };
    add("");
    add(std::string("a\0b", 3));
    for (int i = 0; i < 20000; ++i) {
        add("/music/a" + std::to_string(i % 500) + "/t" + std::to_string(i) + ".mp3");
        if (i == 3000) add(std::string(TextBlocks::kBlockBytes + 1, 'x'));  // its own block
        if (i == 9000) add(std::string(TextBlocks::kBlockBytes, 'y'));      // exactly a block
    }
    TextBlocks moved = std::move(blocks);
    add("after the move, into the emptied store");
    for (std::size_t i = 0; i < texts.size(); ++i) ASSERT_EQ(views[i], texts[i]) << i;
    // Every text lies whole inside one allocation: no two views overlap.
    std::vector<std::string_view> sorted(views.begin(), views.end());
    std::sort(sorted.begin(), sorted.end(), [](auto a, auto b) { return a.data() < b.data(); });
    for (std::size_t i = 1; i < sorted.size(); ++i)
        if (!sorted[i - 1].empty()) {
            ASSERT_LE(sorted[i - 1].data() + sorted[i - 1].size(), sorted[i].data()) << i;
        }
}
