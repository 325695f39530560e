#include <gtest/gtest.h>

#include "core/text.hpp"

using namespace mavelin;

TEST(Text, FullUnicodeLowerCasing) {
    std::pair<std::string, std::string> cases[] = {
        {"Rock", "rock"},
        {"ÄÖÜ SS", "äöü ss"},
        {"\u212A", "k"},               // Kelvin sign
        {"İ", "i\u0307"},              // one character becomes two
        {"ΟΔΟΣ", "οδος"},              // final sigma
        {std::string("A\xff"), "a\uFFFD"},  // ill-formed input replaced
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(to_lower_unicode(in), out) << in;
}

TEST(Text, TrimsUnicodeWhiteSpace) {
    EXPECT_EQ(trim_unicode("  a b \t\n"), "a b");
    EXPECT_EQ(trim_unicode("\u00a0\u2003x\u3000"), "x");
    EXPECT_EQ(trim_unicode(" \xff "), "\xff");
    EXPECT_EQ(trim_unicode("   "), "");
    EXPECT_EQ(trim_unicode(""), "");
}
