// The Cast message codec and the payload readers: the bytes on the wire and what malformed
// messages and replies give.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/hex.hpp"
#include "sinks/cast_channel.hpp"
#include "sinks/cast_payload.hpp"
#include "sinks/chromecast.hpp"

namespace mavelin::sinks {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Takes ints so that hex values and character literals can stand side by side without casts; each
// is narrowed to one byte.
Bytes bytes(std::initializer_list<int> v) {
    Bytes out;
    for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
    return out;
}
// The left side is taken by value and extended, so expected messages can be chained from pieces in
// wire order.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// Gives the characters alone, without terminator or length; the length byte in front has to be
// written out by the caller.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(CastCodec, TheConnectAndPingMessagesAreExact) {
    const auto connect = encode_cast_message("sender-0", "receiver-0", kCastConnectionNs, R"({"type":"CONNECT"})");
    // The sum is 2 for field 1, 10 and 12 for the two ids, 42 for the namespace, 2 for field 5 and
    // 20 for the payload.
    ASSERT_EQ(connect.size(), 88u);  // 92 bytes with the 4-byte prefix
    // A key byte is the field number times 8 plus the wire type: 0x12 is field 2 with a length,
    // 0x28 is field 5 as a varint. Fields 1 and 5 are written although their value is zero.
    const Bytes want = bytes({0x08, 0x00, 0x12, 0x08}) + text("sender-0") + bytes({0x1A, 0x0A}) + text("receiver-0") +
                       bytes({0x22, 0x28}) + text(kCastConnectionNs) + bytes({0x28, 0x00, 0x32, 0x12}) +
                       text(R"({"type":"CONNECT"})");
    EXPECT_EQ(connect, want);
    // Four bytes less than CONNECT: the namespace is one character shorter and the payload three.
    EXPECT_EQ(encode_cast_message("sender-0", "receiver-0", kCastHeartbeatNs, R"({"type":"PING"})").size(), 84u);

    // Empty texts still get their key and a zero length.
    const auto empty = encode_cast_message("sender-0", "", "", "");
    // Offset 12 is where the destination starts, after 2 bytes for field 1 and 2 + 8 for
    // "sender-0".
    EXPECT_EQ(Bytes(empty.begin() + 12, empty.begin() + 14), bytes({0x1A, 0x00}));

    // Length varints at the one-byte boundary and beyond.
    for (auto [n, len] : {std::pair{127, bytes({0x7F})}, {128, bytes({0x80, 0x01})}, {300, bytes({0xAC, 0x02})}}) {
        Bytes out;
        // A length carries 7 bits per byte, lowest first, with the high bit set while more follow:
        // 300 is 2 * 128 + 44, so 44 + 128 gives 0xAC and then comes 0x02.
        write_length_delimited(out, 6, std::string(n, 'x'));
        EXPECT_EQ(Bytes(out.begin(), out.begin() + 1 + len.size()), bytes({0x32}) + len) << n;
        // One key byte, the length bytes and the n characters, with nothing behind them.
        EXPECT_EQ(out.size(), 1 + len.size() + n);
    }
}

TEST(CastCodec, VarintsAreReadToTenBytes) {
    // Nine bytes give 63 bits, so the tenth supplies only bit 63, as in the case of nine 0x80 and
    // a 0x01. A tenth byte that announces another one is refused.
    struct Case {
        Bytes in;
        std::optional<std::uint64_t> value;
        // The position is checked on failure too: a number cut off after one byte leaves it at 1,
        // and the eleven-byte input stops at 10.
        std::size_t end;
    } cases[] = {
        {bytes({0x00}), 0, 1},
        {bytes({0xAC, 0x02}), 300, 2},
        {bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), ~std::uint64_t{0}, 10},
        {bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}), std::uint64_t{1} << 63, 10},
        {bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x81}), std::nullopt, 10},
        {bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}), std::nullopt, 10},
        {bytes({0x80}), std::nullopt, 1},
        {Bytes{}, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        std::size_t pos = 0;
        EXPECT_EQ(read_varint(c.in, pos), c.value) << to_hex(c.in);
        EXPECT_EQ(pos, c.end) << to_hex(c.in);
    }
}

TEST(CastCodec, PayloadDecoding) {
    // Field 6 alone, so that each case decides what stands before or after it.
    const auto field6 = [](std::string_view s) { Bytes b; write_length_delimited(b, 6, s); return b; };
    const Bytes src = bytes({0x12, 0x01, 'a'});
    // A skipped field must be passed at its exact width, or the next key is read from the middle
    // of a value. In the case with unknown fields, 0x38 takes a varint, 0x41 eight bytes, 0x4A a
    // length and its two bytes, and 0x55 four bytes.
    struct Case {
        const char* what;
        Bytes message;
        // Empty both when the message is malformed and when it is well formed but has no field 6;
        // the decoder does not tell the two apart.
        std::optional<std::string> payload;
    } cases[] = {
        {"round trip, non-ASCII", encode_cast_message("sender-0", "t-1", kCastMediaNs, R"({"n":"Küche"})"), R"({"n":"Küche"})"},
        {"field 6 first", field6("p") + bytes({0x08, 0x00}) + src, "p"},
        {"unknown fields of types 0, 1, 2, 5 before it",
         bytes({0x38, 0x96, 0x01, 0x41, 1, 2, 3, 4, 5, 6, 7, 8, 0x4A, 0x02, 'x', 'y', 0x55, 1, 2, 3, 4}) + field6("p"), "p"},
        {"two payloads: the first", field6("one") + field6("two"), "one"},
        {"two-byte key", bytes({0xB2, 0x00, 0x01, 'q'}), "q"},
        {"field 6 as a varint is skipped", bytes({0x30, 0x05}) + field6("p"), "p"},
        {"empty", Bytes{}, std::nullopt},
        {"ends after a skipped field", bytes({0x08, 0x00}) + src, std::nullopt},
        {"group before it", bytes({0x0B}) + field6("p"), std::nullopt},
        {"end group before it", bytes({0x0C}) + field6("p"), std::nullopt},
        {"length one past the end", bytes({0x32, 0x03, 'a', 'b'}), std::nullopt},
        {"invalid UTF-8", bytes({0x32, 0x02, 0xC3, 0x28}), std::nullopt},
        {"cut-off key", bytes({0x08, 0x00, 0x80}), std::nullopt},
        {"skipped length past the end", bytes({0x12, 0x7F, 'a'}), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_cast_payload(c.message), c.payload) << c.what;
}

TEST(CastPayload, ReceiverStatusAndPlayerState) {
    // Three entries: another application, the wanted one without a session id, and the wanted one
    // complete.
    const std::string apps =
        R"({"status":{"applications":[{"appId":"233637DE","transportId":"yt","sessionId":"y"},)"
        R"({"appId":"CC1AD845","transportId":"t-0"},{"appId":"CC1AD845","transportId":"t-1","sessionId":"s-1"}]}})";
    // A matching appId is not enough: the entry with "t-0" lacks a sessionId and is passed over in
    // favour of "t-1".
    auto app = parse_receiver_status(apps, "CC1AD845");
    ASSERT_TRUE(app);
    EXPECT_EQ(app->transport_id, "t-1");
    EXPECT_EQ(app->session_id, "s-1");
    // A missing list, text that is not JSON and an object in place of the list all give no
    // application instead of an exception.
    for (const char* none : {R"({"status":{"volume":{"level":1}}})", "not json", R"({"status":{"applications":{}}})"})
        EXPECT_FALSE(parse_receiver_status(none, "CC1AD845")) << none;

    // The transport of whatever runs, the idle screen passed over.
    const std::pair<const char*, std::optional<std::string>> transports[] = {
        {apps.c_str(), "yt"},
        {R"({"status":{"applications":[{"appId":"E8C28D3C","isIdleScreen":true,"transportId":"bd"},)"
         R"({"appId":"CC1AD845","isIdleScreen":false,"transportId":"t-1"}]}})", "t-1"},
        {R"({"status":{"applications":[{"appId":"E8C28D3C","isIdleScreen":true,"transportId":"bd"}]}})", std::nullopt},
        {R"({"status":{"applications":[{"appId":"A"},{"appId":"B","transportId":"b"}]}})", "b"},
        {R"({"status":{"volume":{"level":1}}})", std::nullopt},
        {"not json", std::nullopt},
    };
    // Any application will do here, but an entry without a transportId is passed over, as "A" is
    // before "B".
    for (const auto& [t, want] : transports) EXPECT_EQ(running_transport(t), want) << t;

    // Only the first status entry counts, even when a later one is playing.
    EXPECT_EQ(parse_player_state(R"({"status":[{"playerState":"BUFFERING"},{"playerState":"PLAYING"}]})"), "BUFFERING");
    // An empty first entry is not skipped in favour of the second, and a state that is a number is
    // not turned into text.
    for (const char* none : {R"({"status":[]})", R"({"status":[{},{"playerState":"PLAYING"}]})", R"({"status":[{"playerState":3}]})", "{"})
        EXPECT_FALSE(parse_player_state(none)) << none;
}

TEST(CastPayload, TextPickersFindTheFirstKey) {
    // The pickers search the text and do not parse it: a value before a stray bracket is still
    // read, and a space is accepted after the colon but not before it. The first occurrence wins
    // at whatever depth, so 200.5 comes before 3.
    const std::pair<const char*, std::optional<double>> numbers[] = {
        {R"({"level": 0.35, "muted":false})", 0.35},
        {R"({"volume":{"level":1}})", 1.0},
        {R"({"level":null})", std::nullopt},
        {R"({"level" : 1})", std::nullopt},
        {R"({"level":"1"})", std::nullopt},
        {R"({"media":{"duration":200.5},"duration":3})", 200.5},
        {R"({"level":-2e1]})", -20.0},
        {R"({"other":1})", std::nullopt},
    };
    for (const auto& [t, want] : numbers)
        EXPECT_EQ(cast_json_number(t, std::string_view(t).find("duration") != std::string_view::npos ? "duration" : "level"), want) << t;

    // Only the escaped quote and backslash are undone; a backslash followed by n stays as those
    // two characters. A string without its closing quote runs to the end of the text.
    const std::pair<const char*, std::optional<std::string>> strings[] = {
        {R"({"contentId":"a\"b\\c"})", "a\"b\\c"},
        {R"({"contentId":"line\nbreak"})", "line\\nbreak"},
        {R"({"contentId":"unterminated)", "unterminated"},
        {R"({"contentId":12})", std::nullopt},
        {R"({"media":{"contentId":"inner"},"contentId":"outer"})", "inner"},
    };
    for (const auto& [t, want] : strings) EXPECT_EQ(cast_json_string(t, "contentId"), want) << t;
}

TEST(CastPayload, EscapeAndNumbers) {
    EXPECT_EQ(cast_json_escape(R"(a\b"c)"), R"(a\\b\"c)");
    // A line break must not make the LOAD text invalid JSON.
    const std::string url = "http://h/a\nb\x01.mp3";
    EXPECT_EQ(cast_json_escape(url), "http://h/a\\u000ab\\u0001.mp3");
    // Reading the escaped text back with the JSON parser must give the address unchanged.
    EXPECT_EQ(json::parse("\"" + cast_json_escape(url) + "\"").get<std::string>(), url);

    // Whole numbers carry no decimal point, and a large one is written out in digits rather than
    // with an exponent.
    for (auto [v, want] : {std::pair{30.0, "30"}, {12.5, "12.5"}, {0.35, "0.35"}, {7.0, "7"}, {-3.0, "-3"},
                           {1e21, "1000000000000000000000"}, {0.0, "0"}})
        EXPECT_EQ(cast_number_text(v), want);
}

TEST(CastPayload, ContentTypeFromTheUrl) {
    // The ending may stand in the path or in the ext parameter, in either case of letters. The
    // transcode path outweighs it: ext=.mp4 there still gives audio/wav. An address without a
    // known ending falls back to audio/mpeg.
    const std::pair<const char*, const char*> cases[] = {
        {"http://10.0.0.2:4533/stream?t=x&ext=.FLAC", "audio/flac"},
        {"http://10.0.0.2:4533/transcode?t=x&ext=.mp4", "audio/wav"},
        {"http://h/a.wav", "audio/wav"},
        {"http://h/a.oga", "audio/ogg"},
        {"http://h/b.ogg", "audio/ogg"},
        {"http://h/a.m4a", "audio/mp4"},
        {"http://h/a.aac", "audio/mp4"},
        {"http://radio.example/live.mp3", "audio/mpeg"},
        {"http://radio.example/live", "audio/mpeg"},
    };
    for (const auto& [url, want] : cases) EXPECT_EQ(cast_content_type(url), want) << url;
}

}  // namespace
}  // namespace mavelin::sinks
