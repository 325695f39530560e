/*
 * Checks the ASCII case helpers, the file extension reader and the hex and base64 encoders against
 * small tables of inputs and exact results.
 */
#include "core/ascii.hpp"

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/hex.hpp"

namespace mavelin {
namespace {

TEST(Ascii, FileExtensionLower) {
    // A dot counts only inside the last path component and not as its first character, so
    // "/music.d/track" and ".hidden" give "". An extension that is not valid UTF-8 also gives "",
    // while "ÄAC" keeps its Ä and folds only the rest.
    struct Case {
        const char* path;
        const char* ext;
    } cases[] = {
        {"/music/Song.MP3", "mp3"},       {"/music/a.b.FLaC", "flac"}, {"/music/noext", ""},
        {"/music/.hidden", ""},           {"/music.d/track", ""},      {"/music/..", ""},
        {"/music/", ""},                  {"", ""},                    {"/m/x.\xff\xfe", ""},
        {"/m/Ünï.ÄAC", "Äac"},            {"rel/x.Ogg", "ogg"},        {"/m/trailing.", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(file_extension_lower(c.path), c.ext) << c.path;
}

// Only A-Z fold: bytes of other scripts and the characters between 'Z' and 'a' keep their
// order, as SQLite's NOCASE keeps it.
TEST(Ascii, CaseFoldingTouchesLettersOnly) {
    EXPECT_EQ(ascii_lower("AbC-Ä_[Z]"), "abc-Ä_[z]");
    EXPECT_EQ(ascii_upper("abc-ä_{z}"), "ABC-ä_{Z}");
    EXPECT_TRUE(equal_ignoring_ascii_case("/m/Song.mp3", "/m/song.MP3"));
    EXPECT_FALSE(equal_ignoring_ascii_case("Ä", "ä"));
    EXPECT_FALSE(equal_ignoring_ascii_case("ab", "abc"));
    EXPECT_TRUE(ends_with_ignoring_ascii_case("x.M4A", ".m4a"));
    // The text is shorter than the suffix, so the length has to be checked before the tails are
    // compared.
    EXPECT_FALSE(ends_with_ignoring_ascii_case("a", ".m4a"));
    struct Order {
        const char* a;
        const char* b;
        // Exactly -1, 0 or 1. "_" (0x5F) sorts before "A" because A folds to 0x61, and 0xC3 sorts
        // after "z" only if bytes compare unsigned.
        int want;
    } orders[] = {{"abc", "ABC", 0}, {"ab", "abc", -1}, {"b", "A", 1}, {"_", "a", -1}, {"_", "A", -1}, {"\xc3", "z", 1}};
    for (const auto& o : orders) EXPECT_EQ(compare_ignoring_ascii_case(o.a, o.b), o.want) << o.a << " / " << o.b;
}

TEST(Encodings, HexAndBase64) {
    const std::uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
    EXPECT_EQ(to_hex(bytes), "000fa5ff");
    // The lengths cover both paddings and none; fb ff splits into 62, 63, 60, giving "+/8=".
    struct Case {
        std::string_view plain, encoded;
    } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xfb\xff", "+/8="}};
    for (const auto& c : cases) {
        std::span<const std::uint8_t> in(reinterpret_cast<const std::uint8_t*>(c.plain.data()), c.plain.size());
        EXPECT_EQ(base64_encode(in), c.encoded);
        EXPECT_EQ(base64_decode(c.encoded), std::string(c.plain));
    }
}

}  // namespace
}  // namespace mavelin
