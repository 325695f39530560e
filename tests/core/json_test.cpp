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
