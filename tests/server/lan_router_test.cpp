#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include <fmt/format.h>

#include "integrations/metadata_edits.hpp"
#include "integrations/tag_writer.hpp"
#include "integrations/track_rename.hpp"
#include "server/file_serving.hpp"
#include "server/lan_router.hpp"
#include "server/lan_server.hpp"
#include "server/stream_registry.hpp"
#include "server/lan_fixture.hpp"
#include "stats/stats_fixture.hpp"
#include "support/audio_fixtures.hpp"

using namespace mavelin;
using boost::beast::http::verb;

namespace {

std::string token_of(const std::string& url) {
    auto p = url.find("token=");
    return url.substr(p + 6, 36);
}

std::string target_of(const std::string& url) { return url.substr(url.find('/', 7)); }

class LanRouterTest : public test::LanTest {
protected:
    void SetUp() override {
        LanTest::SetUp();
        // 1000 bytes that decode as audio: a 44-byte WAV header and 478 mono samples.
        std::vector<float> samples;
        for (int i = 0; i < 478; ++i) samples.push_back(static_cast<float>(i % 251) / 251.0f - 0.5f);
        test::write_wav_samples(dir / "Song.FLAC", samples, 8000, 1);
        std::ifstream in(dir / "Song.FLAC", std::ios::binary);
        content.assign(std::istreambuf_iterator<char>(in), {});
        ASSERT_EQ(content.size(), 1000u);
        ep = start();
        ASSERT_TRUE(ep);
        auto url = server::stream_url_for(*lan, (dir / "Song.FLAC").string());
        ASSERT_TRUE(url.ok()) << url.error();
        stream_url = url.value();
    }
    test::RawReply get(const std::string& target, std::map<std::string, std::string> headers = {},
                       verb v = verb::get) {
        return test::raw_request(ep->http_port, v, target, headers);
    }
    std::string content;
    std::shared_ptr<server::LanEndpoints> ep;
    std::string stream_url;
};

TEST_F(LanRouterTest, RangesOnAThousandByteFile) {
    EXPECT_TRUE(stream_url.ends_with("&ext=.flac")) << stream_url;
    struct Case {
        const char* range;  // nullptr: no header
        unsigned status;
        std::string content_range;
        std::size_t from, length;
    };
    const Case cases[] = {
        {nullptr, 200, "", 0, 1000},
        {"bytes=0-", 206, "bytes 0-999/1000", 0, 1000},
        {"bytes=100-199", 206, "bytes 100-199/1000", 100, 100},
        {"100-199", 206, "bytes 100-199/1000", 100, 100},
        {"  bytes=5-9  ", 206, "bytes 5-9/1000", 5, 5},
        {"bytes=0-1000", 206, "bytes 0-999/1000", 0, 1000},          // clipped to the last byte
        {"bytes=990-999999999", 206, "bytes 990-999/1000", 990, 10},  // "the rest"
        {"bytes=-100", 206, "bytes 900-999/1000", 900, 100},         // the last 100 bytes
        {"bytes=-5000", 206, "bytes 0-999/1000", 0, 1000},
        {"bytes=1000-", 416, "bytes */1000", 0, 0},
        {"bytes=9-5", 416, "bytes */1000", 0, 0},
        {"bytes=-0", 416, "bytes */1000", 0, 0},
        {"bytes=0-1,5-6", 200, "", 0, 1000},  // a list: the whole file
        {"pages", 416, "bytes */1000", 0, 0},
        // Units compare without case; a unit the server does not know is ignored.
        {"Bytes=100-199", 206, "bytes 100-199/1000", 100, 100},
        {"BYTES=-10", 206, "bytes 990-999/1000", 990, 10},
        {"items=0-9", 200, "", 0, 1000},
    };
    const auto target = target_of(stream_url);
    for (const auto& c : cases) {
        std::map<std::string, std::string> h;
        if (c.range) h["Range"] = c.range;
        auto r = get(target, h);
        SCOPED_TRACE(c.range ? c.range : "(none)");
        EXPECT_EQ(r.status, c.status);
        if (c.status == 416) {
            EXPECT_EQ(r.headers["Content-Range"], c.content_range);
            continue;
        }
        EXPECT_EQ(r.headers["Content-Range"], c.content_range);
        EXPECT_EQ(r.headers["Accept-Ranges"], "bytes");
        EXPECT_EQ(r.headers["Content-Type"], "audio/flac");
        EXPECT_EQ(r.headers["Content-Length"], std::to_string(c.length));
        EXPECT_EQ(r.body, content.substr(c.from, c.length));
    }
    // HEAD: the size and no body, whatever Range it carries.
    auto head = get(target, {{"Range", "bytes=10-19"}}, verb::head);
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.headers["Content-Length"], "1000");
    EXPECT_TRUE(head.body.empty());
}

// A download resumed with If-Range gets the rest only of the file it began: for any other
// validator (the file rewritten since, a date where the server names none, a weak tag) the
// whole file comes, and the client does not join two files' bytes.
TEST_F(LanRouterTest, ARangeUnderIfRangeIsAnsweredOnlyForTheFileItNames) {
    const auto target = target_of(stream_url);
    auto first = get(target);
    const auto etag = first.headers["ETag"], last_modified = first.headers["Last-Modified"];
    ASSERT_FALSE(etag.empty());
    ASSERT_FALSE(last_modified.empty());
    struct Case {
        std::string if_range;
        unsigned status;
    };
    const Case cases[] = {
        {etag, 206},
        {"\"0-3e8-0\"", 200},
        {"W/" + etag, 200},
        {"Sat, 02 Jan 2027 08:00:00 GMT", 200},
        {last_modified, 206},
        {"W/" + last_modified, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.if_range);
        auto r = get(target, {{"Range", "bytes=100-199"}, {"If-Range", c.if_range}});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.status == 206 ? content.substr(100, 100) : content);
        EXPECT_EQ(r.headers["Content-Range"], c.status == 206 ? "bytes 100-199/1000" : "");
    }
    // Without a Range the condition has nothing to decide.
    EXPECT_EQ(get(target, {{"If-Range", "\"other\""}}).status, 200u);
}

// A player or a cache that asks again before each use ("no-cache") gets 304 for the copy it
// holds, GET and HEAD alike and before any Range, and the file again once it changed.
TEST_F(LanRouterTest, ACopyStillCurrentIsAnsweredNotModified) {
    const auto target = target_of(stream_url);
    // Saved an hour ago, as a track in a library is.
    std::filesystem::last_write_time(dir / "Song.FLAC",
                                     std::filesystem::last_write_time(dir / "Song.FLAC") - std::chrono::hours(1));
    auto first = get(target);
    const auto etag = first.headers["ETag"], last_modified = first.headers["Last-Modified"];
    ASSERT_FALSE(etag.empty());
    const auto mtime = std::filesystem::last_write_time(dir / "Song.FLAC");
    const auto mtime_sys = std::chrono::file_clock::to_sys(mtime);
    EXPECT_EQ(last_modified, http::imf_fixdate(mtime_sys));
    const auto later = http::imf_fixdate(mtime_sys + std::chrono::hours(1));
    const auto earlier = http::imf_fixdate(mtime_sys - std::chrono::hours(1));
    struct Case {
        std::map<std::string, std::string> headers;
        unsigned status;
    };
    const Case cases[] = {
        {{{"If-None-Match", etag}}, 304},
        {{{"If-None-Match", "W/" + etag}}, 304},
        {{{"If-None-Match", "\"old\", " + etag}}, 304},
        {{{"If-None-Match", "*"}}, 304},
        {{{"If-None-Match", "\"old\""}}, 200},
        {{{"If-Modified-Since", last_modified}}, 304},
        {{{"If-Modified-Since", later}}, 304},
        {{{"If-Modified-Since", earlier}}, 200},
        {{{"If-Modified-Since", "yesterday"}}, 200},
        // If-None-Match decides alone where both are sent.
        {{{"If-None-Match", "\"old\""}, {"If-Modified-Since", later}}, 200},
        {{{"If-None-Match", etag}, {"Range", "bytes=0-9"}}, 304},
        {{{"If-None-Match", "\"old\""}, {"Range", "bytes=0-9"}}, 206},
    };
    for (const auto& c : cases) {
        for (const auto v : {verb::get, verb::head}) {
            SCOPED_TRACE(fmt::format("{} {}", c.headers.begin()->second, v == verb::head ? "HEAD" : "GET"));
            auto r = get(target, c.headers, v);
            // HEAD answers no Range.
            EXPECT_EQ(r.status, c.status == 206 && v == verb::head ? 200u : c.status);
            EXPECT_EQ(r.headers["ETag"], etag);
            EXPECT_EQ(r.headers["Last-Modified"], last_modified);
            if (c.status == 304) {
                EXPECT_TRUE(r.body.empty());
                EXPECT_EQ(r.headers["Cache-Control"], "no-cache");
                EXPECT_EQ(r.headers["Content-Type"], "");
            }
        }
    }
    // The file saved again: the old tag no longer holds, and the new file comes whole.
    std::filesystem::last_write_time(dir / "Song.FLAC", mtime + std::chrono::seconds(5));
    auto changed = get(target, {{"If-None-Match", etag}, {"If-Modified-Since", last_modified}});
    EXPECT_EQ(changed.status, 200u);
    EXPECT_EQ(changed.body, content);
    EXPECT_NE(changed.headers["ETag"], etag);
    EXPECT_EQ(get(target, {{"If-Modified-Since", last_modified}}).status, 200u);

    // A file stamped a day ahead is never given as changed later than the answer is sent:
    // a client going by that date would keep its copy through every change of that day.
    std::filesystem::last_write_time(dir / "Song.FLAC", mtime + std::chrono::hours(24));
    auto ahead = get(target);
    const auto stamped = http::parse_http_date(ahead.headers["Last-Modified"]), sent = http::parse_http_date(ahead.headers["Date"]);
    ASSERT_TRUE(stamped && sent) << ahead.headers["Last-Modified"];
    EXPECT_LE(*stamped, *sent);
}

TEST(HttpDate, ReadsTheThreeFormsAndNothingElse) {
    using namespace std::chrono;
    const auto when = sys_days{1994y / November / 6} + hours(8) + minutes(49) + seconds(37);
    EXPECT_EQ(http::imf_fixdate(when), "Sun, 06 Nov 1994 08:49:37 GMT");
    for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "  Sun, 06 Nov 1994 08:49:37 GMT ",
                             "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
        SCOPED_TRACE(text);
        const auto parsed = http::parse_http_date(text);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(*parsed, when);
    }
    EXPECT_EQ(http::parse_http_date("Saturday, 02-Jan-27 12:00:00 GMT"),
              sys_days{2027y / January / 2} + hours(12));
    for (const char* text : {"", "yesterday", "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Nov 1994 08:49:37 CET",
                             "Sun, 06 Foo 1994 08:49:37 GMT", "Sun, 32 Nov 1994 08:49:37 GMT",
                             "Sun, 06 Nov 1994 24:00:00 GMT", "Sun, 06 Nov 1994 8:49:37 GMT", "1994-11-06T08:49:37Z",
                             "W/Sun, 06 Nov 1994 08:49:37 GMT", "Sun Nov  6 08:49:37 1994 GMT",
                             "Fri, 31 Dec 9999 23:59:59 GMT"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(http::parse_http_date(text).has_value());
    }
}

TEST(RangeHeader, ParsesAndWordsItsRefusals) {
    using R = server::ByteRange;
    struct Case {
        const char* value;
        std::uint64_t size;
        // The range asked for; nullopt inside for the whole file (a list of ranges, a unit
        // other than bytes).
        std::optional<std::optional<R>> range;
        const char* error;
    };
    const Case cases[] = {
        {"bytes=0-", 0, std::nullopt, "range 0-0 out of bounds (file 0)"},
        {"bytes=5", 1000, std::nullopt, "malformed Range"},
        {"bytes=1-x", 1000, std::nullopt, "bad end"},
        {"bytes=+1-+2", 1000, R{1, 2}, nullptr},
        {"bytes=18446744073709551616-", 1000, std::nullopt, "bad start"},
        // Suffix ranges: the last n bytes.
        {"bytes=-100", 1000, R{900, 999}, nullptr},
        {"bytes=-1000", 1000, R{0, 999}, nullptr},
        {"bytes=-5000", 1000, R{0, 999}, nullptr},
        {"bytes=-0", 1000, std::nullopt, "range -0 out of bounds (file 1000)"},
        {"bytes=-5", 0, std::nullopt, "range -5 out of bounds (file 0)"},
        {"bytes=-x", 1000, std::nullopt, "bad end"},
        {"bytes=-", 1000, std::nullopt, "bad start"},
        // Lists, and units other than bytes, are answered with the whole file.
        {"bytes=0-1,5-6", 1000, std::optional<R>(), nullptr},
        {"bytes=-5, 0-1", 1000, std::optional<R>(), nullptr},
        {"Bytes=1-2", 1000, R{1, 2}, nullptr},
        {"seconds=1-2", 1000, std::optional<R>(), nullptr},
        {"bytes=", 1000, std::nullopt, "malformed Range"},
    };
    for (const auto& c : cases) {
        auto r = server::parse_range_header(c.value, c.size);
        SCOPED_TRACE(c.value);
        if (c.range) {
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_EQ(r.value(), *c.range);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

TEST(WavTranscode, HeaderSizesFollowTheLengthWhenTheyFit) {
    using namespace std::chrono;
    struct Case {
        std::optional<nanoseconds> duration;
        std::uint16_t channels;
        std::uint32_t rate;
        std::optional<std::uint32_t> data;
    };
    const Case cases[] = {
        {seconds(30), 2, 44100, 30u * 44100 * 4},
        {milliseconds(200), 1, 44100, 8820u * 2},
        // A length the decoder gives in microseconds rounds to the nearest frame.
        {microseconds(200023), 1, 44100, 8821u * 2},
        {hours(1), 6, 48000, 3600u * 48000 * 12},
        // Longer than 32 bits can say (about 6 h 45 min of CD audio): left open.
        {hours(7), 2, 44100, std::nullopt},
        {std::nullopt, 2, 44100, std::nullopt},
        {nanoseconds(0), 2, 44100, std::nullopt},
        {seconds(1), 0, 44100, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(server::wav_data_bytes(c.duration, c.channels, c.rate), c.data);
    // The largest data size whose RIFF size still fits.
    EXPECT_EQ(server::wav_data_bytes(nanoseconds(std::int64_t(1'073'741'814) * 1'000'000'000 / 44100), 2, 44100),
              1'073'741'814u * 4);

    auto u32 = [](const std::string& h, std::size_t at) {
        return std::uint32_t(std::uint8_t(h[at])) | std::uint32_t(std::uint8_t(h[at + 1])) << 8 |
               std::uint32_t(std::uint8_t(h[at + 2])) << 16 | std::uint32_t(std::uint8_t(h[at + 3])) << 24;
    };
    const auto sized = server::wav_stream_header(2, 44100, 5'292'000);
    EXPECT_EQ(u32(sized, 4), 5'292'000u + 36);
    EXPECT_EQ(u32(sized, 40), 5'292'000u);
    const auto open = server::wav_stream_header(2, 44100);
    EXPECT_EQ(u32(open, 4), 0xFFFFFFFFu);
    EXPECT_EQ(u32(open, 40), 0xFFFFFFFFu);
    EXPECT_EQ(open.size(), 44u);
}

TEST_F(LanRouterTest, NoRequestNamesAFile) {
    std::ofstream(dir / "secret.txt") << "do not serve";
    const std::string secret = (dir / "secret.txt").string();
    for (const std::string& target : std::vector<std::string>{
             "/stream?path=" + secret,
             "/stream?path=%2Fetc%2Fpasswd",
             "/stream?token=../../../../etc/passwd",
             "/stream?token=%2e%2e%2f%2e%2e%2fetc%2fpasswd",
             "/stream/..%2f..%2fetc%2fpasswd",
             "/stream/../../etc/passwd",
             "/transcode?path=" + secret,
             "/transcode?token=..%2fsecret.txt",
             "/stream?token=" + token_of(stream_url) + "/../secret.txt",
         }) {
        auto r = get(target);
        SCOPED_TRACE(target);
        EXPECT_EQ(r.status, 404u);
        EXPECT_EQ(r.body, "unknown or expired stream token");
    }
    // A link registered in place of a file is served as what it names only because the
    // front end registered it; the LAN cannot add one.
    EXPECT_EQ(get("/stream").body, "unknown or expired stream token");
}

// Whatever is put under a registered file's name afterwards is never served in its place:
// neither by a link to another file, nor by another file renamed over it, nor through a
// folder on the way exchanged for a link to another folder.
TEST_F(LanRouterTest, AFileSwappedAfterRegistrationIsNeverServed) {
    namespace fs = std::filesystem;
    const std::string secret = "root:x:0:0:root:/root:/bin/bash\n";
    std::ofstream(dir / "passwd", std::ios::binary) << secret;
    struct Swap {
        const char* name;
        void (*apply)(const fs::path& album, const fs::path& dir);
    };
    const Swap swaps[] = {
        {"a link to another file",
         [](const fs::path& album, const fs::path& dir) {
             fs::remove(album / "x1.wav");
             fs::create_symlink(dir / "passwd", album / "x1.wav");
         }},
        {"another recording renamed over it",
         [](const fs::path& album, const fs::path& dir) {
             test::write_wav(dir / "other.wav", {.seconds = 0.3, .sample_rate = 22050});
             fs::rename(dir / "other.wav", album / "x1.wav");
         }},
        {"its folder exchanged for a link",
         [](const fs::path& album, const fs::path& dir) {
             fs::create_directory(dir / "elsewhere");
             test::write_wav(dir / "elsewhere" / "x1.wav", {.seconds = 0.3, .sample_rate = 22050});
             fs::rename(album, dir / "moved");
             fs::create_directory_symlink(dir / "elsewhere", album);
         }},
    };
    int round = 0;
    for (const auto& swap : swaps) {
        SCOPED_TRACE(swap.name);
        const auto album = dir / ("album" + std::to_string(round++));
        fs::create_directories(album);
        test::write_wav(album / "x1.wav", {.seconds = 0.2});
        const auto stream = server::stream_url_for(*lan, (album / "x1.wav").string());
        const auto transcode = server::transcoded_url_for(*lan, (album / "x1.wav").string());
        ASSERT_TRUE(stream.ok()) << stream.error();
        ASSERT_TRUE(transcode.ok()) << transcode.error();
        ASSERT_EQ(get(target_of(stream.value()), {{"Range", "bytes=0-9"}}).status, 206u);

        swap.apply(album, dir.path());
        const std::pair<std::string, std::map<std::string, std::string>> requests[] = {
            {target_of(stream.value()), {}},
            {target_of(stream.value()), {{"Range", "bytes=0-9"}}},
            {target_of(transcode.value()), {}},
        };
        for (const auto& [target, headers] : requests) {
            SCOPED_TRACE(target + (headers.empty() ? "" : " with a range"));
            auto r = get(target, headers);
            EXPECT_EQ(r.status, 404u);
            // Not compared as text: a failure would print the bytes that leaked.
            EXPECT_TRUE(r.body == "unknown or expired stream token") << r.body.size() << " bytes served";
        }
        EXPECT_EQ(get(target_of(stream.value()), {}, verb::head).status, 404u);
    }
}

// What the format check sends to the fallback (Opus in Ogg, ADPCM and float WAV, an .mp3
// of AAC in MP4, a 5.1 FLAC) the transcode plays: 16-bit stereo WAV with the track's sound.
TEST_F(LanRouterTest, TheTranscodePlaysWhatTheFormatCheckSendsToIt) {
    struct File {
        const char* name;
        const char* ffmpeg;
        int channels;
    };
    const File files[] = {
        {"opus.ogg", "-c:a libopus", 2},       {"adpcm.wav", "-c:a adpcm_ima_wav", 2},
        {"float.wav", "-c:a pcm_f32le", 2},    {"m4a.mp3", "-c:a aac -f mp4", 2},
        {"surround.flac", "-c:a flac", 6},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        const auto path = dir / f.name;
        ASSERT_TRUE(test::make_with_ffmpeg(path, {.seconds = 0.5, .channels = f.channels}, f.ffmpeg));
        const auto url = server::transcoded_url_for(*lan, path.string());
        ASSERT_TRUE(url.ok()) << url.error();
        const auto reply = get(target_of(url.value()));
        ASSERT_EQ(reply.status, 200u);
        ASSERT_GT(reply.body.size(), 44u + 8000u);
        EXPECT_EQ(reply.body.substr(0, 4), "RIFF");
        EXPECT_EQ(static_cast<unsigned char>(reply.body[22]), 2u);  // channels
        EXPECT_EQ(static_cast<unsigned char>(reply.body[34]), 16u);  // bits per sample
        // Not silence: the tone is there.
        int peak = 0;
        for (std::size_t i = 44; i + 1 < reply.body.size(); i += 2)
            peak = std::max(peak, std::abs(static_cast<int>(static_cast<std::int16_t>(
                                      static_cast<unsigned char>(reply.body[i]) |
                                      (static_cast<unsigned char>(reply.body[i + 1]) << 8)))));
        EXPECT_GT(peak, 500);
    }
}

// A renderer playing a track asks for it again and again (a range for each seek, a new
// connection after a pause); saving the track's tags meanwhile, as the playing track's
// online lookup does, gives the file a new self. The stream follows it: the renderer
// went on getting 404 and stopped in the middle of the track.
TEST_F(LanRouterTest, AStreamFollowsItsTrackThroughATagSave) {
    const auto track = dir / "saved.wav";
    test::write_wav(track, {.seconds = 0.3, .sample_rate = 22050});
    const auto stream = server::stream_url_for(*lan, track.string());
    const auto transcode = server::transcoded_url_for(*lan, track.string());
    ASSERT_TRUE(stream.ok()) << stream.error();
    ASSERT_TRUE(transcode.ok()) << transcode.error();
    ASSERT_EQ(get(target_of(stream.value()), {{"Range", "bytes=0-9"}}).status, 206u);

    ASSERT_TRUE(integrations::write_file_tags(track.string(), {.genre = std::string("Jazz")}));
    std::ifstream in(track, std::ios::binary);
    const std::string saved((std::istreambuf_iterator<char>(in)), {});
    ASSERT_NE(saved.find("Jazz"), std::string::npos);
    auto whole = get(target_of(stream.value()));
    EXPECT_EQ(whole.status, 200u);
    EXPECT_TRUE(whole.body == saved) << whole.body.size() << " bytes, the file has " << saved.size();
    EXPECT_EQ(get(target_of(stream.value()), {{"Range", "bytes=0-9"}}).status, 206u);
    EXPECT_EQ(get(target_of(transcode.value())).status, 200u);
}

// The same for a rename of the playing track in the tag dialog, and for its undo: the
// stream goes on with the file under its new name.
TEST_F(LanRouterTest, AStreamFollowsItsTrackThroughARenameAndItsUndo) {
    namespace fs = std::filesystem;
    const auto track = dir / "old name.wav";
    test::write_wav(track, {.seconds = 0.3, .sample_rate = 22050});
    std::ifstream in(track, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), {});
    auto stats_db = stats::test::open_store(dir);
    stats::test::exec(*stats_db, "INSERT INTO track_stats (path) VALUES (" + sqlite::quote_literal(track.string()) + ")");
    const auto stream = server::stream_url_for(*lan, track.string());
    ASSERT_TRUE(stream.ok()) << stream.error();

    const auto renamed = integrations::rename_track_to(*stats_db, dir / "program-data", {"wav"}, track.string(), "new name");
    ASSERT_TRUE(renamed.ok()) << renamed.error();
    ASSERT_FALSE(fs::exists(track));
    auto r = get(target_of(stream.value()));
    EXPECT_EQ(r.status, 200u);
    EXPECT_TRUE(r.body == content) << r.body.size() << " bytes";

    const auto id = stats::test::count(*stats_db, "SELECT MAX(id) FROM metadata_changes");
    ASSERT_TRUE(integrations::undo_metadata_change(*stats_db, dir / "program-data", {"wav"}, id));
    ASSERT_TRUE(fs::exists(track));
    r = get(target_of(stream.value()), {{"Range", "bytes=0-9"}});
    EXPECT_EQ(r.status, 206u);
    EXPECT_TRUE(r.body == content.substr(0, 10));
}

// A renderer seeks in a WAV stream by asking for the bytes from the new place on. Each
// range of the transcode is those bytes of the whole stream, decoded from the time they
// stand for (a start inside the header or inside a sample included); without ranges the
// renderer played on from where it was.
TEST_F(LanRouterTest, TheTranscodeAnswersRangesOfItsWholeStream) {
    const auto transcode = "/transcode?token=" + token_of(stream_url);
    auto whole = get(transcode);
    ASSERT_EQ(whole.status, 200u);
    ASSERT_EQ(whole.body.size(), 1000u);
    EXPECT_EQ(whole.body.substr(0, 44), server::wav_stream_header(1, 8000, 956));
    EXPECT_EQ(whole.headers["Content-Length"], "1000");
    EXPECT_EQ(whole.headers["Accept-Ranges"], "bytes");

    struct Case {
        const char* range;
        std::size_t start, end;  // inclusive
    };
    const Case cases[] = {
        {"bytes=0-9", 0, 9},        {"bytes=20-60", 20, 60},  {"bytes=44-", 44, 999},
        {"bytes=501-600", 501, 600}, {"bytes=-100", 900, 999}, {"bytes=998-5000", 998, 999},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        auto r = get(transcode, {{"Range", c.range}});
        EXPECT_EQ(r.status, 206u);
        EXPECT_EQ(r.headers["Content-Range"], fmt::format("bytes {}-{}/1000", c.start, c.end));
        EXPECT_EQ(r.headers["Content-Length"], std::to_string(c.end - c.start + 1));
        EXPECT_TRUE(r.body == whole.body.substr(c.start, c.end - c.start + 1)) << r.body.size() << " bytes";
    }
    auto past = get(transcode, {{"Range", "bytes=1000-"}});
    EXPECT_EQ(past.status, 416u);
    EXPECT_EQ(past.headers["Content-Range"], "bytes */1000");
}

// A DLNA renderer (a TV, a receiver) asks for the transfer mode and the content features
// on its probe and on its fetch, and refuses a stream whose answer does not carry them.
// The file is seekable by bytes and sent as it is; the transcode is seekable too, its
// length being known, but converted. A player that asks for neither gets neither.
TEST_F(LanRouterTest, ADlnaRendererIsToldTheStreamsTransferModeAndFeatures) {
    const std::map<std::string, std::string> asked{{"transferMode.dlna.org", "Streaming"},
                                                   {"getcontentFeatures.dlna.org", "1"}};
    struct Case {
        std::string target;
        const char* features;
    };
    const Case cases[] = {
        {target_of(stream_url), "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000"},
        {"/transcode?token=" + token_of(stream_url),
         "DLNA.ORG_OP=01;DLNA.ORG_CI=1;DLNA.ORG_FLAGS=01700000000000000000000000000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        for (verb v : {verb::head, verb::get}) {
            SCOPED_TRACE(std::string(boost::beast::http::to_string(v)));
            auto r = get(c.target, asked, v);
            EXPECT_EQ(r.status, 200u);
            EXPECT_EQ(r.headers["transferMode.dlna.org"], "Streaming");
            EXPECT_EQ(r.headers["contentFeatures.dlna.org"], c.features);
        }
        auto ranged = get(c.target, {{"Range", "bytes=0-"}, {"transferMode.dlna.org", "Streaming"}});
        EXPECT_EQ(ranged.status, 206u);
        EXPECT_EQ(ranged.headers["transferMode.dlna.org"], "Streaming");
        auto plain = get(c.target);
        EXPECT_EQ(plain.headers.count("transferMode.dlna.org"), 0u);
        EXPECT_EQ(plain.headers.count("contentFeatures.dlna.org"), 0u);
    }
}

TEST_F(LanRouterTest, PrefixTableAndFixedAnswers) {
    struct Case {
        const char* target;
        unsigned status;
        const char* body;
    };
    const Case cases[] = {
        {"/health?x=1", 200, "OK"},
        {"/healthcheck", 200, "OK"},
        {"/", 404, "not found"},
        {"/rest", 404, "not found"},
        {"/api/v1/status", 503, R"({"error":"remote API not initialised"})"},
        {"/api/v2/peers", 503, R"({"error":"Server nicht bereit"})"},
        {"/rest/ping.view?f=json",
         503,
         R"({"subsonic-response":{"error":{"code":70,"message":"Subsonic-Kontext nicht bereit"},"openSubsonic":true,"serverVersion":"9.1.4","status":"failed","type":"Mavelin","version":"1.16.1"}})"},
        {"/rest/ping.view",
         503,
         R"(<?xml version="1.0" encoding="UTF-8"?><subsonic-response xmlns="http://subsonic.org/restapi" openSubsonic="true" serverVersion="9.1.4" status="failed" type="Mavelin" version="1.16.1"><error code="70" message="Subsonic-Kontext nicht bereit"/></subsonic-response>)"},
    };
    for (const auto& c : cases) {
        auto r = get(c.target);
        SCOPED_TRACE(c.target);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
    }
    EXPECT_EQ(get("/health").headers["Content-Type"], "text/plain; charset=UTF-8");
    EXPECT_EQ(std::string(R"({"error":"remote API not initialised"})").size(), 38u);

    // An installed Remote API router takes its prefix.
    ep->http->set_remote_api_handler([](http::Request&& req, http::Exchange ex) {
        ex.respond(http::json_response(req.version(), http::Status::ok, "{}"));
    });
    EXPECT_EQ(get("/api/v1/status").status, 200u);
}

// A renderer probes with HEAD and gets GET's head; a method the routes do not take is
// refused with the ones they do, and never served the file.
TEST_F(LanRouterTest, TheFixedRoutesAnswerHeadAndRefuseOtherMethods) {
    const auto stream = target_of(stream_url);
    const auto transcode = "/transcode?token=" + token_of(stream_url);
    for (const std::string& target : {stream, transcode, std::string("/health")}) {
        SCOPED_TRACE(target);
        auto got = get(target);
        auto head = get(target, {}, verb::head);
        EXPECT_EQ(head.status, got.status);
        // Every header GET gives (a cache reads Cache-Control off the probe too), but the time.
        got.headers.erase("Date");
        head.headers.erase("Date");
        EXPECT_EQ(head.headers, got.headers);
        EXPECT_TRUE(head.body.empty());
        // Ranges are GET's alone: a probe that carries one learns of the whole file, as the
        // GET without it would, never of a part or of a refusal.
        if (target != "/health")
            for (const char* range : {"bytes=100-", "bytes=1000-"}) {
                SCOPED_TRACE(range);
                auto ranged = get(target, {{"Range", range}}, verb::head);
                EXPECT_EQ(ranged.status, 200u);
                EXPECT_EQ(ranged.headers["Content-Length"], "1000");
                EXPECT_EQ(ranged.headers.count("Content-Range"), 0u);
            }
        for (verb v : {verb::post, verb::put, verb::delete_, verb::patch}) {
            auto r = get(target, {}, v);
            SCOPED_TRACE(std::string(boost::beast::http::to_string(v)));
            EXPECT_EQ(r.status, 405u);
            EXPECT_EQ(r.headers["Allow"], "GET, HEAD");
            EXPECT_EQ(r.body, "method not allowed");
        }
    }
    EXPECT_EQ(get(stream).body, content);
}

TEST(LanRouter, LoopbackRuleAndQueryParams) {
    namespace ip = boost::asio::ip;
    EXPECT_TRUE(server::is_loopback_peer(ip::make_address("127.0.0.1")));
    EXPECT_TRUE(server::is_loopback_peer(ip::make_address("127.1.2.3")));
    EXPECT_TRUE(server::is_loopback_peer(ip::make_address("::1")));
    EXPECT_FALSE(server::is_loopback_peer(ip::make_address("192.168.1.5")));
    EXPECT_FALSE(server::is_loopback_peer(ip::make_address("::ffff:127.0.0.1")));
    EXPECT_FALSE(server::is_loopback_peer(ip::address()));

    EXPECT_EQ(server::query_param("/stream?token=a%20b&token=c", "token"), "a b");
    EXPECT_EQ(server::query_param("/stream?path=x+y", "path"), "x y");
    EXPECT_EQ(server::query_param("/stream?path=x%2By", "path"), "x+y");
    EXPECT_EQ(server::query_param("/stream?token", "token"), std::nullopt);
    EXPECT_EQ(server::query_param("/stream?token=", "token"), "");
    EXPECT_EQ(server::query_param("/stream?token=%ff&token=ok", "token"), std::nullopt);
}

TEST_F(LanRouterTest, RegistrationChecksThePathAndAnyTokenServesBothRoutes) {
    std::ofstream(dir / "notes.txt") << "x";
    std::filesystem::create_directory(dir / "album.flac");
    auto missing = (dir / "gone.mp3").string();
    EXPECT_EQ(server::stream_url_for(*lan, missing).error(), "file not found: " + missing);
    EXPECT_EQ(server::stream_url_for(*lan, (dir / "notes.txt").string()).error(),
              "Nur Mediendateien können gestreamt werden.");
    EXPECT_EQ(server::transcoded_url_for(*lan, (dir / "album.flac").string()).error(),
              "Nur Mediendateien können gestreamt werden.");

    // Registering the same path twice gives two tokens.
    auto again = server::stream_url_for(*lan, (dir / "Song.FLAC").string()).value();
    EXPECT_NE(token_of(again), token_of(stream_url));

    test::write_wav(dir / "mono.wav", {.seconds = 0.2, .sample_rate = 44100, .channels = 1, .amplitude = 1.0});
    auto wav = server::transcoded_url_for(*lan, (dir / "mono.wav").string()).value();
    EXPECT_NE(wav.find("/transcode?token="), std::string::npos);
    auto r = get(target_of(wav));
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(r.headers["Content-Type"], "audio/wav");
    // Its length known, the stream is sent as a file of that length, with ranges.
    EXPECT_EQ(r.headers["Accept-Ranges"], "bytes");
    EXPECT_EQ(r.headers["Content-Length"], std::to_string(44 + 17640));
    ASSERT_GE(r.body.size(), 44u);
    auto u32 = [&](std::size_t at) {
        return std::uint32_t(std::uint8_t(r.body[at])) | std::uint32_t(std::uint8_t(r.body[at + 1])) << 8 |
               std::uint32_t(std::uint8_t(r.body[at + 2])) << 16 | std::uint32_t(std::uint8_t(r.body[at + 3])) << 24;
    };
    // The file's 8820 frames: a renderer takes the data size over the byte rate for the
    // track's length, and the body holds exactly what the header announces.
    EXPECT_EQ(r.body.substr(0, 44), server::wav_stream_header(1, 44100, 17640));
    EXPECT_EQ(u32(4), 17640u + 36);
    EXPECT_EQ(u32(28), 88200u);
    EXPECT_EQ(u32(40), 17640u);
    EXPECT_EQ(r.body[32], 2);
    EXPECT_EQ(r.body.size(), 44u + 17640);
    // The stream token works on /transcode too, and the transcode token on /stream.
    EXPECT_EQ(get("/transcode?token=" + token_of(stream_url)).status, 200u);
    EXPECT_EQ(get("/stream?token=" + token_of(wav)).status, 200u);
}

// Noise for 20 s, then 20 s of silence: the first frames' bit rate is far above the
// average, so a length guessed from it falls well short of the track's.
TEST_F(LanRouterTest, ATranscodedTrackWhoseLengthIsGuessedIsSentWhole) {
    struct Case {
        const char* name;
        const char* codec;
        bool length_known;  // the file counts its frames
    };
    const Case cases[] = {
        {"no frame count.mp3", "-c:a libmp3lame -q:a 2 -write_xing 0", false},
        {"adts.aac", "-c:a aac", false},
        {"frame count.mp3", "-c:a libmp3lame -q:a 2", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto p = dir / c.name;
        ASSERT_EQ(test::run_shell(std::string("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
                                              "anoisesrc=d=20:a=0.8:r=44100 -f lavfi -i anullsrc=r=44100:cl=mono:d=20 "
                                              "-filter_complex '[0][1]concat=n=2:v=0:a=1' -ac 1 ") +
                                  c.codec + " '" + p.string() + "'"),
                  0);
        auto url = server::transcoded_url_for(*lan, p.string());
        ASSERT_TRUE(url.ok()) << url.error();
        auto r = get(target_of(url.value()));
        ASSERT_EQ(r.status, 200u);
        ASSERT_GE(r.body.size(), 44u);
        const auto data = r.body.size() - 44;
        // Every second of the track, give or take the encoder's padding.
        EXPECT_NEAR(static_cast<double>(data) / 88200, 40.0, 0.1);
        const auto announced = std::uint32_t(std::uint8_t(r.body[40])) | std::uint32_t(std::uint8_t(r.body[41])) << 8 |
                               std::uint32_t(std::uint8_t(r.body[42])) << 16 |
                               std::uint32_t(std::uint8_t(r.body[43])) << 24;
        if (c.length_known) {
            // The frame count holds the encoder's padding, which the decoder drops.
            EXPECT_GE(announced, data);
            EXPECT_NEAR(static_cast<double>(announced) / 88200, 40.0, 0.1);
        } else {
            EXPECT_EQ(r.body.substr(0, 44), server::wav_stream_header(1, 44100));
        }
    }
}

// A high-resolution file sent to a renderer through the transcode: Sonos, AirPlay
// receivers and DLNA renderers refuse a WAV stream above 48 kHz and played nothing. It
// goes out at 44.1 or 48 kHz by its rate's family, at its own pitch and length.
TEST_F(LanRouterTest, AHighResolutionTrackIsTranscodedAtARateRenderersPlay) {
    struct Case {
        std::uint32_t rate;
        std::uint16_t channels;
        std::uint32_t sent;
    };
    const Case cases[] = {{96000, 2, 48000}, {88200, 1, 44100}, {192000, 2, 48000}, {176400, 2, 44100}};
    auto u16 = [](const std::string& b, std::size_t at) {
        return std::uint32_t(std::uint8_t(b[at])) | std::uint32_t(std::uint8_t(b[at + 1])) << 8;
    };
    auto u32 = [&](const std::string& b, std::size_t at) { return u16(b, at) | u16(b, at + 2) << 16; };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        // A quarter of a second of a 1 kHz tone at half scale.
        const std::size_t frames = c.rate / 4;
        std::vector<float> samples;
        for (std::size_t i = 0; i < frames; ++i)
            for (int ch = 0; ch < c.channels; ++ch)
                samples.push_back(0.5f * static_cast<float>(std::sin(2 * M_PI * 1000.0 * i / c.rate)));
        const auto p = dir / fmt::format("hires {}.wav", c.rate);
        test::write_wav_samples(p, samples, static_cast<int>(c.rate), c.channels);
        auto url = server::transcoded_url_for(*lan, p.string());
        ASSERT_TRUE(url.ok()) << url.error();
        auto r = get(target_of(url.value()));
        ASSERT_EQ(r.status, 200u);
        ASSERT_GE(r.body.size(), 44u);
        const std::uint32_t block = c.channels * 2u;
        EXPECT_EQ(u16(r.body, 22), c.channels);
        EXPECT_EQ(u32(r.body, 24), c.sent);
        EXPECT_EQ(u32(r.body, 28), c.sent * block);
        EXPECT_EQ(u16(r.body, 32), block);
        const std::uint32_t data = c.sent / 4 * block;
        EXPECT_EQ(u32(r.body, 40), data);
        ASSERT_EQ(r.body.size(), 44u + data);
        // The tone itself: 500 rises through zero of the first channel, at its level.
        int rises = 0;
        double energy = 0;
        std::int16_t last = 0;
        for (std::size_t at = 44; at + 1 < r.body.size(); at += block) {
            const auto v = static_cast<std::int16_t>(u16(r.body, at));
            if (last < 0 && v >= 0) ++rises;
            energy += double(v) * v;
            last = v;
        }
        EXPECT_NEAR(rises, 250, 2);
        EXPECT_NEAR(std::sqrt(energy / (data / block)) / 32767, 0.5 / std::sqrt(2.0), 0.02);
        // A seek into the middle still gets its bytes.
        auto tail = get(target_of(url.value()), {{"Range", fmt::format("bytes={}-", 44 + data / 2)}});
        EXPECT_EQ(tail.status, 206u);
        EXPECT_EQ(tail.body.size(), data - data / 2);
    }
}

// A surround file (5.1 here) sent through the transcode: renderers take no PCM stream of
// more than two channels. It goes out in stereo, its centre in both sides, its LFE left out.
TEST_F(LanRouterTest, ASurroundTrackIsTranscodedInStereo) {
    // FL, FR, FC, LFE, BL, BR, steady levels.
    const float levels[6] = {0.4f, 0.0f, 0.2f, 0.9f, 0.0f, 0.3f};
    std::vector<float> samples;
    for (int i = 0; i < 2000; ++i) samples.insert(samples.end(), levels, levels + 6);
    test::write_wav_samples(dir / "surround.flac", samples, 8000, 6);
    auto url = server::transcoded_url_for(*lan, (dir / "surround.flac").string());
    ASSERT_TRUE(url.ok()) << url.error();
    auto r = get(target_of(url.value()));
    ASSERT_EQ(r.status, 200u);
    ASSERT_EQ(r.body.size(), 44u + 2000 * 4);
    EXPECT_EQ(r.body.substr(0, 44), server::wav_stream_header(2, 8000, 2000 * 4));
    const double h = std::sqrt(0.5), sum = 1 + 2 * h;
    const auto left = std::lround((0.4 + h * 0.2) / sum * 32767), right = std::lround(h * (0.2 + 0.3) / sum * 32767);
    for (std::size_t at : {std::size_t{44}, std::size_t{44 + 1000 * 4}}) {
        const auto l = static_cast<std::int16_t>(std::uint8_t(r.body[at]) | std::uint8_t(r.body[at + 1]) << 8);
        const auto rr = static_cast<std::int16_t>(std::uint8_t(r.body[at + 2]) | std::uint8_t(r.body[at + 3]) << 8);
        EXPECT_NEAR(l, left, 3);
        EXPECT_NEAR(rr, right, 3);
    }
}

// A library kept as links to a store whose files carry no extension (content-addressed
// copies): the track's type is the one its name in the library gives.
TEST_F(LanRouterTest, ALinkedTrackGoesOutAsTheTypeOfItsName) {
    std::filesystem::create_directories(dir / "store" / "ab");
    const auto blob = dir / "store" / "ab" / "3f9c1e";
    ASSERT_TRUE(test::make_with_ffmpeg(blob, {.seconds = 0.2}, "-f flac"));
    const auto link = dir / "Mein Lied – Ärger.flac";
    std::filesystem::create_symlink(blob, link);
    for (const auto& url : {server::stream_url_for(*lan, link.string()), server::transcoded_url_for(*lan, link.string())}) {
        ASSERT_TRUE(url.ok()) << url.error();
        const auto stream = "/stream?token=" + token_of(url.value());
        for (const auto v : {verb::get, verb::head}) {
            SCOPED_TRACE(url.value() + (v == verb::head ? " HEAD" : " GET"));
            auto r = get(stream, {}, v);
            EXPECT_EQ(r.status, 200u);
            EXPECT_EQ(r.headers["Content-Type"], "audio/flac");
        }
        auto part = get(stream, {{"Range", "bytes=0-3"}});
        EXPECT_EQ(part.status, 206u);
        EXPECT_EQ(part.headers["Content-Type"], "audio/flac");
        EXPECT_EQ(part.body, "fLaC");
    }
}

TEST_F(LanRouterTest, ARestartForgetsEveryToken) {
    const auto target = target_of(stream_url);
    EXPECT_EQ(get(target).status, 200u);
    lan->stop();
    lan->stop();  // nothing left to stop
    ep = start();
    ASSERT_TRUE(ep);
    auto r = get("/stream?token=" + token_of(stream_url));
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(r.body, "unknown or expired stream token");
}

TEST_F(LanRouterTest, ASecondStartReturnsTheRunningInstance) {
    auto again = lan->ensure_started();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value(), ep);
}

}  // namespace
