#include <gtest/gtest.h>
#include <fmt/format.h>

#include <fstream>
#include <iterator>

#include "audio/icy_metadata.hpp"
#include "audio/icy_stream.hpp"
#include "audio/radio.hpp"
#include "audio/radio_stream_buffer.hpp"
#include "audio/station_playlist.hpp"
#include "core/utf8.hpp"
#include "engine_fixture.hpp"
#include "net/http_client.hpp"
#include "support/loopback_server.hpp"

using namespace mavelin;
using namespace mavelin::audio;
using namespace mavelin::audio::test;

TEST(RadioStream, FormatHints) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"audio/mpeg", "mp3"}, {"audio/aacp", "aac"}, {"application/ogg", "ogg"},
        {"audio/ogg; codecs=opus", "ogg"}, {"audio/x-flac", "flac"}, {"audio/mp4", std::nullopt}};
    for (const auto& [ct, hint] : cases) EXPECT_EQ(radio_format_hint(ct), hint) << ct;
}

TEST(RadioStream, SplitterKeepsMetadataOutOfTheAudio) {
    const std::string block = "StreamTitle='Artist - Song';StreamUrl='x';";
    std::string padded = block + std::string(16 - block.size() % 16, '\0');
    std::string body = std::string(10, 'a') + char(padded.size() / 16) + padded + std::string(10, 'b') + char(0) +
                       std::string(5, 'c');
    for (std::size_t step : {1u, 3u, 1000u}) {
        IcySplitter split(10);
        std::string audio;
        std::vector<std::string> titles;
        for (std::size_t i = 0; i < body.size(); i += step)
            ASSERT_TRUE(split.feed(std::string_view(body).substr(i, step),
                                   [&](std::string_view a) { return audio.append(a), true; },
                                   [&](std::string_view b) {
                                       if (auto t = parse_icy_metadata(b)) titles.push_back(*t);
                                       return true;
                                   }));
        EXPECT_EQ(audio, std::string(10, 'a') + std::string(10, 'b') + std::string(5, 'c')) << step;
        EXPECT_EQ(titles, std::vector<std::string>{"Artist - Song"});
    }
    // "icy-metaint: 0" or garbage means no metadata: every byte is audio.
    for (const char* v : {"0", "x12", ""}) {
        net::Response head;
        head.headers = {{"icy-metaint", v}, {"icy-name", "Stat\xC3\xA4on"}, {"icy-genre", " Jazz "}};
        auto icy = read_icy_headers(head);
        EXPECT_FALSE(icy.metaint) << v;
        EXPECT_FALSE(icy.station);  // not plain ASCII
        EXPECT_EQ(icy.genre, "Jazz");
    }
    net::Response head;
    head.headers = {{"icy-metaint", "+16000"}};
    EXPECT_EQ(read_icy_headers(head).metaint, 16000u);
}

// Servers pass on whatever the source sent: UTF-8 stays as it is, anything else is
// windows-1252 (what Windows encoders send), and no title ever carries a replacement mark.
TEST(RadioStream, BlockTextInEitherEncoding) {
    const std::string padding(7, '\0');
    struct Case {
        std::string raw;
        std::optional<std::string> title;
    } cases[] = {
        {"StreamTitle='\xdcn\xef';" + padding, "\xc3\x9cn\xc3\xaf"},
        {"StreamTitle='\xc3\x9cn\xc3\xaf';" + padding, "\xc3\x9cn\xc3\xaf"},
        {"StreamTitle='Bj\xf6rk - J\xf3ga';StreamUrl='';", "Bj\xc3\xb6rk - J\xc3\xb3ga"},
        {"StreamTitle='\xe2\x80\x9cQuoted\xe2\x80\x9d';", "\xe2\x80\x9cQuoted\xe2\x80\x9d"},
        // One stray byte makes the whole block Latin-1: its UTF-8 pair is two letters then.
        {"StreamTitle='Caf\xc3\xa9 \xe9';", "Caf\xc3\x83\xc2\xa9 \xc3\xa9"},
        {"StreamTitle='Plain ASCII';", "Plain ASCII"},
        // Windows encoders' punctuation, not C1 control characters.
        {"StreamTitle='Don\x92t Stop \x96 Caf\xe9 \x80';", "Don\xe2\x80\x99t Stop \xe2\x80\x93 Caf\xc3\xa9 \xe2\x82\xac"},
        {"StreamTitle='\x93Quoted\x94 \x85';", "\xe2\x80\x9cQuoted\xe2\x80\x9d \xe2\x80\xa6"},
        // The bytes windows-1252 leaves unassigned keep their number.
        {"StreamTitle='A\x81" "B\x9d';", "A\xc2\x81" "B\xc2\x9d"},
        // An encoder that writes its text with a byte order mark: the mark is no letter of
        // the title, nor three windows-1252 letters when the rest is not UTF-8.
        {"StreamTitle='\xef\xbb\xbfSong';", "Song"},
        {"\xef\xbb\xbfStreamTitle='Bj\xc3\xb6rk - J\xc3\xb3ga';", "Bj\xc3\xb6rk - J\xc3\xb3ga"},
        {"StreamTitle='\xef\xbb\xbf" "Caf\xe9';", "Caf\xc3\xa9"},
    };
    for (const auto& c : cases) {
        const auto text = icy_block_text(c.raw);
        EXPECT_TRUE(is_valid_utf8(text)) << c.raw;
        EXPECT_EQ(parse_icy_metadata(text), c.title) << c.raw;
    }
}

TEST(RadioStream, BufferBackPressureDrainAndStall) {
    auto buffer = std::make_shared<RadioStreamBuffer>();
    std::vector<std::uint8_t> chunk(RadioStreamBuffer::kChunk, 7);
    while (buffer->len() < RadioStreamBuffer::kLimit) ASSERT_TRUE(buffer->write(chunk));
    std::atomic<bool> written{false};
    std::thread writer([&] {
        written = buffer->write(chunk);  // held back until the reader takes bytes
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(written);
    std::vector<std::uint8_t> out(100);
    EXPECT_EQ(buffer->read(out), 100u);
    writer.join();
    EXPECT_TRUE(written);
    EXPECT_LE(buffer->len(), RadioStreamBuffer::kLimit + RadioStreamBuffer::kChunk);
    buffer->close();
    EXPECT_FALSE(buffer->write(chunk));
    std::vector<std::uint8_t> all(4u << 20);
    std::size_t drained = 0;
    while (auto n = buffer->read(all)) drained += n;  // queued bytes stay readable after close
    EXPECT_GT(drained, RadioStreamBuffer::kLimit - 100);
    RadioStreamBuffer silent;
    try {
        silent.read(out, std::chrono::milliseconds(50));
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Sender liefert keine Daten");
    }
}

TEST(RadioStream, ReaderAnswersOnlyWhereItIs) {
    auto buffer = std::make_shared<RadioStreamBuffer>();
    const std::vector<std::uint8_t> bytes(10, 1);
    ASSERT_TRUE(buffer->write(bytes));
    RadioReader reader(buffer);
    std::vector<std::uint8_t> out(4);
    ASSERT_EQ(reader.read(out), 4u);
    EXPECT_TRUE(reader.seek(4));  // the position query
    EXPECT_EQ(reader.position(), 4u);
    EXPECT_FALSE(reader.size());
    for (std::uint64_t to : {0u, 3u, 5u, 1000u}) {
        try {
            reader.seek(to);
            ADD_FAILURE() << to;
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "Live-Stream");
        }
    }
    EXPECT_EQ(reader.read(out), 4u);  // a refused seek moved nothing
}

namespace {

std::vector<event::RadioStatus> statuses(const EngineRig& rig) {
    std::vector<event::RadioStatus> out;
    for (auto& e : rig.seen)
        if (auto* s = std::get_if<event::RadioStatus>(&e)) out.push_back(*s);
    return out;
}

// The body a station sends: a tone of `seconds`, encoded as ffmpeg makes `file` (its
// extension chooses the format), with the block carrying `title` after every `metaint`
// bytes of sound.
std::string icy_body(const std::filesystem::path& file, double seconds, std::size_t metaint, const std::string& title) {
    mavelin::test::ToneSpec tone;
    tone.seconds = seconds;
    EXPECT_TRUE(mavelin::test::make_with_ffmpeg(file, tone, "-b:a 128k"));
    std::ifstream in(file, std::ios::binary);
    const std::string audio((std::istreambuf_iterator<char>(in)), {});
    const std::string meta = "StreamTitle='" + title + "';";
    const std::string block = char((meta.size() + 15) / 16) + meta + std::string((16 - meta.size() % 16) % 16, '\0');
    std::string body;
    for (std::size_t i = 0; i < audio.size(); i += metaint) {
        body += audio.substr(i, metaint);
        if (i + metaint <= audio.size()) body += block;
    }
    return body;
}

std::string icy_mp3_body(const std::filesystem::path& dir, double seconds, std::size_t metaint, const std::string& title) {
    return icy_body(dir / "station.mp3", seconds, metaint, title);
}

}  // namespace

TEST(RadioStream, UnreachableStationBacksOffAndFailsFromTheThirdAttempt) {
    EngineRig rig;
    const std::string url = "http://127.0.0.1:1/stream";
    ASSERT_TRUE(rig.controller->play_radio_stream(url, "Dead FM"));
    ASSERT_NE(rig.wait_for<event::RadioStatus>([](auto& s) { return s.state == "failed"; }), nullptr);
    auto s = statuses(rig);
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[0].state, "connecting");
    EXPECT_EQ(s[1].state, "reconnecting");
    EXPECT_EQ(s[2].state, "reconnecting");
    EXPECT_EQ(s[3].message, "Sender nicht erreichbar");
    EXPECT_EQ(s[3].url, url);
    // Never playing without sound: the state says so and the clock never ran.
    EXPECT_FALSE(rig.controller->get_player_state().is_playing);
    EXPECT_EQ(rig.controller->get_player_state().position, 0.0);
    EXPECT_EQ(rig.count<event::Position>(), 0u);
    // Stop ends it: no status follows.
    ASSERT_TRUE(rig.controller->stop());
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    rig.wait_for<event::TrackEnded>(10);
    EXPECT_EQ(statuses(rig).size(), 4u);
}

// A station chosen while there is no output (no sound server yet): the user is told so,
// the station is not asked for a stream that would play into nothing, and it plays once an
// output opens.
TEST(RadioStream, StationWaitsForAnOutputWithoutAskingTheStation) {
    EngineRig rig({48000, 2}, /*devices=*/{});
    const std::size_t metaint = 16000;
    const std::string body = icy_mp3_body(rig.dir.path(), 4, metaint, "Artist - Title");
    mavelin::test::LoopbackServer server([&](const mavelin::test::HttpExchange&, mavelin::test::LoopbackServer&) {
        return mavelin::test::ServedReply{
            200, {{"Content-Type", "audio/mpeg"}, {"icy-metaint", std::to_string(metaint)}}, body};
    });
    ASSERT_TRUE(rig.controller->play_radio_stream(server.url("/live"), "Loop FM"));
    auto* told = rig.wait_for<event::RadioStatus>([](auto& s) { return s.state == "failed"; });
    ASSERT_NE(told, nullptr) << "no word of the missing output";
    EXPECT_EQ(told->message.value_or("").rfind("Audio-Ausgabe konnte nicht initialisiert werden: ", 0), 0u)
        << told->message.value_or("");
    EXPECT_EQ(server.requests(), 0) << "the station was asked with no output to play it on";
    EXPECT_FALSE(rig.controller->get_player_state().is_playing);

    rig.backend->add_device("WAV capture");
    ASSERT_NE(rig.wait_for<event::RadioStatus>([](auto& s) { return s.state == "playing"; }), nullptr);
    ASSERT_NE(rig.wait_for<event::Position>([](auto& p) { return p.seconds >= 0.5; }), nullptr);
    EXPECT_EQ(server.requests(), 1);
    EXPECT_EQ(rig.count<event::RadioStatus>(), 3u) << "connecting, the missing output, playing";
}

TEST(RadioStream, StationPlaysWithTitlesThroughTheWavBackendAndPauseEndsIt) {
    EngineRig rig;
    const std::size_t metaint = 16000;
    const std::string body = icy_mp3_body(rig.dir.path(), 4, metaint, "Artist - Title");
    mavelin::test::LoopbackServer server([&](const mavelin::test::HttpExchange& x, mavelin::test::LoopbackServer&) {
        EXPECT_EQ(x.headers.at("icy-metadata"), "1");
        EXPECT_EQ(x.headers.at("user-agent"), "Mavelin/9.1.4");
        return mavelin::test::ServedReply{200,
                                          {{"Content-Type", "audio/mpeg"},
                                           {"icy-metaint", std::to_string(metaint)},
                                           {"icy-name", "Loop FM"}},
                                          body};
    });
    ASSERT_TRUE(rig.controller->set_volume(1.0f));
    ASSERT_TRUE(rig.controller->play_radio_stream(server.url("/live"), "Loop FM"));
    ASSERT_NE(rig.wait_for<event::RadioStatus>([](auto& s) { return s.state == "playing"; }), nullptr);
    auto* title = rig.wait_for<event::IcyMetadata>();
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->title, "Artist - Title");
    EXPECT_EQ(title->station, "Loop FM");
    EXPECT_FALSE(title->genre);
    // The clock of a station runs only while its sound comes.
    ASSERT_NE(rig.wait_for<event::Position>([](auto& p) { return p.seconds >= 1.5; }), nullptr);
    ASSERT_TRUE(rig.controller->pause());
    ASSERT_TRUE(rig.settled());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    rig.wait_for<event::TrackEnded>(10);
    const auto seen = statuses(rig).size();
    const int requests = server.requests();
    std::this_thread::sleep_for(std::chrono::milliseconds(4000));
    rig.wait_for<event::TrackEnded>(10);
    EXPECT_EQ(statuses(rig).size(), seen);  // no reconnection after the pause
    EXPECT_EQ(server.requests(), requests);
    // The radio plays on an output of its own, the last one opened.
    auto captured = rig.capture(rig.backend->captures().size() - 1);
    EXPECT_GT(rms(captured, 2, 0, 0, captured.size() / 2), 0.05);  // the station's tone was heard
}

// An Ogg station sends no ICY blocks: each song is a new link of a chained stream, with a
// comment header of its own, and every link's title reaches the player as it begins.
TEST(RadioStream, OggStationAnnouncesEachChainLinksTitle) {
    EngineRig rig;
    std::string body;
    for (int i = 1; i <= 3; ++i) {
        auto link = rig.dir / fmt::format("link{}.ogg", i);
        mavelin::test::ToneSpec tone;
        tone.seconds = 2;
        tone.frequency = 220.0 * i;
        ASSERT_TRUE(mavelin::test::make_with_ffmpeg(
            link, tone, fmt::format("-c:a libvorbis -metadata 'artist=Band {0}' -metadata 'title=Song {0}'", i)));
        std::ifstream in(link, std::ios::binary);
        body.append(std::istreambuf_iterator<char>(in), {});
    }
    mavelin::test::LoopbackServer server([&](const mavelin::test::HttpExchange&, mavelin::test::LoopbackServer&) {
        return mavelin::test::ServedReply{200, {{"Content-Type", "application/ogg"}, {"icy-name", "Chain FM"}}, body};
    });
    ASSERT_TRUE(rig.controller->play_radio_stream(server.url("/live.ogg"), "Chain FM"));
    ASSERT_NE(rig.wait_for<event::RadioStatus>([](auto& s) { return s.state == "playing"; }), nullptr);
    ASSERT_NE(rig.wait_for<event::IcyMetadata>(60000, [](auto& m) { return m.title == "Band 3 - Song 3"; }), nullptr);
    ASSERT_TRUE(rig.controller->stop());
    std::vector<std::string> titles;
    for (const auto& e : rig.seen)
        if (auto* m = std::get_if<event::IcyMetadata>(&e)) {
            EXPECT_EQ(m->station, "Chain FM");
            if (titles.size() < 3) titles.push_back(m->title);
        }
    EXPECT_EQ(titles, (std::vector<std::string>{"Band 1 - Song 1", "Band 2 - Song 2", "Band 3 - Song 3"}));
}

TEST(RadioStream, TitleFromAStreamsOwnTags) {
    using Tags = ffmpeg::StreamTags;
    EXPECT_EQ(stream_title_from_tags(Tags{{"TITLE", " Song "}, {"ARTIST", "Band"}}), "Band - Song");
    EXPECT_EQ(stream_title_from_tags(Tags{{"title", "Song"}, {"artist", ""}}), "Song");
    EXPECT_EQ(stream_title_from_tags(Tags{{"artist", "Band"}, {"encoder", "x"}}), std::nullopt);
    EXPECT_EQ(stream_title_from_tags(Tags{{"title", "\xff"}}), "\xef\xbf\xbd");
}

// A SHOUTcast-style station answers "ICY 200 OK": the stream client takes it as HTTP/1.0
// 200 and plays it with its titles; a client for anything else still refuses that line.
TEST(RadioStream, AStationAnsweringIcy200OkPlaysAndOnlyTheStreamClientAcceptsIt) {
    EngineRig rig;
    const std::size_t metaint = 8192;
    const std::string body = icy_mp3_body(rig.dir.path(), 3, metaint, "Old - School");
    mavelin::test::LoopbackServer server([&](const mavelin::test::HttpExchange&, mavelin::test::LoopbackServer&) {
        mavelin::test::ServedReply r{200,
                                     {{"content-type", "audio/mpeg"},
                                      {"icy-metaint", std::to_string(metaint)},
                                      {"icy-name", "Shout One"},
                                      {"icy-genre", "Oldies"}},
                                     body};
        r.status_line = "ICY 200 OK";
        return r;
    });

    EXPECT_THROW(net::builder().build().get(server.url("/")), net::HttpError);

    ASSERT_TRUE(rig.controller->play_radio_stream(server.url("/"), "Shout One"));
    ASSERT_NE(rig.wait_for<event::RadioStatus>([](auto& s) { return s.state == "playing"; }), nullptr);
    auto* seen = rig.wait_for<event::IcyMetadata>();
    ASSERT_NE(seen, nullptr);
    // A copy: later events may move the rig's list.
    const event::IcyMetadata title = *seen;
    EXPECT_EQ(title.title, "Old - School");
    EXPECT_EQ(title.station, "Shout One");
    EXPECT_EQ(title.genre, "Oldies");
    // With its sound the station counts as playing, and the clock runs.
    ASSERT_NE(rig.wait_for<event::Position>([](auto& p) { return p.seconds > 0; }), nullptr);
    EXPECT_TRUE(rig.controller->get_player_state().is_playing);
    for (const auto& s : statuses(rig)) EXPECT_NE(s.state, "reconnecting") << s.message.value_or("");
    ASSERT_TRUE(rig.controller->stop());
}

TEST(RadioStream, StationPlaylistNamesItsStream) {
    struct Case {
        const char* body;
        std::optional<std::string> stream;
    };
    const Case cases[] = {
        {"[playlist]\r\nNumberOfEntries=2\r\nFile2=http://b.example/two\r\nFile1=http://a.example:8000/one\r\n"
         "Title1=One\r\nLength1=-1\r\nVersion=2\r\n",
         "http://a.example:8000/one"},
        {"\xef\xbb\xbf[Playlist]\nfile1 = https://A.example/live\n", "https://a.example/live"},
        {"#EXTM3U\n#EXTINF:-1,Station\nhttp://a.example/stream.mp3\n", "http://a.example/stream.mp3"},
        {"relative/stream.mp3\nhttp://a.example/next\n", "http://a.example/next"},  // only what can be opened
        {"#EXTM3U\n#EXTINF:-1,Best of [Playlist] Radio\nhttp://a.example/best\n", "http://a.example/best"},
        {"#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=128000\nhttp://a.example/chunks.m3u8\n", std::nullopt},
        {"[playlist]\nNumberOfEntries=0\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(playlist_stream(c.body), c.stream) << c.body;
    // Entries written relative to the playlist's own address, which players resolve there.
    const std::string base = "http://radio.example:8000/lists/listen.m3u";
    const Case relative[] = {
        {"live.mp3\n", "http://radio.example:8000/lists/live.mp3"},
        {"[playlist]\r\nFile1=/live\r\n", "http://radio.example:8000/live"},
        {"#EXTM3U\n../mounts/h\xC3\xB6r mal.mp3\n", "http://radio.example:8000/mounts/h%C3%B6r%20mal.mp3"},
        {"//cdn.example/live\n", "http://cdn.example/live"},
        {"rtsp://a.example/x\nC:\\Radio\\x.mp3\nhttps://b.example/y\n", "https://b.example/y"},
    };
    for (const auto& c : relative) EXPECT_EQ(playlist_stream(c.body, base), c.stream) << c.body;
    // Every server the station lists, in the order it lists them.
    EXPECT_EQ(playlist_streams("[playlist]\nFile2=http://b.example/two\nFile1=http://a.example/one\n"
                               "File3=rtsp://c.example/three\nFile4=four\n", base),
              (std::vector<std::string>{"http://a.example/one", "http://b.example/two",
                                        "http://radio.example:8000/lists/four"}));

    // A list that names itself, as written or relative to it, lists only its other servers.
    EXPECT_EQ(playlist_streams("[playlist]\nFile1=http://RADIO.example:8000/lists/listen.m3u\nFile2=listen.m3u\n"
                               "File3=http://a.example/one\n", base),
              (std::vector<std::string>{"http://a.example/one"}));
    EXPECT_EQ(playlist_stream("listen.m3u\n", base), std::nullopt);

    // On a link-local server, entries that name no server of their own are on its link.
    const std::string linked = "http://[fe80::1%25eth0]:8000/listen.m3u";
    EXPECT_EQ(playlist_streams("live.mp3\n//cdn.example/live\nhttp://[fe80::2%25eth1]/x\n", linked),
              (std::vector<std::string>{"http://[fe80::1%25eth0]:8000/live.mp3", "http://cdn.example/live",
                                        "http://[fe80::2%25eth1]/x"}));
    EXPECT_TRUE(is_station_playlist(linked, std::nullopt));

    EXPECT_TRUE(is_station_playlist("http://a.example/listen", "audio/x-scpls"));
    EXPECT_TRUE(is_station_playlist("http://a.example/listen", "Audio/X-MpegURL"));
    EXPECT_TRUE(is_station_playlist("http://a.example/listen.pls", "text/plain"));
    EXPECT_TRUE(is_station_playlist("http://a.example/listen.M3U", std::nullopt));
    EXPECT_FALSE(is_station_playlist("http://a.example/listen.pls", "audio/mpeg"));  // the sound after all
    EXPECT_FALSE(is_station_playlist("http://a.example/live", "audio/mpeg"));
    EXPECT_FALSE(is_station_playlist("http://a.example/live", std::nullopt));
}

// Many stations publish a playlist file, often behind a redirect and with entries written
// relative to it: the player follows it to the stream, reports its status under the address it was given, and shows its titles.
TEST(RadioStream, StationGivenAsAPlaylistPlaysItsStream) {
    EngineRig rig;
    const std::size_t metaint = 8192;
    const std::string body = icy_mp3_body(rig.dir.path(), 3, metaint, "Listed - Stream");
    mavelin::test::LoopbackServer server([&](const mavelin::test::HttpExchange& x, mavelin::test::LoopbackServer& s) {
        using mavelin::test::ServedReply;
        if (x.target == "/tune-in") return ServedReply{302, {{"Location", s.url("/listen.pls")}}, ""};
        if (x.target == "/listen.pls")
            return ServedReply{200, {{"Content-Type", "audio/x-scpls"}},
                               "[playlist]\nNumberOfEntries=1\nFile1=" + s.url("/listen.m3u") + "\nTitle1=Listed\n"};
        if (x.target == "/listen.m3u")
            return ServedReply{200, {{"Content-Type", "audio/x-mpegurl"}}, std::string("#EXTM3U\n#EXTINF:-1,Listed\nlive\n")};
        if (x.target == "/live")
            return ServedReply{200, {{"Content-Type", "audio/mpeg"}, {"icy-metaint", std::to_string(metaint)}, {"icy-name", "Listed FM"}},
                               body};
        return ServedReply{404, {}, ""};
    });
    const std::string url = server.url("/tune-in");
    ASSERT_TRUE(rig.controller->play_radio_stream(url, "Listed FM"));
    ASSERT_NE(rig.wait_for<event::RadioStatus>([](auto& s) { return s.state == "playing" || s.state == "failed"; }), nullptr);
    for (const auto& s : statuses(rig)) {
        EXPECT_EQ(s.url, url);
        EXPECT_NE(s.state, "failed") << s.message.value_or("");
    }
    auto* seen = rig.wait_for<event::IcyMetadata>();
    ASSERT_NE(seen, nullptr);
    const event::IcyMetadata title = *seen;
    EXPECT_EQ(title.title, "Listed - Stream");
    EXPECT_EQ(title.station, "Listed FM");
    ASSERT_TRUE(rig.controller->stop());
}

// A station on a link-local address is written with its zone, which says which network
// the address is on. Its playlist and the stream it lists play as any other station's.
// [::1] stands in for the link-local address: it is reached whatever zone is written.
TEST(RadioStream, AStationAtAnAddressWithAZonePlaysThroughItsPlaylist) {
    if (!mavelin::test::ipv6_loopback_available()) GTEST_SKIP() << "this machine has no IPv6 loopback";
    EngineRig rig;
    const std::size_t metaint = 8192;
    const std::string body = icy_mp3_body(rig.dir.path(), 3, metaint, "Linked - Stream");
    mavelin::test::LoopbackServer server(
        [&](const mavelin::test::HttpExchange& x, mavelin::test::LoopbackServer&) {
            using mavelin::test::ServedReply;
            if (x.target == "/listen.m3u") return ServedReply{200, {{"Content-Type", "text/plain"}}, "#EXTM3U\nlive\n"};
            if (x.target == "/live")
                return ServedReply{200, {{"Content-Type", "audio/mpeg"}, {"icy-metaint", std::to_string(metaint)}}, body};
            return ServedReply{404, {}, ""};
        },
        mavelin::test::LoopbackFamily::v6);
    const std::string url = fmt::format("http://[::1%25lo]:{}/listen.m3u", server.port());
    ASSERT_TRUE(rig.controller->play_radio_stream(url, "Linked FM"));
    ASSERT_NE(rig.wait_for<event::RadioStatus>([](auto& s) { return s.state == "playing" || s.state == "failed"; }), nullptr);
    for (const auto& s : statuses(rig)) EXPECT_NE(s.state, "failed") << s.message.value_or("");
    auto* seen = rig.wait_for<event::IcyMetadata>();
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(seen->title, "Linked - Stream");
    ASSERT_TRUE(rig.controller->stop());
}

// A station's playlist lists its servers one after another: one that is down is passed
// over for the next, as players do, and the station plays from there.
TEST(RadioStream, APlaylistsNextServerPlaysWhenTheFirstIsDown) {
    EngineRig rig;
    const std::size_t metaint = 8192;
    const std::string body = icy_mp3_body(rig.dir.path(), 3, metaint, "Mirror - Two");
    const std::string down = fmt::format("http://127.0.0.1:{}/live", mavelin::test::free_loopback_port());
    mavelin::test::LoopbackServer server([&](const mavelin::test::HttpExchange& x, mavelin::test::LoopbackServer& s) {
        using mavelin::test::ServedReply;
        if (x.target == "/listen.pls")
            return ServedReply{200, {{"Content-Type", "audio/x-scpls"}},
                               "[playlist]\r\nNumberOfEntries=2\r\nFile1=" + down + "\r\nFile2=" + s.url("/live") + "\r\n"};
        if (x.target == "/live")
            return ServedReply{200, {{"Content-Type", "audio/mpeg"}, {"icy-metaint", std::to_string(metaint)}}, body};
        return ServedReply{404, {}, ""};
    });
    ASSERT_TRUE(rig.controller->play_radio_stream(server.url("/listen.pls"), "Mirror FM"));
    auto* settled = rig.wait_for<event::RadioStatus>([](auto& s) { return s.state == "playing" || s.state == "failed"; });
    ASSERT_NE(settled, nullptr);
    EXPECT_EQ(settled->state, "playing") << settled->message.value_or("");
    auto* seen = rig.wait_for<event::IcyMetadata>();
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(seen->title, "Mirror - Two");
    ASSERT_TRUE(rig.controller->stop());
}

// A station's playlist that moved (its old address redirects to the new one) and still
// names its old address first, or two playlists that name each other: the player goes on
// to the stream they list at its first attempt instead of reading them round in a circle
// until the attempt fails.
TEST(RadioStream, APlaylistNamingItselfOrItsNeighbourPlaysItsStreamAtOnce) {
    EngineRig rig;
    const std::size_t metaint = 8192;
    const std::string body = icy_mp3_body(rig.dir.path(), 3, metaint, "Round - Trip");
    mavelin::test::LoopbackServer server([&](const mavelin::test::HttpExchange& x, mavelin::test::LoopbackServer& s) {
        using mavelin::test::ServedReply;
        const auto list = [](std::initializer_list<std::string> entries) {
            std::string pls = "[playlist]\r\n";
            int n = 0;
            for (const auto& e : entries) pls += "File" + std::to_string(++n) + "=" + e + "\r\n";
            return ServedReply{200, {{"Content-Type", "audio/x-scpls"}}, pls};
        };
        if (x.target == "/old.pls") return ServedReply{301, {{"Location", s.url("/listen.pls")}}, ""};
        if (x.target == "/listen.pls") return list({s.url("/old.pls"), s.url("/live")});
        if (x.target == "/a.pls") return list({s.url("/b.pls")});
        if (x.target == "/b.pls") return list({s.url("/a.pls"), s.url("/live")});
        if (x.target == "/live")
            return ServedReply{200, {{"Content-Type", "audio/mpeg"}, {"icy-metaint", std::to_string(metaint)}}, body};
        return ServedReply{404, {}, ""};
    });
    for (const char* path : {"/old.pls", "/a.pls"}) {
        const std::string url = server.url(path);
        ASSERT_TRUE(rig.controller->play_radio_stream(url, "Round FM"));
        auto* settled = rig.wait_for<event::RadioStatus>(
            [&](auto& s) { return s.url == url && (s.state == "playing" || s.state == "failed"); });
        ASSERT_NE(settled, nullptr) << path;
        EXPECT_EQ(settled->state, "playing") << path << ": " << settled->message.value_or("");
        for (const auto& s : statuses(rig)) {
            if (s.url == url) {
                EXPECT_NE(s.state, "reconnecting") << path;
            }
        }
        ASSERT_TRUE(rig.controller->stop());
    }
}

// Stations often announce one codec and send another (an AAC encoder behind a server set
// up for MP3, or the other way round): the announcement only hints, the sound decides.
TEST(RadioStream, AStationThatAnnouncesTheWrongCodecStillPlays) {
    struct Case {
        const char* content_type;
        const char* file;  // what the station really sends
    } cases[] = {
        {"audio/mpeg", "adts.aac"},
        {"audio/aacp", "sent.mp3"},
        {"application/ogg", "also.mp3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content_type);
        EngineRig rig;
        const std::size_t metaint = 8192;
        const std::string body = icy_body(rig.dir / c.file, 3, metaint, "Mislabelled - Song");
        mavelin::test::LoopbackServer server([&](const mavelin::test::HttpExchange&, mavelin::test::LoopbackServer&) {
            return mavelin::test::ServedReply{200, {{"Content-Type", c.content_type}, {"icy-metaint", std::to_string(metaint)}},
                                              body};
        });
        ASSERT_TRUE(rig.controller->play_radio_stream(server.url("/live"), "Wrong FM"));
        auto* first = rig.wait_for<event::RadioStatus>([](auto& s) { return s.state != "connecting"; });
        ASSERT_NE(first, nullptr);
        if (first->state != "playing") {
            ADD_FAILURE() << first->state << " " << first->message.value_or("");
            continue;
        }
        ASSERT_NE(rig.wait_for<event::IcyMetadata>(), nullptr);
        ASSERT_NE(rig.wait_for<event::Position>([](auto& p) { return p.seconds >= 1.0; }), nullptr);
        ASSERT_TRUE(rig.controller->stop());
        ASSERT_TRUE(rig.settled());
        auto captured = rig.capture(rig.backend->captures().size() - 1);
        EXPECT_GT(rms(captured, 2, 0, 0, captured.size()), 0.05);  // the tone, not noise or silence
    }
}

// A server may call its stream a playlist (a playlist's content type, or an address ending
// in ".m3u"): an answer that goes on past any playlist's size is the sound itself.
TEST(RadioStream, AStreamAnnouncedAsAPlaylistPlays) {
    struct Case {
        const char* path;
        const char* content_type;  // empty: none sent
    } cases[] = {
        {"/live", "audio/x-mpegurl"},
        {"/listen.m3u", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EngineRig rig;
        const std::size_t metaint = 8192;
        const std::string body = icy_body(rig.dir / "sent.mp3", 8, metaint, "Listed - Wrongly");
        mavelin::test::LoopbackServer server([&](const mavelin::test::HttpExchange&, mavelin::test::LoopbackServer&) {
            mavelin::test::ServedReply r{200, {{"icy-metaint", std::to_string(metaint)}}, body};
            if (*c.content_type) r.headers.push_back({"Content-Type", c.content_type});
            return r;
        });
        ASSERT_TRUE(rig.controller->play_radio_stream(server.url(c.path), "Odd FM"));
        auto* first = rig.wait_for<event::RadioStatus>([](auto& s) { return s.state != "connecting"; });
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->state, "playing") << first->message.value_or("");
        ASSERT_TRUE(rig.controller->stop());
    }
}
