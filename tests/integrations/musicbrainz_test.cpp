// Track identification against a fake MusicBrainz on 127.0.0.1: the request as sent, the
// reading of answers, the fallback to the file name, and writing the match.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "integrations/fake_service.hpp"
#include "integrations/musicbrainz.hpp"
#include "integrations/release_enrichment.hpp"
#include "integrations/search_query.hpp"
#include "integrations/tag_writer.hpp"
#include "net/http_client.hpp"
#include "stats/stats_fixture.hpp"
#include "support/audio_fixtures.hpp"
#include "http/server.hpp"
#include "support/loopback_server.hpp"
#include "support/test_app.hpp"

namespace mavelin::integrations {
namespace {

using mavelin::test::FakeService;
using mavelin::test::invoke;
using mavelin::test::TempDir;
using mavelin::test::TestApp;
using namespace mavelin::stats::test;

struct FakeMusicBrainz {
    FakeService service;
    FakeMusicBrainz() {
        ::setenv("MAVELIN_MUSICBRAINZ_URL", service.base().c_str(), 1);
        ::setenv("MAVELIN_PRODUCT_URL", "https://example.test/mavelin", 1);
    }
    ~FakeMusicBrainz() { ::unsetenv("MAVELIN_MUSICBRAINZ_URL"); }
};

const char* kAnswer = R"({"recordings":[
  {"id":"r1","score":100,"title":"Song","artist-credit":[{"name":"A"},{"x":1},{"name":"B"}],
   "releases":[{"id":"rel1","title":"Album","date":"1999-05-02"}]},
  {"id":"r2","score":49.9,"title":"Low"},
  {"id":"r3","title":"NoScore"},
  {"id":"r4","score":50,"title":"Half","artist-credit":[],"releases":[{"date":"letters"}]},
  {"id":"r5","score":80,"title":"Plain"},
  {"id":"r6","score":90,"title":"Sixth"}]})";

TEST(MusicBrainz, RequestAndAnswerReading) {
    FakeMusicBrainz mb;
    mb.service.script({{200, {}, kAnswer}});
    auto r = musicbrainz_search_recording(std::string("Art"), std::string("Tit&le"));
    ASSERT_TRUE(r) << r.error();
    auto req = mb.service.requests().at(0);
    EXPECT_EQ(req.target, "/ws/2/recording?" + net::form_encode({{"query", "artist:\"Art\" AND recording:\"Tit&le\""},
                                                                  {"fmt", "json"},
                                                                  {"limit", "5"}}));
    EXPECT_EQ(req.headers["user-agent"], net::default_user_agent() + " (https://example.test/mavelin)");
    const auto& m = r.value();
    ASSERT_EQ(m.size(), 3u);  // only the first five are looked at; 49.9 and no score drop
    EXPECT_EQ(dump(json(m[0])),
              R"({"title":"Song","artist":"A & B","album":"Album","year":1999,"track_number":null,"genre":null,)"
              R"("score":1.0,"musicbrainz_id":"r1","release_id":"rel1"})");
    EXPECT_EQ(m[1].score, 0.5);
    EXPECT_EQ(m[1].artist, "");
    EXPECT_EQ(m[1].year, std::nullopt);
    EXPECT_EQ(m[2].artist, std::nullopt);
    EXPECT_EQ(m[2].album, std::nullopt);
}

// The artist proposed for a file is the credit as the service writes it.
TEST(MusicBrainz, TheArtistIsTheCreditWithItsJoinPhrases) {
    struct Case {
        const char* credits;
        const char* artist;
    };
    for (const Case c : {
             Case{R"([{"name":"Jay-Z","joinphrase":" feat. "},{"name":"Alicia Keys","joinphrase":""}])",
                  "Jay-Z feat. Alicia Keys"},
             Case{R"([{"name":"A","joinphrase":", "},{"name":"B","joinphrase":" & "},{"name":"C"}])", "A, B & C"},
             Case{R"([{"name":"A"},{"name":"B","joinphrase":" x "}])", "A & B"},
             Case{R"([{"name":"A","joinphrase":" vs. "},{"joinphrase":"?"},{"name":"B","joinphrase":7}])", "A vs. B"},
         }) {
        const auto answer = json::parse(std::string(R"({"recordings":[{"score":100,"artist-credit":)") + c.credits + "}]}");
        const auto m = read_recording_matches(answer);
        ASSERT_EQ(m.size(), 1u) << c.credits;
        EXPECT_EQ(m[0].artist, c.artist) << c.credits;
    }
}

// A song's recording sits on its album and on every sampler, single and bootleg that took
// it, in whatever order the service lists them: the album proposed for the file is the one
// it first came out on, not the greatest-hits set that happens to come first.
TEST(MusicBrainz, TheAlbumProposedIsTheOriginalNotASamplerListedFirst) {
    const char* hits = R"({"id":"c1","title":"Greatest Hits","date":"2005-03-01","status":"Official",)"
                       R"("release-group":{"primary-type":"Album","secondary-types":["Compilation"]}})";
    const char* single = R"({"id":"s1","title":"Song","date":"1985-05","status":"Official",)"
                         R"("release-group":{"primary-type":"Single"}})";
    const char* album = R"({"id":"a1","title":"The Album","date":"1985-06-03","status":"Official",)"
                        R"("release-group":{"primary-type":"Album"}})";
    const char* reissue = R"j({"id":"a2","title":"The Album (Remastered)","date":"2011","status":"Official",)j"
                          R"("release-group":{"primary-type":"Album"}})";
    const char* bootleg = R"({"id":"b1","title":"Live Tapes","date":"1984","status":"Bootleg",)"
                          R"("release-group":{"primary-type":"Album"}})";
    const char* undated = R"({"id":"u1","title":"Undated","release-group":{"primary-type":"Album"}})";
    auto list = [](std::initializer_list<const char*> parts) {
        std::string out = "[";
        for (const char* p : parts) out += (out.size() > 1 ? "," : "") + std::string(p);
        return out + "]";
    };
    const std::string cases[][3] = {
        {list({hits, single, reissue, album, bootleg}), "The Album", "1985"},
        {list({undated, reissue, hits}), "The Album (Remastered)", "2011"},
        {list({single, hits}), "Song", "1985"},  // never on an album of its own
        {list({hits}), "Greatest Hits", "2005"},
        {list({R"({"id":"x","title":"Later","date":"2001"})", R"({"id":"y","title":"Earlier","date":"1999"})"}),
         "Earlier", "1999"},  // nothing said of the kind: the earliest
    };
    for (const auto& c : cases) {
        const auto answer =
            json::parse(R"({"recordings":[{"id":"r","score":100,"title":"Song","releases":)" + c[0] + "}]}");
        const auto m = read_recording_matches(answer);
        ASSERT_EQ(m.size(), 1u) << c[0];
        EXPECT_EQ(m[0].album, c[1]) << c[0];
        EXPECT_EQ(m[0].year, static_cast<std::uint32_t>(std::stoul(c[2]))) << c[0];
    }
    // The release the album and year come from is the one named by its id.
    const auto m = read_recording_matches(
        json::parse(R"({"recordings":[{"id":"r","score":100,"releases":)" + list({hits, album}) + "}]}"));
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].release_id, "a1");
}

TEST(MusicBrainz, FailuresAreErrorsOrEmptyNeverCrashes) {
    FakeMusicBrainz mb;
    EXPECT_EQ(musicbrainz_search_recording(std::nullopt, std::nullopt).error(), "No artist or title to search");
    EXPECT_EQ(mb.service.count(), 0u);
    mb.service.script({{500, {}, R"({"error":"busy"})"}, {200, {}, "<html>"}, {200, {}, R"({"recordings":5})"}});
    EXPECT_TRUE(musicbrainz_search_recording(std::nullopt, std::string("x")).value().empty());
    EXPECT_EQ(musicbrainz_search_recording(std::nullopt, std::string("x")).error().rfind("Failed to parse MusicBrainz response: ", 0), 0u);
    EXPECT_TRUE(musicbrainz_search_recording(std::string("a"), std::nullopt).value().empty());
    ::setenv("MAVELIN_MUSICBRAINZ_URL", "http://127.0.0.1:1", 1);
    EXPECT_EQ(musicbrainz_search_recording(std::string("a"), std::nullopt).error().rfind("MusicBrainz request failed: ", 0), 0u);
}

// The identification commands over the fake service, with a program that has a store.
class MusicBrainzIdentify : public ::testing::Test, protected StoreApp {
protected:
    FakeMusicBrainz mb;
};

TEST_F(MusicBrainzIdentify, IdentifyFallsBackToTheFileNameAndWritesTheMatch) {
    auto p = dir.path() / "Artist - Title.flac";
    ASSERT_TRUE(test::make_with_ffmpeg(p, {}, "-metadata artist=Tagged"));
    ASSERT_TRUE(test::make_with_ffmpeg(p, {}, "-metadata artist=Tagged -metadata title=Tagged"));
    mb.service.script({{200, {}, R"({"recordings":[]})"}, {200, {}, kAnswer}});
    auto r = invoke(app, "auto_identify_and_tag", json{{"path", p.string()}, {"writeToFile", true}});
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.value()["musicbrainz_id"], "r1");
    auto reqs = mb.service.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_NE(reqs[0].target.find(net::form_encode({{"query", "artist:\"Tagged\" AND recording:\"Tagged\""}})),
              std::string::npos);
    EXPECT_NE(reqs[1].target.find(net::form_encode({{"query", "artist:\"Artist\" AND recording:\"Title\""}})),
              std::string::npos);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM metadata_changes WHERE op = 'tag'"), 1);
    EXPECT_EQ(read_tag_snapshot(p.string()).title, "Song");

    // Neither tags nor name: no request at all.
    auto bare = dir.path() / "_.wav";
    test::write_wav(bare);
    mb.service.clear();
    EXPECT_EQ(invoke(app, "auto_identify_and_tag", json{{"path", bare.string()}, {"writeToFile", false}}).error(),
              "Track konnte nicht identifiziert werden");
    EXPECT_EQ(mb.service.count(), 0u);
}

// A recording whose credit lists no one answers an empty artist; written, that empty text
// would take the file's own artist out.
TEST_F(MusicBrainzIdentify, AnEmptyCreditIsNotWrittenOverTheFilesArtist) {
    auto p = dir.path() / "Mine - Tagged.flac";
    ASSERT_TRUE(test::make_with_ffmpeg(p, {}, "-metadata artist=Mine -metadata title=Tagged"));
    mb.service.script({{200, {}, R"({"recordings":[{"id":"r","score":100,"title":"Song","artist-credit":[],
                                      "releases":[{"id":"x","title":" ","date":"2001"}]}]})"}});
    auto r = invoke(app, "auto_identify_and_tag", json{{"path", p.string()}, {"writeToFile", true}});
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.value()["artist"], "");  // the answer is the match as found
    const TagSnapshot tags = read_tag_snapshot(p.string());
    EXPECT_EQ(tags.title, "Song");
    EXPECT_EQ(tags.artist, "Mine");
    EXPECT_EQ(tags.year, 2001u);
    EXPECT_EQ(tags.album, std::nullopt);  // a blank album is none either
}

// The lookup takes seconds (the service's rate, its second search): tags the user saved
// meanwhile in the tag editor are newer than what it found and are not written over; the
// match is still answered. A track whose file already says what was found is not copied
// and logged again for nothing.
TEST_F(MusicBrainzIdentify, TagsSavedDuringTheLookupAreNotWrittenOver) {
    auto p = dir.path() / "Artist - Title.flac";
    ASSERT_TRUE(test::make_with_ffmpeg(p, {}, "-metadata artist=Tagged -metadata title=Tagged"));
    // The user's save lands while the service works on the search.
    mb.service.judge([&](const test::HttpExchange&) -> std::optional<test::ServedReply> {
        TagFields mine;
        mine.title = "Mine";
        EXPECT_TRUE(write_file_tags(p.string(), mine));
        return test::ServedReply{200, {}, kAnswer};
    });
    auto r = invoke(app, "auto_identify_and_tag", json{{"path", p.string()}, {"writeToFile", true}});
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.value()["musicbrainz_id"], "r1");
    EXPECT_EQ(read_tag_snapshot(p.string()).title, "Mine");
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM metadata_changes WHERE op = 'tag'"), 0);

    // Untouched meanwhile, the match is written once; asked again, nothing is left to write.
    mb.service.judge({});
    mb.service.set_default({200, {}, kAnswer});
    for (int i = 0; i < 2; ++i) {
        auto again = invoke(app, "auto_identify_and_tag", json{{"path", p.string()}, {"writeToFile", true}});
        ASSERT_TRUE(again.ok) << again.text;
    }
    EXPECT_EQ(read_tag_snapshot(p.string()).title, "Song");
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM metadata_changes WHERE op = 'tag'"), 1);

    // Renamed during the lookup: nothing could be written, and the answer says so.
    const auto moved = dir.path() / "Moved.flac";
    mb.service.judge([&](const test::HttpExchange&) -> std::optional<test::ServedReply> {
        std::filesystem::rename(p, moved);
        return test::ServedReply{200, {}, kAnswer};
    });
    auto lost = invoke(app, "auto_identify_and_tag", json{{"path", p.string()}, {"writeToFile", true}});
    EXPECT_FALSE(lost.ok);
    EXPECT_TRUE(lost.error().starts_with("Failed to open file")) << lost.error();
}

// The service declining the tag search (its rate limit, asked once more; a 429 of something
// in front of it; a server error while it is down) has not said the tags name no recording: the file name is not searched
// instead, whose match may be another track's and would be written into the file, and the
// user is told to try later rather than that the track is unknown.
TEST_F(MusicBrainzIdentify, ADeclinedTagSearchIsNotReplacedByTheFileName) {
    auto p = dir.path() / "Artist - Title.flac";
    ASSERT_TRUE(test::make_with_ffmpeg(p, {}, "-metadata artist=Tagged -metadata title=Tagged"));
    const test::ServedReply declined{503, {{"Retry-After", "1"}}, R"({"error":"rate limit"})"};
    const test::ServedReply too_many{429, {{"Content-Type", "text/html"}}, "<html>Too Many Requests</html>"};
    // The service's front while it is down or overloaded: no word on the track either.
    const test::ServedReply bad_gateway{502, {{"Content-Type", "text/html"}}, "<html>502 Bad Gateway</html>"};
    const test::ServedReply server_error{500, {}, R"({"error":"Internal server error"})"};
    struct Case {
        const char* what;
        std::vector<test::ServedReply> replies;
        std::size_t requests;
    };
    for (const auto& c : {Case{"declined twice", {declined, declined}, 2}, Case{"too many", {too_many}, 1},
                          Case{"bad gateway", {bad_gateway}, 1}, Case{"server error", {server_error}, 1}}) {
        SCOPED_TRACE(c.what);
        mb.service.clear();
        mb.service.script(c.replies);
        mb.service.set_default({200, {}, kAnswer});
        auto r = invoke(app, "auto_identify_and_tag", json{{"path", p.string()}, {"writeToFile", true}});
        EXPECT_EQ(r.error(), "MusicBrainz ist gerade überlastet — bitte später noch einmal versuchen.");
        EXPECT_EQ(mb.service.count(), c.requests);
        EXPECT_EQ(read_tag_snapshot(p.string()).title, "Tagged");
    }
}

// With MusicBrainz out of reach the tags' search has not said they name no recording: the
// user is told there is no connection rather than that the track is unknown, and the file
// name is not tried on the same dead address (a second wait for a black-holed server).
TEST(MusicBrainz, AnUnreachableServiceIsNotReportedAsAnUnknownTrack) {
    ::setenv("MAVELIN_MUSICBRAINZ_URL", "http://127.0.0.1:1", 1);
    TempDir dir;
    auto p = dir.path() / "Artist - Title.flac";
    ASSERT_TRUE(test::make_with_ffmpeg(p, {}, "-metadata artist=Tagged -metadata title=Tagged"));
    auto r = identify_track(p.string());
    ::unsetenv("MAVELIN_MUSICBRAINZ_URL");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kMusicBrainzUnreachableText);
}

// Names as real collections hold them: an inch mark, a nickname in quotes, a trailing
// backslash. Each must reach the service as the one phrase it is, in the identification
// and in the enrichment alike.
TEST(MusicBrainz, NamesWithQuotesAndBackslashesStayOnePhrase) {
    struct Case {
        const char* artist;
        const char* title;
    };
    for (const Case c : {Case{"New Order", "Blue Monday (12\" Version)"}, Case{"Earl \"Fatha\" Hines", "Rosetta"},
                         Case{"Back\\", "Slash\\"}}) {
        SCOPED_TRACE(std::string(c.artist) + " / " + c.title);
        test::PhraseSearch service(c.artist, c.title);
        ::setenv("MAVELIN_MUSICBRAINZ_URL", service.base().c_str(), 1);
        ::setenv("MAVELIN_DISCOGS_URL", "http://127.0.0.1:1", 1);
        auto found = musicbrainz_search_recording(std::string(c.artist), std::string(c.title));
        ASSERT_TRUE(found) << found.error();
        ASSERT_EQ(found.value().size(), 1u);
        EXPECT_EQ(found.value()[0].musicbrainz_id, "rec-1");
        const auto enriched = enrich_track_metadata(c.artist, c.title, [](std::chrono::milliseconds) {});
        EXPECT_EQ(enriched.tags, std::vector<std::string>{"found"});
        ::unsetenv("MAVELIN_DISCOGS_URL");
        ::unsetenv("MAVELIN_MUSICBRAINZ_URL");
    }
}

// A file whose tags name the artist but no title: the artist alone names all their
// recordings, and the first of those is not this file. The title comes from the file name,
// with the tags' artist when the name has none.
TEST(MusicBrainz, AnArtistAloneIsNoIdentification) {
    TempDir dir;
    test::PhraseSearch service("Band", "Song");
    ::setenv("MAVELIN_MUSICBRAINZ_URL", service.base().c_str(), 1);
    for (const char* file : {"Band - Song.flac", "03 - Song.flac", "Song.flac"}) {
        SCOPED_TRACE(file);
        const auto p = dir.path() / file;
        ASSERT_TRUE(test::make_with_ffmpeg(p, {}, "-metadata artist=Band"));
        auto r = identify_track(p.string());
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r.value().front().musicbrainz_id, "rec-1");
    }
    // Neither tags nor name give a title: nothing is proposed.
    const auto untitled = dir.path() / "_.flac";
    ASSERT_TRUE(test::make_with_ffmpeg(untitled, {}, "-metadata artist=Band"));
    EXPECT_EQ(identify_track(untitled.string()).error(), "Track konnte nicht identifiziert werden");
    ::unsetenv("MAVELIN_MUSICBRAINZ_URL");
}

// A title names songs of many artists, and the service lists some other one's first: a file
// whose tags hold the title but whose name says the artist is searched with both.
TEST(MusicBrainz, ATitleAloneTakesTheArtistTheFileNameGives) {
    TempDir dir;
    test::PhraseSearch service("Band", "Song");
    ::setenv("MAVELIN_MUSICBRAINZ_URL", service.base().c_str(), 1);
    const auto p = dir.path() / "Band - Song.flac";
    ASSERT_TRUE(test::make_with_ffmpeg(p, {}, "-metadata title=Song"));
    auto r = identify_track(p.string());
    ::unsetenv("MAVELIN_MUSICBRAINZ_URL");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r.value().front().musicbrainz_id, "rec-1");
}

// A track the playlist holds as a web address (a stream out of a playlist file): its last
// part is a server's query, which may hold the user's credentials or listening key, and
// no file name to search for.
// Nor is a remote source's track, whose reference ends in the server's id of it.
TEST(MusicBrainz, AWebAddressIsNeverSearchedForByItsName) {
    FakeMusicBrainz mb;
    mb.service.set_default({200, {}, kAnswer});
    for (const char* address : {"http://h:4533/rest/stream?u=anna&t=abc&s=salt&v=1.16.1&c=Mavelin&f=json&id=7",
                                "https://h/Audio/t1/universal?UserId=u1&api_key=tok&MaxStreamingBitrate=1411000",
                                "source://plex/4521", "source://jellyfin/Song%20Title"}) {
        SCOPED_TRACE(address);
        auto r = identify_track(address);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Track konnte nicht identifiziert werden");
    }
    for (const auto& req : mb.service.requests()) ADD_FAILURE() << "sent: " << req.target;
}

// The web service declines a request that comes less than a second after the one before
// from the same address, with 503 and a JSON error.
struct RateLimitedMusicBrainz {
    std::mutex mutex;
    std::optional<std::chrono::steady_clock::time_point> last;
    int declined = 0, served = 0;
    // What the first request served is answered; every later one gets kAnswer.
    std::string first_answer = kAnswer;
    test::LoopbackServer server{[this](const test::HttpExchange&, test::LoopbackServer&) -> test::ServedReply {
        std::lock_guard lock(mutex);
        const auto now = std::chrono::steady_clock::now();
        const bool too_soon = last && now - *last < std::chrono::seconds(1);
        last = now;
        if (too_soon) {
            ++declined;
            return {503, {}, R"({"error":"Your requests are exceeding the allowable rate limit."})"};
        }
        return {200, {}, served++ == 0 ? first_answer : kAnswer};
    }};
    RateLimitedMusicBrainz() {
        ::setenv("MAVELIN_MUSICBRAINZ_URL", ("http://127.0.0.1:" + std::to_string(server.port())).c_str(), 1);
    }
    ~RateLimitedMusicBrainz() { ::unsetenv("MAVELIN_MUSICBRAINZ_URL"); }
};

TEST(MusicBrainz, TheFileNameSearchWaitsOutTheRateLimit) {
    RateLimitedMusicBrainz mb;
    mb.first_answer = R"({"recordings":[]})";
    TempDir dir;
    auto p = dir.path() / "Artist - Title.flac";
    ASSERT_TRUE(test::make_with_ffmpeg(p, {}, "-metadata artist=Tagged -metadata title=Tagged"));
    auto r = identify_track(p.string());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r.value().front().musicbrainz_id, "r1");
    std::lock_guard lock(mb.mutex);
    EXPECT_EQ(mb.declined, 0);
    EXPECT_EQ(mb.served, 2);
}

// The rate is the program's, not one command's: the enrichment of the playing track and
// the tag editor's identification asked at the same moment both get their answer.
TEST(MusicBrainz, SearchesOfSeveralCommandsAtOnceKeepTheRate) {
    RateLimitedMusicBrainz mb;
    ::setenv("MAVELIN_DISCOGS_URL", "http://127.0.0.1:1", 1);
    EnrichedMetadata enriched;
    std::thread enrichment([&] { enriched = enrich_track_metadata("A", "Song", [](std::chrono::milliseconds) {}); });
    auto identified = musicbrainz_search_recording(std::string("A"), std::string("Song"));
    enrichment.join();
    ::unsetenv("MAVELIN_DISCOGS_URL");
    ASSERT_TRUE(identified) << identified.error();
    EXPECT_EQ(identified.value().size(), 3u);
    EXPECT_EQ(enriched.musicbrainz_url, "https://musicbrainz.org/release/rel1");
    std::lock_guard lock(mb.mutex);
    EXPECT_EQ(mb.declined, 0);
}

// Declined all the same (another program on this address, a busy service): asked once
// more after the pause the answer names, not taken as "no recording" and followed by a
// search on the file name that matches some other track.
TEST(MusicBrainz, ADeclinedSearchIsAskedOnceMore) {
    FakeMusicBrainz mb;
    const test::ServedReply declined{503, {{"Retry-After", "1"}}, R"({"error":"rate limit"})"};
    mb.service.script({declined, {200, {}, kAnswer}});
    auto r = musicbrainz_search_recording(std::string("A"), std::string("Song"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r.value().size(), 3u);
    EXPECT_EQ(mb.service.count(), 2u);
    // Declined twice: the answer stands, no third request.
    mb.service.clear();
    mb.service.script({declined, declined, {200, {}, kAnswer}});
    EXPECT_TRUE(musicbrainz_search_recording(std::string("A"), std::string("Song")).value().empty());
    EXPECT_EQ(mb.service.count(), 2u);
}

// A wait named as a date (as proxies and caches write it) is waited out like one in
// seconds, up to the same cap, rather than asked again after a second and declined again.
TEST(MusicBrainz, ARetryAfterDateIsWaitedOut) {
    FakeMusicBrainz mb;
    const auto until = std::chrono::system_clock::now() + std::chrono::seconds(4);
    const test::ServedReply declined{503, {{"Retry-After", http::imf_fixdate(until)}}, R"({"error":"rate limit"})"};
    mb.service.script({declined, {200, {}, kAnswer}});
    const auto started = std::chrono::steady_clock::now();
    auto r = musicbrainz_search_recording(std::string("A"), std::string("Song"));
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r.value().size(), 3u);
    EXPECT_EQ(mb.service.count(), 2u);
    // The date counts whole seconds: three of the four at the least.
    EXPECT_GE(waited, std::chrono::seconds(3));
}

}  // namespace
}  // namespace mavelin::integrations
