/*
 * Checks the Unicode text helpers against pairs of input and expected output: lower, upper and
 * folded case, trimming, and the composed and decomposed normal forms. The tests share no state
 * and can run in any order. They also pin down how ill-formed bytes are treated: the case
 * functions replace them with U+FFFD, while trimming and normalising leave them as they came.
 */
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

TEST(Text, FullUnicodeUpperCasing) {
    std::pair<std::string, std::string> cases[] = {
        {"and", "AND"},
        {"straße", "STRASSE"},  // one character becomes two
        {"ǆ", "Ǆ"},
        {std::string("o\xffr"), "O\uFFFDR"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(to_upper_unicode(in), out) << in;
}

// Folding must give one result for spellings that differ only in case, so ß widens to ss, just as
// STRASSE would fold, and ς and σ meet in σ, where to_lower_unicode keeps them apart.
TEST(Text, FullUnicodeCaseFolding) {
    std::pair<std::string, std::string> cases[] = {
        {"Die ÄRZTE", "die ärzte"},
        {"ΟΔΟΣ", "οδοσ"},  // no final form: a part of a word folds as in the word
        {"ς", "σ"},
        {"Straße", "strasse"},
        {"İ", "i\u0307"},
        {std::string("A\xff"), "a\uFFFD"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(fold_case_unicode(in), out) << in;
}

TEST(Text, TrimsUnicodeWhiteSpace) {
    EXPECT_EQ(trim_unicode("  a b \t\n"), "a b");
    EXPECT_EQ(trim_unicode("\u00a0\u2003x\u3000"), "x");
    EXPECT_EQ(trim_unicode(" \xff "), "\xff");
    EXPECT_EQ(trim_unicode("   "), "");
    EXPECT_EQ(trim_unicode(""), "");
}

TEST(Text, TrimRemovesUnicodeWhiteSpaceAtBothEnds) {
    EXPECT_EQ(trim_unicode("  /data/db \r\n"), "/data/db");
    EXPECT_EQ(trim_unicode("\xC2\xA0/a b\xE3\x80\x80\t"), "/a b");
    EXPECT_EQ(trim_unicode(" \n\t "), "");
    EXPECT_EQ(trim_unicode("\xC3\xA4"), "\xC3\xA4");  // ä is not white space
}

TEST(Text, NormalFormsJoinOrSplitAccentsAndLeaveBrokenTextAlone) {
    const std::string composed = "Bj\u00f6rk Caf\u00e9";
    const std::string decomposed = "Bjo\u0308rk Cafe\u0301";
    EXPECT_EQ(to_nfc(decomposed), composed);
    EXPECT_EQ(to_nfd(composed), decomposed);
    EXPECT_EQ(to_nfc(composed), composed);
    EXPECT_EQ(to_nfd("plain ascii"), "plain ascii");
    EXPECT_EQ(to_nfc(""), "");
    // Without the last byte to_nfc would join the first three into ö, so getting the input back
    // shows that one bad byte leaves the whole text unchanged.
    const std::string broken = "o\xcc\x88\xff";  // a decomposed ö, then a byte that is no UTF-8
    EXPECT_EQ(to_nfc(broken), broken);
    EXPECT_EQ(to_nfd(broken), broken);
}
