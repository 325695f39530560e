#include <gtest/gtest.h>

#include <limits>

#include "core/error.hpp"
#include "core/json.hpp"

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
        {R"([{"a":1},{"b":1,"b":2}])", "duplicate key in JSON object"},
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
            if (!c.error.empty()) EXPECT_EQ(std::string(e.what()), c.error) << c.text;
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
    struct Case {
        std::string text;
        bool duplicate;
    };
    const Case cases[] = {
        {object_text(3, 2, "k0"), true},
        {object_text(32, 31, "k0"), true},
        {object_text(33, 32, "k0"), true},    // the first key, met again past the direct comparisons
        {object_text(40, 39, "k35"), true},   // both past them
        {object_text(200, 150, "k3"), true},
        {R"({"o":[)" + object_text(50, 49, "k1") + "]}", true},
        {object_text(40), false},
        {object_text(200), false},
        // Keys of one length that differ late, and keys that are prefixes of others.
        {R"({"abcx":1,"abcy":2,"abc":3,"ab":4,"":5})", false},
        {R"({"":1,"":2})", true},
        {R"({"a\u0062":1,"ab":2})", true},  // the same key once escaped
        {"[" + object_text(40) + "," + object_text(40) + "]", false},
    };
    for (const auto& c : cases) {
        if (c.duplicate) {
            try {
                (void)parse_strict(c.text);
                ADD_FAILURE() << "accepted " << c.text;
            } catch (const Error& e) {
                EXPECT_STREQ(e.what(), "duplicate key in JSON object") << c.text;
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
            (void)json::parse(text);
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
