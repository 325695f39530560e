/*
 * Checks how track records and album art turn into JSON and back. Records are written either as
 * text with members in a fixed order or as a JSON value, and the decoders read text, objects and
 * positional arrays. Valid input must come back equal to what was written, while malformed input
 * must yield a particular error message, which the tests compare word for word or by its
 * beginning. Each test builds its own records, so they share no state and can run in any order.
 */
#include "audio/track_metadata.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace mavelin::audio {
namespace {

TEST(TrackRecords, TextFormWritesEveryMemberInOrder) {
    TrackMetadata m;
    m.path = "/m/a.flac";
    // Unset members are written as null, not left out. The whole string is compared, so adding,
    // renaming or moving a member fails here.
    EXPECT_EQ(to_json_text(m),
              "{\"path\":\"/m/a.flac\",\"title\":null,\"artist\":null,\"album\":null,\"duration\":null,"
              "\"bitrate\":null,\"sample_rate\":null,\"channels\":null,\"replaygain\":null,\"year\":null,"
              "\"genre\":null,\"track_number\":null,\"track_total\":null,\"disc_number\":null,\"disc_total\":null,"
              "\"album_artist\":null,\"composer\":null,\"comment\":null,\"file_size\":null}");
    m.duration = 215.0;
    m.channels = 2;
    // The tab and the quotes must come out escaped, while the ü stays as it is.
    m.title = "Tab\t\"q\" ü";
    m.replaygain = ReplayGainInfo{-6.5, 0.98, std::nullopt, std::nullopt, true};
    std::string t = to_json_text(m);
    // The trailing comma pins the fraction: a duration written as 215 would not match.
    EXPECT_NE(t.find("\"duration\":215.0,"), std::string::npos) << t;
    EXPECT_NE(t.find("\"title\":\"Tab\\t\\\"q\\\" ü\""), std::string::npos) << t;
    EXPECT_NE(t.find("\"replaygain\":{\"track_gain\":-6.5,\"track_peak\":0.98,\"album_gain\":null,"
                     "\"album_peak\":null,\"from_tags\":true}"),
              std::string::npos)
        << t;
    // JSON has no NaN or infinity. The text must still parse, and the duration then reads back as
    // absent.
    for (double bad : {NAN, INFINITY}) {
        m.duration = bad;
        auto back = decode_track_metadata_text(to_json_text(m));
        ASSERT_TRUE(back.ok()) << back.error();
        EXPECT_FALSE(back.value().duration);
    }
    EXPECT_EQ(to_json_text(std::vector<TrackMetadata>{}), "[]");
    EXPECT_EQ(to_json_text(AlbumArt{"AAA=", "image/png"}), "{\"data\":\"AAA=\",\"mime_type\":\"image/png\"}");
}

TEST(TrackRecords, ValueFormIsSortedByKey) {
    TrackMetadata m;
    m.path = "p";
    m.replaygain = ReplayGainInfo{.from_tags = true};
    sorted_json v = m;
    std::string t = v.dump();
    // rfind with position 0 matches only at the very start, so this is a prefix test.
    EXPECT_EQ(t.rfind("{\"album\":null,\"album_artist\":null,\"artist\"", 0), 0u) << t;
    EXPECT_NE(t.find("\"replaygain\":{\"album_gain\":null,\"album_peak\":null,\"from_tags\":true"), std::string::npos);
    EXPECT_EQ(t.substr(t.size() - 12), "\"year\":null}");
}

TEST(TrackRecords, RoundTripsThroughTextAndValue) {
    // The file size needs more than 32 bits, so a narrowing on either path would break the
    // equality.
    TrackMetadata m{"/x.mp3", "T", "A", "Al", 1.25, 320, 44100, 2, ReplayGainInfo{-1, 1, -2, 0.5, true}, 2001,
                    "G", 1, 10, 1, 2, "AA", "C", "Co", 123456789012ull};
    auto back = decode_track_metadata_text(to_json_text(m));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back.value(), m);
    json v = m;
    auto from_value = decode_track_metadata(v);
    ASSERT_TRUE(from_value.ok());
    EXPECT_EQ(from_value.value(), m);
    // The positional form: 19 elements in declaration order.
    json arr = json::array();
    // The array takes its order from the object's members, so this relies on json keeping
    // declaration order. Sorted by key, album would land in the first place, where path is
    // expected.
    for (auto& [k, val] : v.items()) arr.push_back(val);
    auto from_array = decode_track_metadata(arr);
    ASSERT_TRUE(from_array.ok()) << from_array.error();
    EXPECT_EQ(from_array.value(), m);
}

TEST(TrackRecords, DecodingErrors) {
    // Several cases sit on a limit: 256 is one past a u8, and 18 and 20 elements surround the 19
    // allowed. A whole number is accepted for duration, but 320.0 is refused for bitrate. Unknown
    // members are ignored, repeated known ones are not.
    struct {
        const char* text;
        const char* error;  // expected start of the message; null: decodes
    } cases[] = {
        {R"({"path":"p"})", nullptr},
        {R"({"path":"p","extra":[1,2],"front_end_id":7})", nullptr},
        {R"({"path":"p","duration":215})", nullptr},
        {R"({"path":"p","replaygain":null})", nullptr},
        {R"({})", "missing field `path`"},
        {R"({"path":null})", "invalid type: null, expected a string"},
        {R"({"path":5})", "invalid type: integer `5`, expected a string"},
        {R"({"path":"p","title":null,"title":"x"})", "duplicate field `title`"},
        {R"({"path":"p","bitrate":320.0})", "invalid type: floating point `320"},
        {R"({"path":"p","channels":256})", "invalid value: integer `256`, expected u8"},
        {R"({"path":"p","year":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"path":"p","duration":"1"})", "invalid type: string"},
        {R"({"path":"p","replaygain":{"track_gain":1}})", "missing field `from_tags`"},
        {R"({"path":"p","replaygain":{"from_tags":null}})", "invalid type: null, expected a boolean"},
        {R"({"path":"p","replaygain":{"from_tags":true,"from_tags":false}})", "duplicate field `from_tags`"},
        {R"("p")", "invalid type: string \"p\", expected struct TrackMetadata"},
        {R"(["p",null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null])",
         "invalid length 18, expected struct TrackMetadata with 19 elements"},
        {R"(["p",null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null])",
         "invalid length 20, expected fewer elements in array"},
        {R"(  {"path":"p"}  )", nullptr},
    };
    for (const auto& c : cases) {
        auto r = decode_track_metadata_text(c.text);
        if (!c.error) {
            EXPECT_TRUE(r.ok()) << c.text << ": " << r.error();
            continue;
        }
        ASSERT_FALSE(r.ok()) << c.text;
        // Only the start is compared, so an entry may stop early, as the one ending in 320 does.
        EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << c.text << " -> " << r.error();
    }
    auto trailing = decode_track_metadata_text(R"({"path":"p"} x)");
    ASSERT_FALSE(trailing.ok());
    EXPECT_NE(trailing.error().find("line 1"), std::string::npos) << trailing.error();
    // Bytes after a NUL are trailing bytes too, not the end of the text.
    using namespace std::string_view_literals;
    auto nul = decode_track_metadata_text("{\"path\":\"p\"}\n \0{"sv);
    ASSERT_FALSE(nul.ok());
    EXPECT_EQ(nul.error(), "parse error at line 2, column 2: NUL byte in JSON text");
}

TEST(TrackRecords, AlbumArtAndListDecoding) {
    auto empty = decode_album_art_text("{}");
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error(), "missing field `data`");
    auto no_mime = decode_album_art_text(R"({"data":"AA=="})");
    ASSERT_FALSE(no_mime.ok());
    EXPECT_EQ(no_mime.error(), "missing field `mime_type`");
    auto arr = decode_album_art(json::array({"AA==", "image/png"}));
    ASSERT_TRUE(arr.ok());
    EXPECT_EQ(arr.value().mime_type, "image/png");
    auto short_arr = decode_album_art(json::array({"AA=="}));
    ASSERT_FALSE(short_arr.ok());
    EXPECT_EQ(short_arr.error(), "invalid length 1, expected struct AlbumArt with 2 elements");

    auto none = decode_track_list(json::array());
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none.value().empty());
    // One bad element fails the whole list, even after two good ones.
    json list = json::parse(R"([{"path":"a"},{"path":"b"},{"title":"no path"}])");
    auto bad = decode_track_list(list);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "missing field `path`");
    EXPECT_FALSE(decode_track_list(json::object()).ok());
}

}  // namespace
}  // namespace mavelin::audio
