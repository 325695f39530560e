/*
 * Runs plain C++ functions as IPC commands and checks the exact text each call answers with. The
 * run helper builds a call named `cmd`, passes it with the body and its key list to
 * ipc::detail::run_guarded, and returns what the responder was given. Keys pair with the body's
 * parameters by position, so a test must list them in parameter order. A parameter such as
 * Counter& is filled from the app's managed state instead of the JSON, so it has to be managed
 * before the call.
 */
#include <gtest/gtest.h>

#include "ipc/command_registry.hpp"
#include "core/path_argument.hpp"
#include "support/test_app.hpp"

using namespace mavelin;

namespace {

struct Counter {
    // Goes up when a body really runs, which shows that a call refused during argument decoding
    // never reached it.
    int hits = 0;
};

struct Item {
    std::string path;
    std::optional<std::uint32_t> year;
};
// The order given here matters: a record may also arrive as an array, and ["/b", 1999] is then
// read as path, then year.
MAVELIN_RECORD(Item, path, year)

double seek_body(Counter& c, double position) {
    ++c.hits;
    return position;
}
void nothing_body() {}
Result<std::string> failing_body() { return fail("Failed to get artists: disk I/O error"); }
int throwing_body() { throw std::out_of_range("vector index"); }
int error_body() { throw Error("DB: locked"); }
// Puts what was decoded into one string: rating 3, a null artist and two items give 3|-|2.
std::string mixed_body(std::uint8_t rating, std::optional<std::string> artist, std::vector<Item> items) {
    return std::to_string(rating) + "|" + artist.value_or("-") + "|" + std::to_string(items.size());
}
int band_body(std::uint64_t band) { return static_cast<int>(band); }
bool flag_body(bool b) { return b; }

// Runs one body as a command and returns its answer. Null `args` stand for a call whose payload
// was bytes, not JSON.
template <class F>
test::Answer run(F* fn, std::vector<std::string> keys, std::optional<json> args, App& app) {
    test::Answer out;
    ipc::Call call;
    call.name = "cmd";
    call.args = std::move(args);
    call.app = &app;
    // The lambda holds a reference to the local `out`, so the answer must come before run_guarded
    // returns; a later one would write to a dead object.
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
        // `controller` is absent from the JSON in each case, since that parameter comes from the
        // managed state; its key still needs a place in the list to keep the positions aligned.
        auto a = run(&seek_body, {"controller", "position"}, std::optional<json>(c.args), app);
        EXPECT_EQ(a.ok, c.ok) << c.args;
        EXPECT_EQ(c.ok ? a.text : a.error(), c.text) << c.args;
    }
    // Two of the five cases decode, 12 and 1.5, so the body ran twice.
    EXPECT_EQ(app.state().get<Counter>()->hits, 2);
}

TEST(Wrapper, IntegersRefuseFractionsRangeAndStrings) {
    test::TestApp app;
    // 5.0 is refused although it is whole, because the JSON library stores it as a floating point
    // number; -1 is refused because the parameter is unsigned.
    for (auto [args, ok] : std::vector<std::pair<json, bool>>{{{{"band", 2}}, true},
                                                              {{{"band", 2.5}}, false},
                                                              {{{"band", 5.0}}, false},
                                                              {{{"band", -1}}, false},
                                                              {{{"band", "5"}}, false}}) {
        EXPECT_EQ(run(&band_body, {"band"}, std::optional<json>(args), app).ok, ok) << args;
    }
    EXPECT_FALSE(run(&flag_body, {"b"}, json{{"b", 1}}, app).ok);
    // 255 is the largest std::uint8_t and 256 the first value past it, which must fail and not
    // wrap to 0. The missing `artist` is accepted because that parameter is optional.
    EXPECT_TRUE(run(&mixed_body, {"rating", "artist", "items"}, json{{"rating", 255}, {"items", json::array()}}, app).ok);
    EXPECT_FALSE(run(&mixed_body, {"rating", "artist", "items"}, json{{"rating", 256}, {"items", json::array()}}, app).ok);
}

TEST(Wrapper, OptionalsRecordsAndFirstFailureOnly) {
    test::TestApp app;
    // Null reads as an empty optional. The two items arrive in both record forms, an object and an
    // array, and the answer is JSON text, hence the quotes around the string.
    auto ok = run(&mixed_body, {"rating", "artist", "items"},
                  json{{"rating", 3}, {"artist", nullptr}, {"items", {{{"path", "/a"}}, {"/b", 1999}}}}, app);
    EXPECT_EQ(ok.text, "\"3|-|2\"");
    // `rating` is missing, `artist` has the wrong type and `items` is missing too, yet the error
    // names the first key in the list alone.
    auto first = run(&mixed_body, {"rating", "artist", "items"}, json{{"artist", 5}}, app);
    EXPECT_EQ(first.error(), "invalid args `rating` for command `cmd`: command cmd missing required key rating");
    auto bad_record = run(&mixed_body, {"rating", "artist", "items"}, json{{"rating", 1}, {"items", {{{"year", 1}}}}}, app);
    EXPECT_NE(bad_record.error().find("missing field `path`"), std::string::npos) << bad_record.error();
    // A number inside a record is read as an argument is: the reader library's own
    // conversion took 1999.5 for 1999, true for 1 and -1 for 4294967295.
    for (const json& year : {json(1999.5), json(-1), json(true), json("1999"), json(4294967296)}) {
        // 4294967296 is 2^32, one more than a std::uint32_t can hold.
        auto bad = run(&mixed_body, {"rating", "artist", "items"},
                       json{{"rating", 1}, {"items", {{{"path", "/a"}, {"year", year}}}}}, app);
        EXPECT_FALSE(bad.ok) << year;
        EXPECT_NE(bad.error().find("expected u32"), std::string::npos) << bad.error();
    }
    // The arrays are spelled out because the JSON library would read the braces {{"/a", 2.5}} as
    // an object with the key "/a".
    auto by_place = run(&mixed_body, {"rating", "artist", "items"}, json{{"rating", 1}, {"items", json::array({json::array({"/a", 2.5})})}}, app);
    EXPECT_NE(by_place.error().find("invalid type: floating point `2.5`, expected u32"), std::string::npos)
        << by_place.error();
    auto bytes = run(&band_body, {"band"}, std::nullopt, app);
    EXPECT_EQ(bytes.error(),
              "invalid args `band` for command `cmd`: command cmd expected a value for key band but the IPC call used a "
              "bytes payload");
}

TEST(Wrapper, ResultsStateAndEscapingExceptions) {
    test::TestApp app;
    EXPECT_EQ(run(&nothing_body, {}, json::object(), app).text, "null");
    EXPECT_EQ(run(&failing_body, {}, json::object(), app).error(), "Failed to get artists: disk I/O error");
    // No Counter was managed in this app, so the call fails even though `position` is valid.
    auto missing = run(&seek_body, {"controller", "position"}, json{{"position", 1}}, app);
    EXPECT_EQ(missing.error(),
              "state not managed for field `controller` on command `cmd`. You must call `.manage()` before using this "
              "command");
    // An exception thrown by a body does not leave run_guarded; its what() text becomes the error.
    auto thrown = run(&throwing_body, {}, json::object(), app);
    EXPECT_FALSE(thrown.ok);
    EXPECT_EQ(thrown.error(), "vector index");
    EXPECT_EQ(run(&error_body, {}, json::object(), app).error(), "DB: locked");
}

namespace {

struct Move {
    StoredPathArgument old_path;
    StoredPathArgument new_path;
    // A plain string beside two paths, so a NUL byte is accepted here and refused in the other
    // fields.
    std::string note;
};
MAVELIN_RECORD(Move, old_path, new_path, note)

std::string paths_body(PathArgument path, std::optional<std::vector<PathArgument>> more, std::vector<Move> moves,
                       std::string title) {
    std::string out = path + "|" + title;
    // value_or returns a temporary vector, which the range-for keeps alive until the loop ends.
    for (const auto& m : more.value_or(std::vector<PathArgument>{})) out += "|" + m;
    for (const auto& m : moves) out += "|" + m.old_path + ">" + m.new_path;
    return out;
}
std::string stored_body(StoredPathArgument path) { return path; }

}  // namespace

// Whether a text is a path is told by the type the body takes it as, at any depth and
// whatever its key: the old check by name missed "new_path" inside a list of records.
TEST(PathArguments, ANulByteIsRefusedWhereATextBecomesAPath) {
    using namespace std::string_literals;
    test::TestApp app;
    // The s suffix keeps the whole literal; as a plain C string it would end at the NUL and read
    // /etc/passwd.
    const std::string nul = "/etc/passwd\0.m3u"s;
    const std::vector<std::string> keys{"path", "more", "moves", "title"};
    const std::string refused = ": a path must not hold a NUL byte";
    struct Case {
        json args;
        std::string answer;  // the result text, or the error
        bool ok;
    } cases[] = {
        {{{"path", "/a.mp3"}, {"moves", json::array()}, {"title", "t\0"s}}, "\"/a.mp3|t\\u0000\"", true},
        {{{"path", nul}, {"moves", json::array()}, {"title", "t"}}, "invalid args `path` for command `cmd`" + refused, false},
        {{{"path", "/a"}, {"more", {"/b", nul}}, {"moves", json::array()}, {"title", "t"}},
         "invalid args `more` for command `cmd`" + refused, false},
        {{{"path", "/a"},
          {"moves", {{{"old_path", "/x"}, {"new_path", "/y"}, {"note", "\0"s}}, {{"old_path", "/x"}, {"new_path", nul}, {"note", ""}}}},
          {"title", "t"}},
         "invalid args `moves` for command `cmd`" + refused, false},
        {{{"path", "/a"}, {"moves", json::array({json::array({nul, "/y", ""})})}, {"title", "t"}},
         "invalid args `moves` for command `cmd`" + refused, false},
        {{{"path", 3}, {"moves", json::array()}, {"title", "t"}},
         "invalid args `path` for command `cmd`: invalid type: integer `3`, expected a string", false},
    };
    for (const auto& c : cases) {
        auto a = run(&paths_body, keys, std::optional<json>(std::in_place, c.args), app);
        EXPECT_EQ(a.ok, c.ok) << c.args.dump();
        // Chosen by the actual outcome, so an unexpected failure prints its error text.
        EXPECT_EQ(a.ok ? a.text : a.error(), c.answer) << c.args.dump();
    }
}

TEST(PathArguments, AStoredPathLosesRemoteCredentials) {
    test::TestApp app;
    struct Case {
        const char* in;
        const char* kept;
    } cases[] = {
        {"/music/a.flac", "/music/a.flac"},
        {"http://nas/rest/stream?u=al&t=ab12&s=xy&v=1.16.1&c=app&id=t9", "source://subsonic/t9"},
        {"https://me:pw@host/a.mp3?api_key=k&q=1#f", "https://host/a.mp3?q=1#f"},
        {"http://radio.example/live", "http://radio.example/live"},
        {"source://jellyfin/abc", "source://jellyfin/abc"},
    };
    for (const auto& c : cases) {
        auto a = run(&stored_body, {"path"}, json{{"path", c.in}}, app);
        ASSERT_TRUE(a.ok) << a.text;
        EXPECT_EQ(a.value(), c.kept) << c.in;
    }
    // The same stripping applies to path fields inside a list of records. With `p` gone no query
    // is left, so the question mark goes too; the two bars in the answer enclose the empty title.
    auto record = run(&paths_body, {"path", "more", "moves", "title"},
                      json{{"path", "/a"},
                           {"moves", {{{"old_path", "https://u:p@h/x"}, {"new_path", "http://h/y?p=enc:00"}, {"note", ""}}}},
                           {"title", ""}},
                      app);
    EXPECT_EQ(record.value(), "/a||https://h/x>http://h/y");
}
