/*
 * Pins the text helpers of the index tool: UTF-8 validation, lossy repair, character classes,
 * trimming and splitting. Inputs are mostly raw bytes chosen on both sides of a limit, so an
 * off-by-one in a range check shows up as a single failing case.
 */
#include "ipcindex/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ipcindex {
namespace {

TEST(Utf8, ValidationAtTheBoundaries) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    // Cases pair the first or last legal value with its illegal neighbour: C2 80 is U+0080, the
    // smallest two-byte character, while C1 BF would spell U+007F in two bytes.
    const std::vector<Case> cases = {
        {"", true},
        {"plain ascii", true},
        {"\xC2\x80", true},
        {"\xC1\xBF", false},  // overlong two-byte form
        {"\xE0\xA0\x80", true},
        {"\xE0\x9F\xBF", false},  // overlong three-byte form
        {"\xED\x9F\xBF", true},
        {"\xED\xA0\x80", false},  // surrogate
        {"\xF0\x90\x80\x80", true},
        {"\xF0\x8F\xBF\xBF", false},  // overlong four-byte form
        {"\xF4\x8F\xBF\xBF", true},
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xF5\x80\x80\x80", false},
        {"\xE2\x82", false},  // cut short at the end
        {"\x80", false},
        {"a\xFF", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    }
}

TEST(Utf8, LossyReplacesEachMaximalIllFormedPart) {
    const std::string r = "\uFFFD";
    EXPECT_EQ(utf8_lossy("ok \u00e9"), "ok \u00e9");
    // The literal is split because "\x98b" would be read as one longer hex escape.
    EXPECT_EQ(utf8_lossy("a\xF0\x9F\x98" "b"), "a" + r + "b");  // one truncated sequence, one mark
    EXPECT_EQ(utf8_lossy("\xE0\x80"), r + r);                    // E0 80 is never a beginning
    // A0 may not follow ED, so ED is a faulty part by itself, and the two stray continuation bytes
    // get a mark each.
    EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), r + r + r);
    EXPECT_EQ(utf8_lossy("\xFF\xFE"), r + r);
}

TEST(Unicode, WhiteSpaceAndAlphanumerics) {
    for (char32_t c : {U'\t', U'\v', U' ', U'\u0085', U'\u00A0', U'\u2003', U'\u2028', U'\u3000'}) {
        EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
    }
    // The last three are invisible but do not have Unicode's White_Space property.
    for (char32_t c : {U'a', U'_', U'\u200B', U'\u180E', U'\uFEFF'}) {
        EXPECT_FALSE(is_white_space(c)) << static_cast<unsigned>(c);
    }
    for (char32_t c : {U'Z', U'7', U'\u00E9', U'\u0663', U'\u216B', U'\u00BD', U'\u4E2D', U'\u0345'}) {
        EXPECT_TRUE(is_alphanumeric(c)) << static_cast<unsigned>(c);
    }
    for (char32_t c : {U'_', U'-', U'.', U'"', U'\u00A0', U'\U0001F600', U'\u2014'}) {
        EXPECT_FALSE(is_alphanumeric(c)) << static_cast<unsigned>(c);
    }
    // The outer spaces take three and two bytes, so trimming has to work on characters, not bytes.
    EXPECT_EQ(trim("\u3000 x y\u00A0\n"), "x y");
    EXPECT_EQ(split_white_space("  a\u2003b  c "), (std::vector<std::string_view>{"a", "b", "c"}));
}

}  // namespace
}  // namespace ipcindex
