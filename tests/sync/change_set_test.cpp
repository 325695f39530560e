/*
 * Pins the JSON text that change sets, their rows and apply reports are read from and written to.
 * The reader tests feed broken input and compare the complete error message, line and column
 * included, then check which absent fields get a fallback and that an array can stand for an
 * object. The writer tests compare output byte for byte and pass it back through the same readers,
 * which ties the two directions together. The tests work on values and strings alone and share no
 * mutable state.
 */
#include <gtest/gtest.h>

#include "sync/change_set.hpp"

namespace mavelin::sync {
namespace {


// Deduces the row type from the reader passed in, so one helper serves them all. An accepted input
// gives "", which equals none of the expected messages, so a reader that is too lenient fails its
// case; an exception other than ReadError escapes to the test.
template <class R>
std::string error_of(R (*fn)(std::string_view), std::string_view text) {
    try {
        fn(text);
    } catch (const ReadError& e) {
        return e.what();
    }
    return "";
}

// Leaves out the optional fields. It is 191 bytes long, and the columns 191 and 192 expected below
// follow from that: changing the text means changing them.
constexpr const char* kSession =
    R"({"uuid":"u1","key":"k","origin_device":"d","path_hint":"/a.mp3","started_at":"2024-01-01T00:00:00+00:00",)"
    R"("played_duration":120,"was_skipped":false,"was_completed":true,"naturally_ended":true})";

TEST(ChangeSetReader, ExactMessages) {
    struct Case {
        std::string (*read)(std::string_view);
        std::string text;
        std::string message;
    };
    // The readers return different types, so each is wrapped to give a string. Without captures
    // the lambdas convert to the plain function pointer that Case holds.
    auto cs = [](std::string_view t) { return error_of(deserialize_change_set, t); };
    auto ses = [](std::string_view t) { return error_of(deserialize_session_row, t); };
    auto fb = [](std::string_view t) { return error_of(deserialize_feedback_row, t); };
    auto rep = [](std::string_view t) { return error_of(deserialize_apply_report, t); };
    auto ctr = [](std::string_view t) { return error_of(deserialize_counter_row, t); };
    // Columns count bytes from 1. A missing field is reported at the closing brace, as in
    // {"key":"k"} at column 11. For the nesting limit the outer object counts too: with 127 arrays
    // inside it the last bracket, at 5 + 127 = 132, is refused, while 126 arrays pass and the
    // error moves to the end, 5 + 126 + 126 + 1 = 258. Seven report values suffice because the
    // eighth has a fallback, so only what follows them is at fault. The text with a NUL needs its
    // explicit length of 16, or the string would end before that byte.
    const Case cases[] = {
        {cs, R"({"device_id":"d","seq_to":1,"counters":[],"ratings":[],"tags":[],"sessions":[],"feedback":[]})",
         "missing field `more` at line 1 column 93"},
        {cs, R"(["d","f",3])", "invalid length 3, expected struct ChangeSet with 10 elements at line 1 column 10"},
        {cs, "null", "invalid type: null, expected struct ChangeSet at line 1 column 4"},
        {cs, "", "EOF while parsing a value at line 1 column 0"},
        {cs, "{\"device_id\":\"a\",\n\"device_id\":\"b\"}", "duplicate field `device_id` at line 2 column 12"},
        {cs, R"({"more":0})", "invalid type: integer `0`, expected a boolean at line 1 column 9"},
        {cs, R"({"seq_to":1.5})", "invalid type: floating point `1.5`, expected i64 at line 1 column 13"},
        {cs, R"({"seq_to":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 29"},
        {cs, R"({"counters":null})", "invalid type: null, expected a sequence at line 1 column 16"},
        {rep, R"([1,2,3,4,5,6,7] x)", "trailing characters at line 1 column 17"},
        {cs, "{\"x\":" + std::string(127, '[') + std::string(127, ']') + "}", "recursion limit exceeded at line 1 column 132"},
        {cs, "{\"x\":" + std::string(126, '[') + std::string(126, ']') + "}", "missing field `device_id` at line 1 column 258"},
        {ses, R"({"key":"k"})", "missing field `uuid` at line 1 column 11"},
        {ses, R"({"uuid":"u","uuid":"v"})", "duplicate field `uuid` at line 1 column 19"},
        {ses, R"({"was_skipped":1})", "invalid type: integer `1`, expected a boolean at line 1 column 16"},
        {ses, R"({"play_hour":13.0})", "invalid type: floating point `13.0`, expected i64 at line 1 column 17"},
        {ses, R"(["u","k","d","p","s",null,1.0,false,false,false,null,null,null,null])",
         "invalid length 14, expected struct SessionRow with 15 elements at line 1 column 67"},
        {ses, R"(["u","k","d","p","s",null,1.0,false,false,false,null,null,null,null,null,1])",
         "trailing characters at line 1 column 73"},
        {ses, std::string(kSession) + "{}", "trailing characters at line 1 column 192"},
        {fb, R"({"note":null,"note":"x"})", "duplicate field `note` at line 1 column 20"},
        {fb, kSession, "missing field `thumb` at line 1 column 191"},
        {rep, R"({"counters":1,"ratings":1,"tags":1,"sessions":1,"feedback":1})",
         "missing field `tracks_updated` at line 1 column 61"},
        {rep, "[]", "invalid length 1, expected struct ApplyReport with 8 elements at line 1 column 1"},
        {rep, R"({"counters":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 14"},
        {ctr, R"({"plays":3.0})", "invalid type: floating point `3.0`, expected i64 at line 1 column 12"},
        {ctr, R"({"key":"a\q"})", "invalid escape at line 1 column 11"},
        // The separators between tokens, which the parser passes without a word.
        {cs, R"({"device_id":"d",})", "key must be a string at line 1 column 18"},
        {cs, R"({"device_id" "d"})", "expected `:` at line 1 column 14"},
        {cs, R"({"x":[1,]})", "expected value at line 1 column 9"},
        {rep, std::string("[1,2,3,4,5,6,7]\0", 16), "trailing characters at line 1 column 16"},
        {cs, "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {cs, "{\"device_id\":tru", "EOF while parsing a value at line 1 column 16"},
        {cs, R"({"more":tx})", "expected ident at line 1 column 10"},
        {cs, R"({"feed_id":"a)", "EOF while parsing a string at line 1 column 13"},
        {cs, "{\"device_id\":\"a\x01\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 16"},
        {cs, R"({"seq_to":1e999})", "number out of range at line 1 column 15"},
        {cs, R"({"seq_to":1.})", "invalid number at line 1 column 12"},
    };
    // The cases carry no names, so the input is printed to identify a failing one.
    for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.message) << c.text;
}

TEST(ChangeSetReader, FallbacksUnknownKeysAndPositionalForm) {
    // The unknown key "x" holds nested values that must be skipped whole. feed_id, playlists and
    // first_played are left out to show their fallbacks, negative counts are kept, and the integer
    // 30 is accepted for the floating-point play_time.
    auto cs = deserialize_change_set(
        R"({"x":{"deep":[1,{"y":null}]},"device_id":"d","seq_to":-4,"more":true,"counters":[{"key":"k",)"
        R"("device":"e","plays":-3,"skips":0,"completes":0,"play_time":30}],"ratings":[],"tags":[],"sessions":[],)"
        R"("feedback":[]})");
    EXPECT_EQ(cs.feed_id, "");
    EXPECT_EQ(cs.seq_to, -4);
    EXPECT_TRUE(cs.playlists.empty());
    ASSERT_EQ(cs.counters.size(), 1u);
    EXPECT_EQ(cs.counters[0].plays, -3);
    EXPECT_EQ(cs.counters[0].play_time, 30.0);
    EXPECT_FALSE(cs.counters[0].first_played);

    // Nine values in declaration order; the tenth, playlists, is absent and falls back to an empty
    // list just as in the object form.
    auto arr = deserialize_change_set(R"(["d","f",7,false,[],[],[],[],[]])");
    EXPECT_EQ(arr.seq_to, 7);
    EXPECT_TRUE(arr.playlists.empty());

    auto rep = deserialize_apply_report(R"({"counters":1,"ratings":2,"tags":3,"sessions":4,"feedback":5,"tracks_updated":6})");
    EXPECT_EQ(rep.playlists, 0u);
    EXPECT_EQ(rep.tracks_updated, 6u);

    auto s = deserialize_session_row(kSession);
    EXPECT_EQ(s.played_duration, 120.0);
    // Joined with ||, the check holds only when all four fields are empty.
    EXPECT_FALSE(s.ended_at || s.play_hour || s.source || s.data_quality_flag);
}

TEST(ChangeSetWriter, BothKeyOrdersByteForByte) {
    ChangeSet cs;
    cs.device_id = "dev";
    cs.feed_id = "0123456789abcdef";
    cs.seq_to = 9;
    // The unset first_played must appear as null rather than be dropped, and a play_time of 30
    // must be written as 30.0.
    cs.counters.push_back(CounterRow{"k", "dev", 3, 1, 0, 30, std::nullopt, "2024-01-01T00:00:00+00:00"});
    // The name mixes a non-ASCII letter, which stays as it is, with quotes and a backslash, which
    // are escaped. rules_json is a string that contains JSON, so its quotes are escaped too
    // instead of becoming a nested object.
    cs.playlists.push_back(PlaylistRow{"Ärger \"x\"\\", R"({"a":1})", 50, "random", false, "h"});
    EXPECT_EQ(serialize_change_set(cs, KeyOrder::Declaration),
              R"({"device_id":"dev","feed_id":"0123456789abcdef","seq_to":9,"more":false,"counters":[{"key":"k",)"
              R"("device":"dev","plays":3,"skips":1,"completes":0,"play_time":30.0,"first_played":null,)"
              R"("last_played":"2024-01-01T00:00:00+00:00"}],"ratings":[],"tags":[],"sessions":[],"feedback":[],)"
              R"("playlists":[{"name":"Ärger \"x\"\\","rules_json":"{\"a\":1}","limit_n":50,"order_by":"random",)"
              R"("deleted":false,"hlc":"h"}]})");
    // Sorting applies inside the rows as well as at the top level: limit_n comes before name here,
    // but after rules_json in declaration order.
    EXPECT_EQ(serialize_change_set(cs, KeyOrder::Sorted),
              R"({"counters":[{"completes":0,"device":"dev","first_played":null,"key":"k",)"
              R"("last_played":"2024-01-01T00:00:00+00:00","play_time":30.0,"plays":3,"skips":1}],)"
              R"("device_id":"dev","feed_id":"0123456789abcdef","feedback":[],"more":false,"playlists":[{)"
              R"("deleted":false,"hlc":"h","limit_n":50,"name":"Ärger \"x\"\\","order_by":"random",)"
              R"("rules_json":"{\"a\":1}"}],"ratings":[],"seq_to":9,"sessions":[],"tags":[]})");
    // Object fields are matched by key, so the sorted text gives back an equal value although its
    // order differs from the declaration.
    EXPECT_EQ(deserialize_change_set(serialize_change_set(cs, KeyOrder::Sorted)), cs);
    // Eight different numbers make a swapped pair of fields visible. The initializer follows
    // declaration order, with playlists first and ahead last, while the text is sorted by key.
    EXPECT_EQ(serialize_apply_report(ApplyReport{1, 2, 3, 4, 5, 6, 7, 8}),
              R"({"ahead":8,"counters":2,"feedback":6,"playlists":1,"ratings":3,"sessions":5,"tags":4,)"
              R"("tracks_updated":7})");
    // The answer of a device that does not count rows dated ahead of its clock.
    EXPECT_EQ(deserialize_apply_report(
                  R"({"counters":2,"feedback":6,"playlists":1,"ratings":3,"sessions":5,"tags":4,"tracks_updated":7})"),
              (ApplyReport{1, 2, 3, 4, 5, 6, 7, 0}));

}

TEST(ChangeSetWriter, FloatsAndEscapes) {
    // Whole numbers keep a ".0" so that they still read as floating point. The pairs also mark
    // where the exponent form is used: 1e-5 is written out as 0.00001 but 2.5e-7 is not, and
    // 123456789012345.0 stays plain while 1e16 does not.
    const std::pair<double, const char*> floats[] = {{0.0, "0.0"},   {215.0, "215.0"}, {12.5, "12.5"},
                                                     {-3.25, "-3.25"}, {1e16, "1e16"},  {2.5e-7, "2.5e-7"},
                                                     {1e-5, "0.00001"}, {0.1, "0.1"},   {123456789012345.0, "123456789012345.0"}};
    for (auto [v, t] : floats) EXPECT_EQ(json_float_text(v), t) << v;
    SessionRow r{"u", "k", "d", "a\x01\tb/ü", "s"};
    const auto text = serialize_session_row(r);
    EXPECT_NE(text.find(R"("path_hint":"a\u0001\tb/ü")"), std::string::npos) << text;
    EXPECT_EQ(deserialize_session_row(text), r);
}

// A store written by another program or an older build can hold a path or name whose
// bytes are no text. The change set still reads on the other side, with those bytes as
// U+FFFD, so one such row does not stop every later change from reaching the peer.
TEST(ChangeSetWriter, BytesThatAreNoTextStillMakeAReadableChangeSet) {
    ChangeSet cs;
    cs.device_id = "d";
    // In UTF-8, FF can never occur, and E9 opens a three-byte sequence that the dot breaks off.
    // Each must turn into one replacement character, with the ".mp3" after it kept.
    cs.sessions.push_back(SessionRow{"u", "k\xFF", "d", "/m/caf\xE9.mp3", "s"});
    // C3 opens a two-byte sequence, cut off here by the end of the text.
    cs.tags.push_back(TagRow{"k", "t\xC3", false, "h"});
    for (auto order : {KeyOrder::Declaration, KeyOrder::Sorted}) {
        const auto text = serialize_change_set(cs, order);
        // Declared outside the macro, whose statement runs in a block of its own, so that the
        // checks below can use it.
        ChangeSet read;
        ASSERT_NO_THROW(read = deserialize_change_set(text)) << text;
        ASSERT_EQ(read.sessions.size(), 1u);
        EXPECT_EQ(read.sessions[0].key, "k\uFFFD");
        EXPECT_EQ(read.sessions[0].path_hint, "/m/caf\uFFFD.mp3");
        ASSERT_EQ(read.tags.size(), 1u);
        EXPECT_EQ(read.tags[0].tag, "t\uFFFD");
    }
    // Valid text must come back unchanged, so the replacement may touch nothing but broken bytes.
    const SessionRow plain{"u", "k", "d", "/m/ok.mp3", "s"};
    EXPECT_EQ(deserialize_session_row(serialize_session_row(plain)), plain);
}

}  // namespace
}  // namespace mavelin::sync
