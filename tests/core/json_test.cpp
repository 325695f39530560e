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
