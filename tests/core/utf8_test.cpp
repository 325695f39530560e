#include <gtest/gtest.h>

#include "core/utf8.hpp"

using namespace mavelin;

TEST(Utf8, ValidityAndLossyReplacement) {
    struct Case {
        std::string in;
        bool valid;
        std::string lossy;
    };
    const std::string R = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"", true, ""},
        {"/home/jörg/Musik", true, "/home/jörg/Musik"},
        {"\xF0\x9F\x8E\xB5", true, "\xF0\x9F\x8E\xB5"},      // U+1F3B5
        {"a\xFF" "b", false, "a" + R + "b"},                 // never a lead byte
        {"\xC0\xAF", false, R + R},                          // overlong
        {"\xED\xA0\x80", false, R + R + R},                  // surrogate
        {"\xF4\x90\x80\x80", false, R + R + R + R},          // above U+10FFFF
        {"x\xE2\x82", false, "x" + R},                       // truncated at the end
        {"\xE2\x82" "A", false, R + "A"},                    // one replacement per bad subpart
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
        EXPECT_EQ(utf8_lossy(c.in), c.lossy) << c.in;
    }
}


TEST(Utf8, PrefixesByCharactersAndByBytesEndAtACharacter) {
    const std::string name = "Bj\xC3\xB6rk \xF0\x9F\x8E\xB5";  // "Björk 🎵": ö two bytes, the note four
    EXPECT_EQ(utf8_prefix(name, 3), "Bj\xC3\xB6");
    EXPECT_EQ(utf8_prefix(name, 99), name);
    struct Case {
        std::size_t bytes;
        std::string_view prefix;
    };
    const Case cases[] = {
        {0, ""},  {2, "Bj"}, {3, "Bj"},  // never half of the ö
        {4, "Bj\xC3\xB6"}, {9, "Bj\xC3\xB6rk "},  // nor of the note
        {name.size(), name}, {name.size() + 5, name},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_prefix_bytes(name, c.bytes), c.prefix) << c.bytes;
}

TEST(Utf8, TextMarkedAsUtf16) {
    struct Case {
        std::string in;
        std::optional<std::string> out;
    };
    const std::string R = "\xEF\xBF\xBD";
    const Case cases[] = {
        {std::string("\xFF\xFE" "a\0\xE9\0", 6), "a\xC3\xA9"},                       // little-endian
        {std::string("\xFE\xFF\0a\0\xE9", 6), "a\xC3\xA9"},                           // big-endian
        {std::string("\xFF\xFE\x3C\xD8\xB5\xDF", 6), "\xF0\x9F\x8E\xB5"},             // a surrogate pair
        {std::string("\xFF\xFE\x3C\xD8" "a\0", 6), R + "a"},                          // a lone high half
        {std::string("\xFF\xFE\xB5\xDF", 4), R},                                      // a lone low half
        {std::string("\xFF\xFE" "a\0b", 5), "a" + R},                                 // an odd last byte
        {std::string("\xFF\xFE", 2), ""},
        {"plain text", std::nullopt},
        {"\xEF\xBB\xBFutf-8", std::nullopt},
        {"\xFF", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(utf16_marked_to_utf8(c.in), c.out) << testing::PrintToString(c.in);
}
