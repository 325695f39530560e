#include <gtest/gtest.h>

#include "ipc/command_registry.hpp"
#include "ipc/path_arguments.hpp"
#include "support/test_app.hpp"

using namespace mavelin;

namespace {

struct Counter {
    int hits = 0;
};

struct Item {
    std::string path;
    std::optional<std::uint32_t> year;
};
MAVELIN_RECORD(Item, path, year)

double seek_body(Counter& c, double position) {
    ++c.hits;
    return position;
}
void nothing_body() {}
Result<std::string> failing_body() { return fail("Failed to get artists: disk I/O error"); }
int throwing_body() { throw std::out_of_range("vector index"); }
int error_body() { throw Error("DB: locked"); }
std::string mixed_body(std::uint8_t rating, std::optional<std::string> artist, std::vector<Item> items) {
    return std::to_string(rating) + "|" + artist.value_or("-") + "|" + std::to_string(items.size());
}
int band_body(std::uint64_t band) { return static_cast<int>(band); }
bool flag_body(bool b) { return b; }

template <class F>
test::Answer run(F* fn, std::vector<std::string> keys, std::optional<json> args, App& app) {
    test::Answer out;
    ipc::Call call;
    call.name = "cmd";
    call.args = std::move(args);
    call.app = &app;
    call.responder = ipc::Responder([&](bool ok, std::string text) { out = {ok, std::move(text)}; });
    ipc::detail::run_guarded(fn, call, keys);
    return out;
}

}  // namespace

TEST(Wrapper, ArgumentDecodingTexts) {
    test::TestApp app;
    app.state().manage(std::make_shared<Counter>());
    struct Case {
        json args;
        bool ok;
        std::string text;
    } cases[] = {
        {json::object(), false,
         "invalid args `position` for command `cmd`: command cmd missing required key position"},
        {{{"position", "12"}}, false,
         "invalid args `position` for command `cmd`: invalid type: string \"12\", expected f64"},
        {{{"position", nullptr}}, false, "invalid args `position` for command `cmd`: invalid type: null, expected f64"},
        {{{"position", 12}}, true, "12.0"},
        {{{"position", 1.5}, {"extra", true}}, true, "1.5"},
    };
    for (const auto& c : cases) {
        auto a = run(&seek_body, {"controller", "position"}, std::optional<json>(c.args), app);
        EXPECT_EQ(a.ok, c.ok) << c.args;
        EXPECT_EQ(c.ok ? a.text : a.error(), c.text) << c.args;
    }
    EXPECT_EQ(app.state().get<Counter>()->hits, 2);
}

TEST(Wrapper, IntegersRefuseFractionsRangeAndStrings) {
    test::TestApp app;
    for (auto [args, ok] : std::vector<std::pair<json, bool>>{{{{"band", 2}}, true},
                                                              {{{"band", 2.5}}, false},
                                                              {{{"band", 5.0}}, false},
                                                              {{{"band", -1}}, false},
                                                              {{{"band", "5"}}, false}}) {
        EXPECT_EQ(run(&band_body, {"band"}, std::optional<json>(args), app).ok, ok) << args;
    }
    EXPECT_FALSE(run(&flag_body, {"b"}, json{{"b", 1}}, app).ok);
    EXPECT_TRUE(run(&mixed_body, {"rating", "artist", "items"}, json{{"rating", 255}, {"items", json::array()}}, app).ok);
    EXPECT_FALSE(run(&mixed_body, {"rating", "artist", "items"}, json{{"rating", 256}, {"items", json::array()}}, app).ok);
}

TEST(Wrapper, OptionalsRecordsAndFirstFailureOnly) {
    test::TestApp app;
    auto ok = run(&mixed_body, {"rating", "artist", "items"},
                  json{{"rating", 3}, {"artist", nullptr}, {"items", {{{"path", "/a"}}, {"/b", 1999}}}}, app);
    EXPECT_EQ(ok.text, "\"3|-|2\"");
    auto first = run(&mixed_body, {"rating", "artist", "items"}, json{{"artist", 5}}, app);
    EXPECT_EQ(first.error(), "invalid args `rating` for command `cmd`: command cmd missing required key rating");
    auto bad_record = run(&mixed_body, {"rating", "artist", "items"}, json{{"rating", 1}, {"items", {{{"year", 1}}}}}, app);
    EXPECT_NE(bad_record.error().find("missing field `path`"), std::string::npos) << bad_record.error();
    auto bytes = run(&band_body, {"band"}, std::nullopt, app);
    EXPECT_EQ(bytes.error(),
              "invalid args `band` for command `cmd`: command cmd expected a value for key band but the IPC call used a "
              "bytes payload");
}

TEST(Wrapper, ResultsStateAndEscapingExceptions) {
    test::TestApp app;
    EXPECT_EQ(run(&nothing_body, {}, json::object(), app).text, "null");
    EXPECT_EQ(run(&failing_body, {}, json::object(), app).error(), "Failed to get artists: disk I/O error");
    auto missing = run(&seek_body, {"controller", "position"}, json{{"position", 1}}, app);
    EXPECT_EQ(missing.error(),
              "state not managed for field `controller` on command `cmd`. You must call `.manage()` before using this "
              "command");
    auto thrown = run(&throwing_body, {}, json::object(), app);
    EXPECT_FALSE(thrown.ok);
    EXPECT_EQ(thrown.error(), "vector index");
    EXPECT_EQ(run(&error_body, {}, json::object(), app).error(), "DB: locked");
}

TEST(PathArguments, ANulByteInAnyPathIsFound) {
    using namespace std::string_literals;
    const std::string nul = "/etc/passwd\0.m3u"s;
    struct Case {
        json args;
        std::optional<std::string> key;
    } cases[] = {
        {{{"path", nul}}, "path"},
        {{{"contents", "x"}, {"path", "/ok.txt"}, {"csvPath", nul}}, "csvPath"},
        {{{"paths", {"/a.mp3", nul}}}, "paths"},
        {{{"targetFolder", nul}}, "targetFolder"},
        // A path inside a record, inside a list.
        {{{"tracks", {{{"path", "/a.mp3"}}, {{"path", nul}, {"title", "t"}}}}}, "tracks"},
        {{{"data", {{"queue", {{{"trackPath", nul}}}}}}}, "data"},
        // Texts that are no paths may hold one; clean paths pass.
        {{{"path", "/a.mp3"}, {"contents", "a\0b"s}, {"title", "\0"s}}, std::nullopt},
        {{{"paths", json::array()}, {"path", nullptr}, {"pathology", nul}}, std::nullopt},
        {json::array({nul}), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ipc::nul_path_argument(c.args), c.key) << c.args.dump();
}

// A tree from a page may nest deeper than any stack holds; the walk must still reach a path
// at the bottom, and pass a clean tree, without running out of stack.
TEST(PathArguments, DeepTreesAreWalkedWithoutTheCallStack) {
    using namespace std::string_literals;
    constexpr int kLevels = 300'000;
    json args = json::object();
    json* at = &args;
    for (int i = 0; i < kLevels; ++i) {
        (*at)["children"] = json::array({json::object()});
        at = &(*at)["children"][0];
    }
    EXPECT_EQ(ipc::nul_path_argument(args), std::nullopt);
    (*at)["path"] = "/a.mp3\0.m3u"s;
    EXPECT_EQ(ipc::nul_path_argument(args), "children");
}
