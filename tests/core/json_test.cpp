#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <map>
#include <optional>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/json_depth.hpp"

using namespace mavelin;

namespace {
struct Sample {
    std::string name;
    std::optional<std::string> artist;
    double seconds = 0;
    float gain = 0;
    std::uint32_t plays = 0;
};
MAVELIN_RECORD(Sample, name, artist, seconds, gain, plays)
}  // namespace

TEST(Json, RecordFieldsInDeclarationOrderWithNulls) {
    Sample s{"zeta", std::nullopt, 290.0, 0.6f, 3};
    EXPECT_EQ(dump(json(s)), R"({"name":"zeta","artist":null,"seconds":290.0,"gain":0.6,"plays":3})");
    s.seconds = std::numeric_limits<double>::quiet_NaN();
    s.gain = std::numeric_limits<float>::infinity();
    EXPECT_EQ(dump(json(s)), R"({"name":"zeta","artist":null,"seconds":null,"gain":null,"plays":3})");
    EXPECT_EQ(dump(json(0.0)), "0.0");
    EXPECT_EQ(dump(json(0.1f)), "0.1");
}

TEST(Json, RecordReadsByNameOrByPosition) {
    auto by_name = parse_strict(R"({"plays":2,"gain":1.5,"seconds":3,"name":"a"})").get<Sample>();
    EXPECT_EQ(by_name.name, "a");
    EXPECT_FALSE(by_name.artist);
    EXPECT_EQ(by_name.plays, 2u);
    auto by_pos = parse_strict(R"(["b","x",1.0,2.0,7])").get<Sample>();
    EXPECT_EQ(by_pos.artist, "x");
    EXPECT_EQ(by_pos.plays, 7u);
    EXPECT_THROW(parse_strict(R"({"gain":1})").get<Sample>(), nlohmann::json::exception);
}

// Brackets cost a byte each, and every walk of a tree (copying, writing, decoding) recurses:
// texts nested deeper than the bound are refused before any of that, both ways of reading.
TEST(Json, NestingDeeperThanTheBoundIsRefused) {
    const auto nested = [](std::size_t levels, std::string_view open, std::string_view inner, std::string_view close) {
        std::string text;
        for (std::size_t i = 0; i < levels; ++i) text += open;
        text += inner;
        for (std::size_t i = 0; i < levels; ++i) text += close;
        return text;
    };
    for (const auto& text : {nested(kMaxJsonDepth, "[", "", "]"), nested(kMaxJsonDepth, "{\"a\":", "1", "}")}) {
        EXPECT_NO_THROW(parse_strict(text));
        EXPECT_TRUE(parse_lenient(text));
    }
    // Brackets inside texts are no nesting.
    EXPECT_NO_THROW(parse_strict("[\"" + std::string(2 * kMaxJsonDepth, '[') + "\"]"));
    for (const auto& text : {nested(kMaxJsonDepth + 1, "[", "", "]"), nested(kMaxJsonDepth, "{\"a\":", "[]", "}"),
                             nested(300'000, "[", "", "]")}) {
        try {
            parse_strict(text);
            ADD_FAILURE() << "read " << text.size() << " bytes";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), kTooDeepText);
        }
        EXPECT_EQ(parse_lenient(text), std::nullopt) << text.size();
    }
}

TEST(Json, StrictParserRefusesDuplicatesAndTrailingBytes) {
    EXPECT_THROW(parse_strict(R"({"a":1,"a":2})"), Error);
    EXPECT_THROW(parse_strict(R"({"o":{"a":1,"a":2}})"), Error);
    EXPECT_THROW(parse_strict(R"({"a":1} x)"), Error);
    EXPECT_THROW(parse_strict("{\"a\":\"\xff\"}"), Error);
    // The reader takes a NUL byte for the end of the text: what follows one is refused,
    // not dropped unread.
    using namespace std::string_view_literals;
    for (auto text : {"0\0 x"sv, "{\"a\":1}\0\xff"sv, "\0"sv, "[1,\0 2]"sv})
        EXPECT_THROW(parse_strict(text), Error) << text.size();
    EXPECT_NO_THROW(parse_strict(R"({"a":{"b":1},"c":{"b":2}})"));
    // A key belongs to the innermost open object, arrays in between or not.
    EXPECT_THROW(parse_strict(R"([{"a":1},{"b":[{"a":1}],"b":2}])"), Error);
    EXPECT_NO_THROW(parse_strict(R"({"a":[{"a":1},{"a":2}],"b":{"a":3}})"));
    // A text that does not read is refused for that, even after a repeated key.
    try {
        parse_strict(R"({"a":1,"a":2,)");
        ADD_FAILURE() << "no throw";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("parse error"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(parse_lenient("{").has_value());
}

TEST(Json, StrictArrayHandsOverEachElementWhole) {
    std::vector<std::string> seen;
    auto collect = [&](json& e) { seen.push_back(dump(e)); };
    parse_strict_array(R"([{"a":[1,{"b":2}]},3,[4,[5]],"x",null,{}])", collect);
    EXPECT_EQ(seen, (std::vector<std::string>{R"({"a":[1,{"b":2}]})", "3", "[4,[5]]", "\"x\"", "null", "{}"}));

    struct Case {
        std::string text, error;
    } cases[] = {
        {R"({"a":1})", "invalid type: map, expected a sequence"},
        {R"("x")", "invalid type: string \"x\", expected a sequence"},
        {R"([{"a":1},{"b":1,"b":2}])", "duplicate field `b`"},
        {R"([1] 2)", ""},
        {"[1,\0 2]", ""},
        {R"([1,)", ""},
    };
    for (const auto& c : cases) {
        seen.clear();
        try {
            parse_strict_array(c.text, collect);
            ADD_FAILURE() << c.text;
        } catch (const Error& e) {
            if (!c.error.empty()) { EXPECT_EQ(std::string(e.what()), c.error) << c.text; }
        }
    }
    // An element with a repeated key is refused before it is handed on.
    seen.clear();
    EXPECT_THROW(parse_strict_array(R"([{"a":1},{"b":1,"b":2},3])", collect), Error);
    EXPECT_EQ(seen, std::vector<std::string>{R"({"a":1})"});
    EXPECT_THROW(parse_strict_array("[1,2]", [](json&) { throw Error("stop"); }), Error);
}

namespace {
// An object of `n` members "k0".."k<n-1>", with the member at `at` named `name` instead.
std::string object_text(int n, int at = -1, const std::string& name = "") {
    std::string s = "{";
    for (int i = 0; i < n; ++i) {
        if (i) s += ',';
        s += "\"" + (i == at ? name : "k" + std::to_string(i)) + "\":" + std::to_string(i);
    }
    return s + "}";
}
}  // namespace

TEST(Json, StrictParserFindsRepeatedKeysInSmallAndLargeObjects) {
    // The repeated key is named as the record readers name it; "" when none repeats.
    struct Case {
        std::string text;
        std::optional<std::string> repeated;
    };
    const Case cases[] = {
        {object_text(3, 2, "k0"), "k0"},
        {object_text(32, 31, "k0"), "k0"},
        {object_text(33, 32, "k0"), "k0"},    // the first key, met again past the direct comparisons
        {object_text(40, 39, "k35"), "k35"},  // both past them
        {object_text(200, 150, "k3"), "k3"},
        {R"({"o":[)" + object_text(50, 49, "k1") + "]}", "k1"},
        {object_text(40), std::nullopt},
        {object_text(200), std::nullopt},
        // Keys of one length that differ late, and keys that are prefixes of others.
        {R"({"abcx":1,"abcy":2,"abc":3,"ab":4,"":5})", std::nullopt},
        {R"({"":1,"":2})", ""},
        {R"({"a\u0062":1,"ab":2})", "ab"},  // the same key once escaped
        {R"({"code":"1","device_id":"d","code":"2"})", "code"},
        {"[" + object_text(40) + "," + object_text(40) + "]", std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.repeated) {
            try {
                (void)parse_strict(c.text);
                ADD_FAILURE() << "accepted " << c.text;
            } catch (const Error& e) {
                EXPECT_EQ(std::string(e.what()), "duplicate field `" + *c.repeated + "`") << c.text;
            }
        } else {
            EXPECT_EQ(parse_strict(c.text), json::parse(c.text)) << c.text;
        }
    }
}

TEST(Json, StrictParserKeepsTheReadersValuesAndMessages) {
    // What it accepts reads as the reader alone reads it, member order included.
    for (const char* text : {R"({"z":1,"a":[true,null,-3,18446744073709551615,1.5e3,"\u00e9"],"m":{"x":{}}})",
                             "[[],[[{}]],\"\"]", "42", "\"text\"", " null "}) {
        const json ours = parse_strict(text);
        EXPECT_EQ(ours, json::parse(text)) << text;
        EXPECT_EQ(dump(ours), dump(json::parse(text))) << text;
    }
    // A malformed text fails with the reader's own message, also when a key repeats
    // before the fault.
    for (const char* text : {R"({"a":1,"a":2)", "{\"a\" 1}", "[1,2", "[1,]", "01", "1e999", "{\"a\":tru}", ""}) {
        std::string expected;
        try {
            [[maybe_unused]] const json parsed = json::parse(text);
        } catch (const nlohmann::json::exception& e) {
            expected = e.what();
        }
        ASSERT_FALSE(expected.empty()) << text;
        try {
            (void)parse_strict(text);
            ADD_FAILURE() << "accepted " << text;
        } catch (const Error& e) {
            EXPECT_EQ(e.what(), expected) << text;
        }
    }
}

namespace {
// What the reader library itself writes: the text every writer of ours must match.
template <class J>
std::string readers_text(const J& j) {
    return j.dump(-1, ' ', false, J::error_handler_t::replace);
}

enum class Shade { light, dark };
NLOHMANN_JSON_SERIALIZE_ENUM(Shade, {{Shade::light, "light"}, {Shade::dark, "dark"}})

struct Inner {
    std::string label;
    std::optional<std::int32_t> rank;
};
MAVELIN_RECORD(Inner, label, rank)

// Every kind a record holds, those written directly and those going through a tree.
struct Everything {
    std::int64_t id = 0;
    std::string path;
    std::optional<std::string> title;
    std::optional<std::int32_t> year;
    std::uint8_t channels = 0;
    std::uint64_t size = 0;
    std::int16_t offset = 0;
    double seconds = 0;
    std::optional<double> peak;
    float gain = 0;
    bool loved = false;
    std::vector<std::string> tags;
    std::vector<Inner> parts;
    std::optional<Inner> main;
    std::vector<bool> flags;
    json extra;
    Shade shade = Shade::light;
    std::map<std::string, int> counts;
    Timestamp at;
};
MAVELIN_RECORD_WRITER(Everything, id, path, title, year, channels, size, offset, seconds, peak, gain, loved, tags, parts,
                      main, flags, extra, shade, counts, at)
}  // namespace

TEST(JsonWriter, WritesTreesAsTheReaderLibraryDoes) {
    const std::vector<std::string> strings = {
        "", "plain", "Künstler – Ærø 日本 🎵", "quote \" backslash \\ slash /", std::string("nul\0byte", 8),
        "\x01\x07\b\t\n\v\f\r\x1f\x7f", "lone \x80 continuation", "cut \xE2\x82", "overlong \xC0\xAF",
        "surrogate \xED\xA0\x80", "beyond \xF4\x90\x80\x80", "\xF0\x9F\x8E", "\xFF\xFE", "ok \xC3\xA9 then bad \xC3"};
    for (const auto& s : strings) {
        EXPECT_EQ(dump(json(s)), readers_text(json(s))) << json(s).dump(-1, ' ', true, json::error_handler_t::replace);
        json keyed = json::object();
        keyed[s] = s;
        EXPECT_EQ(dump(keyed), readers_text(keyed));
    }
    const std::vector<double> numbers = {0.0, -0.0, 1.0, -1.5, 180.5, 0.1, 1e-5, 1e-7, 123456789012345678.0, 1e21,
                                         5e-324, std::numeric_limits<double>::max(), std::numeric_limits<double>::lowest(),
                                         std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity()};
    for (double d : numbers) EXPECT_EQ(dump(json(d)), readers_text(json(d))) << d;
    json mixed = {{"z", {1, -2, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max()}},
                  {"a", json::object()},
                  {"e", json::array()},
                  {"n", nullptr},
                  {"b", {true, false}},
                  {"deep", {{"x", {{"y", json::array({json::object(), json::array({json::array()})})}}}}},
                  {"bin", json::binary({1, 2, 3}, 42)}};
    EXPECT_EQ(dump(mixed), readers_text(mixed));
    JsonWriter w;
    w.value(sorted_json(mixed));
    EXPECT_EQ(w.take(), readers_text(sorted_json(mixed)));
}

TEST(JsonWriter, MatchesTheReaderLibraryOnRandomBytesAndNumbers) {
    // Bytes drawn mostly from those where writers differ: controls, quotes, lead and
    // continuation bytes, and the limits of each sequence.
    const unsigned char interesting[] = {0x00, 0x1f, 0x20, '"', '\\', 'a', 0x7f, 0x80, 0xbf, 0xc0, 0xc2, 0xdf, 0xe0,
                                         0xa0, 0xed, 0x9f, 0xef, 0xf0, 0x90, 0xf4, 0x8f, 0xf5, 0xff};
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    for (int round = 0; round < 5000; ++round) {
        std::string s(next() % 40, '\0');
        for (auto& c : s) c = static_cast<char>(next() % 4 ? interesting[next() % sizeof interesting] : next() % 256);
        ASSERT_EQ(dump(json(s)), readers_text(json(s))) << json(s).dump(-1, ' ', true, json::error_handler_t::replace);
        std::uint64_t bits = next();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        ASSERT_EQ(dump(json(d)), readers_text(json(d))) << bits;
    }
}

// Long texts are looked at eight bytes at a time: whatever needs escaping or replacing must
// be found at every place of a block, the first and the last byte of a text included.
TEST(JsonWriter, FindsWhatNeedsEscapingAtEveryPlaceOfALongText) {
    const std::string specials[] = {"\"", "\\", "\n", "\x01", "\x1f", "\x7f", "\xC3\xA9", "\xF0\x9F\x8E\xB5",
                                    "\xC3", "\xE2\x82", "\x80", "\xFF"};
    for (const auto& special : specials) {
        for (std::size_t at = 0; at <= 24; ++at) {
            std::string s(24, 'x');
            s.insert(at, special);
            ASSERT_EQ(dump(json(s)), readers_text(json(s))) << at << " " << json(s).dump(-1, ' ', true, json::error_handler_t::replace);
            // After a valid non-ASCII letter the rest is still escaped, or still replaced.
            const std::string after = "Ä" + s;
            ASSERT_EQ(dump(json(after)), readers_text(json(after))) << at;
        }
    }
    const std::string mixed = std::string(40, 'a') + "\xC3\xA9" + std::string(9, 'b') + "\"" + std::string(7, 'c') +
                              "\xC3" + std::string(16, 'd') + "\t";
    EXPECT_EQ(dump(json(mixed)), readers_text(json(mixed)));
}

// The writer's text grows a step at a time behind its cursor: a long list crossing many steps,
// with texts longer than one, texts the reader library writes for it (invalid UTF-8) and room
// asked for in the middle, is still the reader's text to the byte.
TEST(JsonWriter, ALongTextAcrossItsGrowthIsTheReadersText) {
    json list = json::array();
    for (int i = 0; i < 6000; ++i) {
        if (i % 1000 == 7) list.push_back(std::string(40000 + i, 'x') + "\"");
        else if (i % 97 == 0) list.push_back("bad \xC3 " + std::to_string(i));
        else if (i % 3 == 0) list.push_back(i * 0.25);
        else list.push_back({{"n", i}, {"s", "T\u00e4xt \n" + std::to_string(i)}});
    }
    JsonWriter w;
    w.begin_array();
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i == 2500) w.reserve(w.size() + 3 * 1024 * 1024);
        w.value(list[i]);
    }
    w.end_array();
    const std::size_t size = w.size();
    const std::string text = w.take();
    EXPECT_EQ(text.size(), size);
    EXPECT_EQ(text, readers_text(list));
}

// A text written ahead is placed as it is, and answered without being written again.
TEST(JsonWriter, PlacesTextsWrittenAhead) {
    const std::vector<WrittenJson<std::vector<int>>> lists = {{"[1,2]"}, {"[]"}};
    EXPECT_EQ(json_text(lists), "[[1,2],[]]");
    EXPECT_EQ(json_text(std::optional<WrittenJson<int>>(WrittenJson<int>{"7"})), "7");
}

TEST(JsonWriter, WritesRecordsStraightAsTheirTreesRead) {
    Everything e;
    e.id = -7;
    e.path = "/m/Ärzte/\"Live\"\n.flac";
    e.title = "T \xC3";
    e.channels = 2;
    e.size = std::numeric_limits<std::uint64_t>::max();
    e.offset = -3;
    e.seconds = 180.0;
    e.peak = std::numeric_limits<double>::quiet_NaN();
    e.gain = 0.6f;
    e.loved = true;
    e.tags = {"a", "ü"};
    e.parts = {{"one", 1}, {"two", std::nullopt}};
    e.main = Inner{"m", 3};
    e.flags = {true, false};
    e.extra = {{"k", {1.5, "x"}}};
    e.shade = Shade::dark;
    e.counts = {{"b", 2}, {"a", 1}};
    e.at = Timestamp{std::chrono::seconds{1767225600}};
    Everything blank;
    blank.gain = std::numeric_limits<float>::infinity();
    for (const auto& r : {e, blank}) {
        EXPECT_EQ(json_text(r), dump(json(r)));
        EXPECT_EQ(json_text(r), readers_text(json(r)));
    }
    const std::vector<Everything> list = {e, blank, e};
    EXPECT_EQ(json_text(list), readers_text(json(list)));
    EXPECT_EQ(json_text(std::optional<Everything>()), "null");
    EXPECT_EQ(json_text(std::vector<Inner>()), "[]");
    EXPECT_EQ(json_text(std::string("x")), "\"x\"");
}
