// fetch_lyrics_online against fakes of the lyrics service and MusicBrainz on 127.0.0.1:
// the gate, the order of the five requests, their queries and the answer texts.
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "core/hex.hpp"
#include "integrations/fake_service.hpp"
#include "integrations/search_query.hpp"
#include "net/http_client.hpp"
#include "settings/settings_database.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

namespace mavelin {
namespace {

using test::FakeService;
using test::invoke;
using test::ServedReply;

const ServedReply kNotFound{404, {}, R"({"code":404,"message":"Failed to find specified track"})"};
const ServedReply kNoHits{200, {}, "[]"};

struct Online {
    test::TempDir dir;
    test::TestApp app;
    std::shared_ptr<settings::SettingsDatabase> db;
    FakeService lrclib, musicbrainz;
    Online() {
        db = std::make_shared<settings::SettingsDatabase>(settings::SettingsDatabase::open(dir.path()));
        app.state().manage(db);
        ::setenv("MAVELIN_LRCLIB_URL", lrclib.base().c_str(), 1);
        ::setenv("MAVELIN_MUSICBRAINZ_URL", (musicbrainz.base() + "/").c_str(), 1);
        ::setenv("MAVELIN_PRODUCT_URL", "https://example.test/home", 1);
        db->set("lyrics.online", "true");
    }
    ~Online() {
        ::unsetenv("MAVELIN_LRCLIB_URL");
        ::unsetenv("MAVELIN_MUSICBRAINZ_URL");
        ::unsetenv("MAVELIN_PRODUCT_URL");
    }
    test::Answer fetch(json args) { return invoke(app, "fetch_lyrics_online", std::move(args)); }
    // The lyrics service answers these in turn, the last one every later request.
    void lrclib_answers(const std::vector<ServedReply>& replies) {
        lrclib.script(std::vector<ServedReply>(replies.begin(), replies.end() - 1));
        lrclib.set_default(replies.back());
    }
    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        for (const auto& r : lrclib.requests()) out.push_back(r.target);
        return out;
    }
};

TEST(FetchLyricsOnline, GateAnswersBeforeAnyRequest) {
    Online o;
    const json args{{"artist", "A"}, {"title", "T"}};
    for (const char* value : {"True", "1", " true", ""}) {
        o.db->set("lyrics.online", value);
        EXPECT_EQ(o.fetch(args).error(), "Online-Songtextsuche ist ausgeschaltet.") << value;
    }
    o.db->delete_key("lyrics.online");
    EXPECT_EQ(o.fetch(args).error(), "Online-Songtextsuche ist ausgeschaltet.");
    EXPECT_EQ(o.fetch({{"artist", "A"}, {"title", "T"}, {"explicit", false}}).error(),
              "Online-Songtextsuche ist ausgeschaltet.");
    EXPECT_EQ(o.lrclib.count() + o.musicbrainz.count(), 0u);

    // Explicit: the setting does not matter; a blank artist still sends nothing.
    EXPECT_EQ(o.fetch({{"artist", " \t"}, {"title", "T"}, {"explicit", true}}).error(), "No lyrics found online");
    EXPECT_EQ(o.lrclib.count(), 0u);
    o.lrclib.script({{200, {}, R"({"plainLyrics":"words"})"}});
    auto r = o.fetch({{"artist", "A"}, {"title", "T"}, {"explicit", true}});
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.text, R"({"synced":false,"lines":null,"plain":"words"})");
}

TEST(FetchLyricsOnline, ExactLookupQueryEncodingAndUserAgent) {
    Online o;
    o.lrclib.script({{200, {}, R"({"syncedLyrics":"[00:01.00]a","plainLyrics":"a"})"}});
    auto r = o.fetch({{"artist", "Åge & Co"}, {"title", "A/B~x_y.z-1"}, {"album", "Live!"}, {"duration", 241}});
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.text, R"({"synced":true,"lines":[{"time":1.0,"text":"a"}],"plain":null})");
    ASSERT_EQ(o.lrclib.count(), 1u);
    const auto req = o.lrclib.requests()[0];
    EXPECT_EQ(req.target, "/api/get?artist_name=%C3%85ge%20%26%20Co&track_name=A%2FB~x_y.z-1&album_name=Live%21&duration=241");
    EXPECT_EQ(req.headers.at("user-agent"), net::default_user_agent() + " (https://example.test/home)");

    o.lrclib.clear();
    o.lrclib.script({{200, {}, R"({"plainLyrics":"w"})"}});
    ASSERT_TRUE(o.fetch({{"artist", "A"}, {"title", "T"}, {"album", ""}}).ok);
    EXPECT_EQ(o.targets(), std::vector<std::string>{"/api/get?artist_name=A&track_name=T"});
}

TEST(FetchLyricsOnline, SearchPicksTheClosestDuration) {
    Online o;
    o.lrclib.script({kNotFound,
                     {200, {}, R"([{"duration":180,"plainLyrics":"a"},{"duration":240,"plainLyrics":"b"},
                                   {"duration":243,"plainLyrics":"c"}])"}});
    auto r = o.fetch({{"artist", "A"}, {"title", "T"}, {"duration", 241}});
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(json::parse(r.text)["plain"], "b");
    EXPECT_EQ(o.targets(), (std::vector<std::string>{"/api/get?artist_name=A&track_name=T&duration=241",
                                                     "/api/search?artist_name=A&track_name=T"}));
    // The chosen hit decides alone: without lyrics there, the others are not tried.
    o.lrclib.script({kNotFound, {200, {}, R"([{"duration":10},{"duration":999,"plainLyrics":"far"}])"}});
    o.musicbrainz.set_default({503, {}, ""});
    EXPECT_EQ(o.fetch({{"artist", "A"}, {"title", "T"}, {"duration", 12}}).error(), "No lyrics found online");
}

TEST(FetchLyricsOnline, MusicBrainzCorrectionRetriesWithoutAlbum) {
    Online o;
    o.lrclib.set_default(kNoHits);
    o.lrclib.script({kNotFound, kNoHits, kNotFound, {200, {}, R"([{"plainLyrics":"found"}])"}});
    o.musicbrainz.script({{200, {}, R"({"recordings":[{"title":"Real Title","artist-credit":[{"name":"Real Artist"}]}]})"}});
    auto r = o.fetch({{"artist", "Art X"}, {"title", "Title"}, {"album", "Alb"}, {"duration", 200}});
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(json::parse(r.text)["plain"], "found");
    ASSERT_EQ(o.musicbrainz.count(), 1u);
    const auto mb = o.musicbrainz.requests()[0];
    EXPECT_EQ(mb.target, "/ws/2/recording/?query=" + percent_encode("recording:\"Title\" AND artist:\"Art X\"") +
                             "&fmt=json&limit=3");
    EXPECT_EQ(mb.headers.at("user-agent"), net::default_user_agent() + " (https://example.test/home)");
    const auto t = o.targets();
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(t[2], "/api/get?artist_name=Real%20Artist&track_name=Real%20Title&duration=200");
    EXPECT_EQ(t[3], "/api/search?artist_name=Real%20Artist&track_name=Real%20Title");
}

// The correction is asked with the names as the user's tags hold them, quotes and
// backslashes included, each as one phrase of the service's search syntax.
TEST(FetchLyricsOnline, MusicBrainzCorrectionOfNamesWithQuotesAndBackslashes) {
    for (const auto& [artist, title] : std::vector<std::pair<std::string, std::string>>{
             {"New Order", "Blue Monday (12\" Version)"}, {"Earl \"Fatha\" Hines", "Rosetta"}, {"Back\\", "Slash\\"}}) {
        SCOPED_TRACE(artist + " / " + title);
        Online o;
        test::PhraseSearch musicbrainz(artist, title);
        ::setenv("MAVELIN_MUSICBRAINZ_URL", musicbrainz.base().c_str(), 1);
        o.lrclib.set_default(kNoHits);
        o.lrclib.script({kNotFound, kNoHits, {200, {}, R"({"plainLyrics":"found"})"}});
        auto r = o.fetch({{"artist", artist}, {"title", title}});
        ASSERT_TRUE(r.ok) << r.text;
        EXPECT_EQ(json::parse(r.text)["plain"], "found");
        ASSERT_EQ(o.targets().size(), 3u);
        EXPECT_EQ(o.targets()[2], "/api/get?artist_name=" + percent_encode(artist + " (as listed)") +
                                      "&track_name=" + percent_encode(title + " (as listed)"));
    }
}

TEST(FetchLyricsOnline, NothingAnywhereGivesTheNotFoundText) {
    struct Case {
        const char* what;
        ServedReply musicbrainz;
        std::size_t lrclib_requests;
    };
    const Case cases[] = {
        {"unchanged names", {200, {}, R"({"recordings":[{"title":"T","artist-credit":[{"name":"A"}]}]})"}, 2},
        {"artist object", {200, {}, R"({"recordings":[{"title":"T","artist":{"name":"B"}}]})"}, 4},
        {"no recordings", {200, {}, R"({"recordings":[]})"}, 2},
        {"credit without name", {200, {}, R"({"recordings":[{"title":"T","artist-credit":[{"x":1}]}]})"}, 2},
        {"not json", {200, {}, "<html>"}, 2},
        {"error status", {500, {}, R"({"recordings":[{"title":"Z","artist":{"name":"B"}}]})"}, 2},
    };
    for (const auto& c : cases) {
        Online o;
        o.lrclib.set_default(kNoHits);
        o.lrclib.script({kNotFound});
        o.musicbrainz.script({c.musicbrainz});
        EXPECT_EQ(o.fetch({{"artist", "A"}, {"title", "T"}}).error(), "No lyrics found online") << c.what;
        EXPECT_EQ(o.lrclib.count(), c.lrclib_requests) << c.what;
        EXPECT_EQ(o.musicbrainz.count(), 1u) << c.what;
    }
}

TEST(FetchLyricsOnline, DeadServicesAndBadBodiesAreNoResult) {
    Online o;
    o.lrclib.script({{200, {}, "{not json"}, {200, {}, R"({"plainLyrics":"an object, not a list"})"}});
    o.musicbrainz.set_default({200, {}, "[]"});
    EXPECT_EQ(o.fetch({{"artist", "A"}, {"title", "T"}}).error(), "No lyrics found online");
    // Offline: nothing answers, and the answer says so rather than "not found".
    ::setenv("MAVELIN_LRCLIB_URL", "http://127.0.0.1:1", 1);
    ::setenv("MAVELIN_MUSICBRAINZ_URL", "http://127.0.0.1:1", 1);
    EXPECT_EQ(o.fetch({{"artist", "A"}, {"title", "T"}}).error(), "Keine Verbindung zum Songtext-Dienst — offline?");
    // The lyrics service out of reach says nothing of the song's lyrics, however MusicBrainz
    // answers the spelling of its names; the lyrics service answering is "not found".
    ::setenv("MAVELIN_MUSICBRAINZ_URL", (o.musicbrainz.base() + "/").c_str(), 1);
    o.musicbrainz.set_default({200, {}, R"({"recordings":[{"title":"T2","artist-credit":[{"name":"B"}]}]})"});
    EXPECT_EQ(o.fetch({{"artist", "A"}, {"title", "T"}}).error(), "Keine Verbindung zum Songtext-Dienst — offline?");
    EXPECT_GE(o.musicbrainz.count(), 1u);
    ::setenv("MAVELIN_LRCLIB_URL", o.lrclib.base().c_str(), 1);
    ::setenv("MAVELIN_MUSICBRAINZ_URL", "http://127.0.0.1:1", 1);
    EXPECT_EQ(o.fetch({{"artist", "A"}, {"title", "T"}}).error(), "No lyrics found online");
}

// The lyrics service asking to be spared (429, with its wait in seconds or as a date) or
// failing on its side (503 with a proxy's page) has not said the song has no lyrics: the
// user is told to try later, and the lookup asks it nothing more, MusicBrainz included.
TEST(FetchLyricsOnline, ABusyLyricsServiceIsNotNotFoundAndNotAskedAgain) {
    const std::string busy = "Der Songtext-Dienst ist gerade überlastet — bitte später noch einmal versuchen.";
    const ServedReply too_many{429, {{"Retry-After", "30"}}, R"({"code":429,"message":"Too many requests"})"};
    const ServedReply dated{429, {{"Retry-After", "Fri, 01 Jan 2027 10:00:00 GMT"}}, ""};
    const ServedReply page{503, {{"Content-Type", "text/html"}}, "<html><body>Service Unavailable</body></html>"};
    const ServedReply other_names{200, {}, R"({"recordings":[{"title":"T2","artist-credit":[{"name":"B"}]}]})"};
    struct Case {
        const char* what;
        std::vector<ServedReply> lrclib;  // the last answers every later request
        std::size_t lrclib_requests, musicbrainz_requests;
    };
    const Case cases[] = {
        {"rate limited", {too_many}, 1, 0},
        {"rate limited until a date", {dated}, 1, 0},
        {"error page", {page}, 1, 0},
        {"not found, then an error page", {kNotFound, page}, 2, 0},
        {"nothing under the names, then rate limited", {kNotFound, kNoHits, too_many}, 3, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Online o;
        o.lrclib_answers(c.lrclib);
        o.musicbrainz.set_default(other_names);
        EXPECT_EQ(o.fetch({{"artist", "A"}, {"title", "T"}, {"explicit", true}}).error(), busy);
        EXPECT_EQ(o.lrclib.count(), c.lrclib_requests);
        EXPECT_EQ(o.musicbrainz.count(), c.musicbrainz_requests);
    }
    // Busy with MusicBrainz out of reach is still busy, not offline.
    Online o;
    o.lrclib.set_default(page);
    ::setenv("MAVELIN_MUSICBRAINZ_URL", "http://127.0.0.1:1", 1);
    EXPECT_EQ(o.fetch({{"artist", "A"}, {"title", "T"}}).error(), busy);
}

// The lyrics service knows instrumentals and says so ("instrumental", no lyrics) for the
// recording its exact lookup finds: the user reads that the piece has no words, not that
// none were found and a side file would help, and the lookup asks nothing more. Lyrics in
// a record flagged so are still shown.
TEST(FetchLyricsOnline, AnInstrumentalSaysSoAndEndsTheLookup) {
    const std::string instrumental = "Instrumental — zu diesem Titel gibt es keinen Songtext.";
    const std::string record = R"({"id":7,"trackName":"T","artistName":"A","duration":200,"instrumental":true,"plainLyrics":null,"syncedLyrics":null})";
    const ServedReply other_names{200, {}, R"({"recordings":[{"title":"T2","artist-credit":[{"name":"B"}]}]})"};
    struct Case {
        const char* what;
        std::vector<ServedReply> lrclib;  // the last answers every later request
        std::string answer;               // the error text, or the result's JSON
        std::size_t lrclib_requests, musicbrainz_requests;
    };
    const Case cases[] = {
        {"exact lookup", {{200, {}, record}}, instrumental, 1, 0},
        // A search may answer another version under the same names (the album's instrumental
        // mix of the song): a hit flagged so is no verdict on the user's recording.
        {"search hit", {kNotFound, {200, {}, "[" + record + "]"}}, "No lyrics found online", 4, 1},
        {"the closest hit has words",
         {kNotFound, {200, {}, "[" + record + R"(,{"duration":181,"instrumental":false,"plainLyrics":"la la"}])"}},
         R"({"synced":false,"lines":null,"plain":"la la"})", 2, 0},
        {"flagged, yet with words", {{200, {}, R"({"instrumental":true,"plainLyrics":"la"})"}},
         R"({"synced":false,"lines":null,"plain":"la"})", 1, 0},
        {"not flagged", {{200, {}, R"({"instrumental":false,"plainLyrics":null,"syncedLyrics":null})"}, kNoHits},
         "No lyrics found online", 4, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Online o;
        o.lrclib_answers(c.lrclib);
        o.musicbrainz.set_default(other_names);
        const auto r = o.fetch({{"artist", "A"}, {"title", "T"}, {"duration", 180}, {"explicit", true}});
        EXPECT_EQ(r.ok ? r.text : r.error(), c.answer);
        EXPECT_EQ(o.lrclib.count(), c.lrclib_requests);
        EXPECT_EQ(o.musicbrainz.count(), c.musicbrainz_requests);
    }
}

TEST(LyricsCommands, LocalSourcesAnswerTheirTexts) {
    test::TempDir dir;
    test::TestApp app;
    std::ofstream(dir.path() / "song.lrc") << "plain words";
    auto r = invoke(app, "get_lyrics_from_lrc", json{{"path", (dir.path() / "song.lrc").string()}});
    EXPECT_EQ(r.text, R"({"synced":false,"lines":null,"plain":"plain words"})");
    EXPECT_EQ(invoke(app, "get_lyrics_from_lrc", json{{"path", "/etc/passwd"}}).error(), "No .lrc file found");
    EXPECT_EQ(invoke(app, "get_lyrics", json{{"path", (dir.path() / "song.lrc").string()}}).error(),
              "No lyrics found in tags");
}

}  // namespace
}  // namespace mavelin
