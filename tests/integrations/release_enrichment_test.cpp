// The release enrichment against fakes of Discogs and MusicBrainz on 127.0.0.1: the
// requests as sent and the pauses between them (recorded, plus one run that really
// waits), the reading of answers, the tags written into files ffmpeg makes (read back by
// ffprobe) and the release cache.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "integrations/fake_service.hpp"
#include "integrations/metadata_edits.hpp"
#include "integrations/release_enrichment.hpp"
#include "integrations/tag_probe.hpp"
#include "net/http_client.hpp"
#include "settings/settings_database.hpp"
#include "stats/stats_fixture.hpp"
#include "support/audio_fixtures.hpp"
#include "support/test_app.hpp"

namespace mavelin::integrations {
namespace {

namespace fs = std::filesystem;
using mavelin::test::FakeService;
using mavelin::test::invoke;
using mavelin::test::probe_tags;
using mavelin::test::ServedReply;
using mavelin::test::TempDir;
using mavelin::test::TestApp;
using namespace mavelin::stats::test;
using namespace std::chrono_literals;

struct Catalogues {
    FakeService discogs, musicbrainz;
    // Each pause with the number of requests each fake had seen when it began.
    struct Pause {
        long ms;
        std::size_t discogs, musicbrainz;
        bool operator==(const Pause&) const = default;
    };
    std::vector<Pause> pauses;
    Sleeper recorder = [this](std::chrono::milliseconds ms) {
        pauses.push_back({static_cast<long>(ms.count()), discogs.count(), musicbrainz.count()});
    };

    Catalogues() {
        ::setenv("MAVELIN_DISCOGS_URL", discogs.base().c_str(), 1);
        ::setenv("MAVELIN_MUSICBRAINZ_URL", musicbrainz.base().c_str(), 1);
        ::setenv("MAVELIN_DISCOGS_SITE_URL", "https://discogs.example", 1);
        ::setenv("MAVELIN_MUSICBRAINZ_SITE_URL", "https://mb.example/", 1);
        ::setenv("MAVELIN_PRODUCT_URL", "https://example.test/mavelin", 1);
        musicbrainz.set_default({200, {}, R"({"recordings":[]})"});
    }
    ~Catalogues() {
        for (const char* v : {"MAVELIN_DISCOGS_URL", "MAVELIN_MUSICBRAINZ_URL", "MAVELIN_DISCOGS_SITE_URL",
                              "MAVELIN_MUSICBRAINZ_SITE_URL", "MAVELIN_PRODUCT_URL"})
            ::unsetenv(v);
    }
    std::string discogs_target(std::size_t i) const { return discogs.requests().at(i).target; }
};

std::string search_target(const std::string& q) {
    return "/database/search?" + net::form_encode({{"q", q}, {"type", "release"}, {"per_page", "5"}});
}

const char* kHit = R"({"results":[{"id":42,"genre":["Rock","Pop"],"style":["Indie"],"label":[7,"Label A","Label B"],
  "catno":"CAT-1","country":"DE","year":"1999","title":"Artist - Album","thumb":"","cover_image":"https://img/c.jpg",
  "uri":"/release/42-Album","format":["Vinyl","LP","Album"]},{"id":43,"title":"Second"}]})";

const char* kDetail = R"({"genres":["Electronic"],"styles":[],"released":"1999-05-02",
  "community":{"have":120,"want":30,"rating":{"average":4,"count":17}},
  "extraartists":[{"name":"P","role":"Producer"},{"name":"W","role":"Written-By, Producer"},{"role":"Mixed By"},
                  {"name":"C","role":"Composed By"},{"name":"X","role":"Artwork"}],
  "companies":[{"name":"Studio 1","entity_type_name":"Recorded At"},{"name":"Pressing","entity_type_name":"Pressed By"},
               {"name":"Studio 2","entity_type_name":"Recorded At"}],
  "images":[{"type":"secondary","uri":"https://img/s.jpg"},{"type":"primary","uri":"https://img/p.jpg"}],
  "videos":[{"uri":"https://yt/1"},{"title":"no uri"},{"uri":"https://yt/2"}],
  "artists":[{"id":9001},{"id":9002}]})";

const char* kRecordings = R"({"recordings":[{"tags":[{"name":"rock"},{"count":1},{"name":"90s"}],
  "releases":[{"id":"mb-rel-1"}]},{"tags":[{"name":"other"}]}]})";

TEST(ReleaseEnrichment, NormalizedNames) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Artist feat. Other", "Artist"},
        {"Song (Live)", "Song"},
        {"Loft.", "Lo"},  // "ft." inside a word cuts too
        {"X FEATURING Y", "X"},
        {"Made by Produced By Q", "Made by"},
        {"Beat prod. Z ft. W", "Beat"},
        {"A (x) B (y)", "A  B"},
        {"Nested ((a) b)", "Nested  b)"},
        {") (a)", ")"},
        {"(unclosed", "(unclosed"},
        {"\u00a0 Name \t", "Name"},
        {"(all)", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(normalize_artist_name(in), out) << in;
}

TEST(ReleaseEnrichment, FullLookupRequestsPausesAndRecord) {
    Catalogues c;
    c.discogs.script({{200, {}, kHit}, {200, {}, kDetail}});
    c.musicbrainz.script({{200, {}, kRecordings}});
    const EnrichedMetadata m = enrich_track_metadata("Artist feat. Other", "Song (Live)", c.recorder);

    ASSERT_EQ(c.discogs.count(), 2u);
    EXPECT_EQ(c.discogs_target(0), search_target("Artist Song"));
    EXPECT_EQ(c.discogs_target(1), "/releases/42");
    const auto mb = c.musicbrainz.requests();
    ASSERT_EQ(mb.size(), 1u);
    // The recording search takes the names as given, unshortened.
    EXPECT_EQ(mb[0].target, "/ws/2/recording?" + net::form_encode({{"query",
                                                                      "recording:\"Song (Live)\" AND artist:\"Artist "
                                                                      "feat. Other\""},
                                                                     {"fmt", "json"},
                                                                     {"limit", "3"}}));
    const std::string agent = "Mavelin/9.1.4 (https://example.test/mavelin)";
    for (const auto& r : c.discogs.requests()) {
        EXPECT_EQ(r.headers.at("user-agent"), agent);
        EXPECT_FALSE(r.headers.contains("authorization"));
    }
    EXPECT_EQ(mb[0].headers.at("user-agent"), agent);
    // The detail 2.5 s after the search; MusicBrainz 1.1 s after the detail.
    EXPECT_EQ(c.pauses, (std::vector<Catalogues::Pause>{{2500, 1, 0}, {1100, 2, 0}}));

    EXPECT_EQ(dump(json(m)),
              R"({"genres":["Electronic"],"styles":["Indie"],"label":"Label A","catalog_number":"CAT-1","year":1999,)"
              R"("country":"DE","release_title":"Artist - Album","release_date":"1999-05-02","format":"Vinyl",)"
              R"("format_details":"LP, Album","discogs_have":120,"discogs_want":30,"discogs_rating":4.0,)"
              R"("discogs_rating_count":17,"producers":["P","W",""],"writers":["W","C"],"recorded_at":"Studio 2",)"
              R"("cover_image_url":"https://img/c.jpg","thumb_url":null,)"
              R"("youtube_urls":["https://yt/1","https://yt/2"],"discogs_release_id":42,"discogs_artist_id":9001,)"
              R"("discogs_url":"https://discogs.example/release/42-Album",)"
              R"("musicbrainz_url":"https://mb.example/release/mb-rel-1","tags":["rock","90s"]})");
}

TEST(ReleaseEnrichment, SecondSearchForTheArtistAloneAndNoDetailWithoutId) {
    Catalogues c;
    c.discogs.script({{200, {}, R"({"results":[]})"}, {200, {}, R"({"results":[{"title":"Artist - Only","format":["CD"]}]})"}});
    const EnrichedMetadata m = enrich_track_metadata("Artist feat. Other", "Song (Live)", c.recorder);
    ASSERT_EQ(c.discogs.count(), 2u);
    EXPECT_EQ(c.discogs_target(0), search_target("Artist Song"));
    EXPECT_EQ(c.discogs_target(1), search_target("Artist"));
    EXPECT_EQ(c.pauses, (std::vector<Catalogues::Pause>{{2500, 1, 0}, {1100, 2, 0}}));
    EXPECT_EQ(m.release_title, "Artist - Only");
    EXPECT_EQ(m.format, "CD");
    EXPECT_EQ(m.format_details, std::nullopt);
    EXPECT_EQ(m.discogs_release_id, std::nullopt);
    EXPECT_EQ(m.release_date, std::nullopt);
    EXPECT_EQ(m.producers, std::nullopt);
    EXPECT_EQ(m.discogs_artist_id, std::nullopt);
    // MusicBrainz without recordings: its two fields stay null, Discogs' stay as found.
    EXPECT_EQ(m.tags, std::nullopt);
    EXPECT_EQ(m.musicbrainz_url, std::nullopt);
}

// A well-known song's search finds the samplers that took it beside its own release, and
// Discogs may rank a greatest-hits set first: its year and date are not when the song came
// out. The first release that is no compilation is the track's; with only compilations
// found, the first of them.
TEST(ReleaseEnrichment, TheReleaseIsTheFirstThatIsNoCompilation) {
    Catalogues c;
    c.discogs.script({{200, {}, R"({"results":[
        {"id":7,"title":"Artist - Greatest Hits","year":"1981","format":["Vinyl","LP","Compilation"],"genre":["Rock"]},
        {"id":8,"title":"Artist - A Night","year":"1975","format":["Vinyl","LP","Album"],"genre":["Rock"]}]})"},
                      {200, {}, R"({"released":"1975-11-21"})"}});
    EnrichedMetadata m = enrich_track_metadata("Artist", "Song", c.recorder);
    ASSERT_EQ(c.discogs.count(), 2u);
    EXPECT_EQ(c.discogs_target(1), "/releases/8");
    EXPECT_EQ(m.release_title, "Artist - A Night");
    EXPECT_EQ(m.year, 1975u);
    EXPECT_EQ(m.release_date, "1975-11-21");

    // The release page linked is the recording's first album too, not a sampler listed first.
    c.musicbrainz.script({{200, {}, R"({"recordings":[{"releases":[
        {"id":"mb-hits","date":"1981","release-group":{"primary-type":"Album","secondary-types":["Compilation"]}},
        {"id":"mb-night","date":"1975-11-21","status":"Official","release-group":{"primary-type":"Album"}}]}]})"}});
    c.discogs.clear();
    c.discogs.script({{200, {}, R"({"results":[{"id":7,"title":"Hits","year":"1981","format":["CD","Compilation"]},
                                                {"id":9,"title":"More Hits","year":"1990","format":["Compilation"]}]})"},
                      {200, {}, R"({"released":"1981"})"}});
    m = enrich_track_metadata("Artist", "Song", c.recorder);
    EXPECT_EQ(c.discogs_target(1), "/releases/7");
    EXPECT_EQ(m.release_title, "Hits");
    EXPECT_EQ(m.musicbrainz_url, "https://mb.example/release/mb-night");
}

TEST(ReleaseEnrichment, AnswerReadingRules) {
    struct Case {
        const char* name;
        const char* hit;
        const char* detail;  // nullptr: no detail read
        const char* expect;  // the keys to compare, as a JSON object
    };
    const std::vector<Case> cases = {
        {"the hit's cover wins over the primary image", R"({"cover_image":"c"})",
         R"({"images":[{"type":"primary","uri":"p"}]})", R"({"cover_image_url":"c"})"},
        {"an empty cover takes the primary image", R"({"cover_image":"","thumb":"t"})",
         R"({"images":[{"type":"Primary","uri":"x"},{"type":"primary","uri":"p"},{"type":"primary","uri":"q"}]})",
         R"({"cover_image_url":"p","thumb_url":"t"})"},
        {"empty detail lists keep the hit's", R"({"genre":["Rock"],"style":[1,2]})", R"({"genres":[],"styles":[5]})",
         R"({"genres":["Rock"],"styles":null})"},
        {"counts keep the low 32 bits, refuse negatives and fractions", "{}",
         R"({"community":{"have":4294967297,"want":-1,"rating":{"average":3.75,"count":2.0}}})",
         R"({"discogs_have":1,"discogs_want":null,"discogs_rating":3.75,"discogs_rating_count":null})"},
        {"ids take the whole unsigned range", R"({"id":18446744073709551615})", R"({"artists":[{"id":-4}]})",
         R"({"discogs_release_id":18446744073709551615,"discogs_artist_id":null})"},
        {"a year is a text of digits", R"({"year":"+2001"})", nullptr, R"({"year":2001})"},
        {"a year beyond 32 bits", R"({"year":"4294967296"})", nullptr, R"({"year":null})"},
        {"a year as a number", R"({"year":1999})", nullptr, R"({"year":null})"},
        {"a year with letters", R"({"year":"19x9"})", nullptr, R"({"year":null})"},
        {"one format entry", R"({"format":["File"]})", nullptr, R"({"format":"File","format_details":null})"},
        {"a uri that is no path links nothing", R"({"uri":"@evil.example/x","label":[]})", nullptr,
         R"({"discogs_url":null,"label":null})"},
        {"a company without a name clears the studio", "{}",
         R"({"companies":[{"name":"S","entity_type_name":"Recorded At"},{"entity_type_name":"Recorded At Home"}]})",
         R"({"recorded_at":null})"},
        {"roles ignore case", "{}",
         R"({"extraartists":[{"name":"A","role":"SONGWRITER"},{"name":"B","role":"Remixed By"},{"name":5,"role":7}]})",
         R"({"producers":["B"],"writers":["A"]})"},
        {"a release date as given", "{}", R"({"released":"1999-05-02"})", R"({"release_date":"1999-05-02"})"},
        {"an unknown day is left out", "{}", R"({"released":"1999-05-00"})", R"({"release_date":"1999-05"})"},
        {"an unknown month and day are left out", "{}", R"({"released":"1999-00-00"})", R"({"release_date":"1999"})"},
        {"a year alone", "{}", R"({"released":"1999"})", R"({"release_date":"1999"})"},
        {"answers of the wrong shape read as nothing", R"([1,2])", R"("text")", R"({"genres":null,"year":null})"},
    };
    for (const auto& c : cases) {
        EnrichedMetadata m;
        read_discogs_hit(json::parse(c.hit), m);
        if (c.detail) read_discogs_release(json::parse(c.detail), m);
        const json got = m, expect = json::parse(c.expect);
        for (const auto& [key, value] : expect.items()) EXPECT_EQ(got.at(key), value) << c.name << ": " << key;
    }
    EnrichedMetadata m;
    read_musicbrainz_enrichment(json::parse(R"({"recordings":[{"tags":[],"releases":[{"id":7}]}]})"), m);
    EXPECT_TRUE(found_nothing(m));
}

TEST(ReleaseEnrichment, FailuresNeverReachTheCaller) {
    Catalogues c;
    // Discogs refuses, MusicBrainz answers.
    c.discogs.script({{503, {}, R"({"results":[{"title":"ignored"}]})"}});
    c.musicbrainz.script({{404, {}, kRecordings}});  // the status plays no part
    EnrichedMetadata m = enrich_track_metadata("A", "T", c.recorder);
    EXPECT_EQ(c.discogs.count(), 1u);
    EXPECT_EQ(m.release_title, std::nullopt);
    EXPECT_EQ(m.tags, (std::vector<std::string>{"rock", "90s"}));
    EXPECT_EQ(c.pauses, (std::vector<Catalogues::Pause>{{1100, 1, 0}}));

    // A detail that fails leaves the hit's fields; answers that are no JSON read as nothing.
    c.discogs.script({{200, {}, R"({"results":[{"id":5,"title":"Hit","genre":["Jazz"]}]})"}, {500, {}, kDetail}});
    c.musicbrainz.script({{200, {}, "<html>busy</html>"}});
    m = enrich_track_metadata("A", "T", c.recorder);
    EXPECT_EQ(m.release_title, "Hit");
    EXPECT_EQ(m.genres, (std::vector<std::string>{"Jazz"}));
    EXPECT_EQ(m.release_date, std::nullopt);
    EXPECT_EQ(m.tags, std::nullopt);
    c.discogs.script({{200, {}, "not json"}});
    EXPECT_TRUE(found_nothing(enrich_track_metadata("A", "T", c.recorder)));
    EXPECT_FALSE(enrich_from_discogs("A", "T", c.recorder));

    // Both services gone: a record of nulls.
    ::setenv("MAVELIN_DISCOGS_URL", "http://127.0.0.1:1", 1);
    ::setenv("MAVELIN_MUSICBRAINZ_URL", "http://127.0.0.1:1", 1);
    EXPECT_TRUE(found_nothing(enrich_track_metadata("A", "T", c.recorder)));
}

struct Workbench {
    Catalogues c;
    TempDir dir;
    std::shared_ptr<stats::StatsDatabase> db = open_store(dir);
    fs::path flac = dir.path() / "Artist - Song.flac";
    Workbench() {
        EXPECT_TRUE(test::make_with_ffmpeg(flac, {}, "-metadata title=Kept -metadata genre=Old"));
        add_track(*db, flac.string());  // a cache row hangs on the track's statistics row
    }
    void answer_with_genres() {
        c.discogs.script({{200, {}, R"({"results":[{"id":1,"year":"2004","genre":["Rock","Pop"]}]})"},
                          {200, {}, R"({"released":"2004-03-01"})"}});
    }
    Result<EnrichedMetadata> task(const fs::path& p, bool write) {
        return enrich_and_apply_task("Artist", "Song", p.string(), write, *db, [](auto) {});
    }
    std::int64_t rows(const fs::path& p) {
        return count(*db, "SELECT COUNT(*) FROM discogs_cache WHERE path = '" + p.string() + "'");
    }
};

std::string bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(ReleaseEnrichment, TaskWritesGenresYearAndDateThenCaches) {
    Workbench w;
    w.answer_with_genres();
    auto r = w.task(w.flac, true);
    ASSERT_TRUE(r) << r.error();
    const json tags = probe_tags(w.flac);
    EXPECT_EQ(tags.value("genre", ""), "Rock, Pop");
    EXPECT_EQ(tags.value("date", ""), "2004-03-01");
    EXPECT_EQ(tags.value("title", ""), "Kept");  // title, artist, album untouched
    EXPECT_EQ(text(*w.db, "SELECT genres || '|' || year || '|' || release_date FROM discogs_cache"),
              "Rock, Pop|2004|2004-03-01");
    EXPECT_EQ(count(*w.db, "SELECT COUNT(*) FROM metadata_changes WHERE op = 'tag'"), 1);

    // A date Discogs knows only the year of is written as that year.
    w.c.discogs.script({{200, {}, R"({"results":[{"id":1,"year":"2005","genre":["Rock"]}]})"},
                        {200, {}, R"({"released":"2005-00-00"})"}});
    ASSERT_TRUE(w.task(w.flac, true));
    EXPECT_EQ(probe_tags(w.flac).value("date", ""), "2005");

    // Without the flag, or without genres, nothing is written but the cache is.
    const std::string before = bytes(w.flac);
    w.answer_with_genres();
    ASSERT_TRUE(w.task(w.flac, false));
    w.c.discogs.script({{200, {}, R"({"results":[{"title":"No genres"}]})"}});
    ASSERT_TRUE(w.task(w.flac, true));
    EXPECT_EQ(bytes(w.flac), before);
    EXPECT_EQ(text(*w.db, "SELECT release_title FROM discogs_cache"), "No genres");
    EXPECT_EQ(count(*w.db, "SELECT COUNT(*) FROM metadata_changes"), 2);
}

// Discogs knows the artist but not the song: the second search's hit is some release of
// theirs. Its genres are the artist's; its year is not when this track came out.
TEST(ReleaseEnrichment, AReleaseFoundForTheArtistAloneLeavesTheFilesDate) {
    Workbench w;
    const fs::path rare = w.dir.path() / "Artist - Rare.flac";
    ASSERT_TRUE(test::make_with_ffmpeg(rare, {}, "-metadata title=Rare -metadata date=2003"));
    add_track(*w.db, rare.string());
    w.c.discogs.script({{200, {}, R"({"results":[]})"},
                        {200, {}, R"({"results":[{"id":7,"title":"Artist - Hits","year":"1985","genre":["Rock"]}]})"},
                        {200, {}, R"({"released":"1985-03-01"})"}});
    auto r = w.task(rare, true);
    ASSERT_TRUE(r) << r.error();
    const json tags = probe_tags(rare);
    EXPECT_EQ(tags.value("genre", ""), "Rock");
    EXPECT_EQ(tags.value("date", ""), "2003");
    EXPECT_EQ(tags.value("title", ""), "Rare");
}

// A title that is all brackets ("(Intro)") leaves nothing of the song to search for: the
// search is for the artist alone, and its hit, some release of theirs, gives the genres only.
TEST(ReleaseEnrichment, ATitleOfOnlyBracketsIsSearchedAsTheArtistAlone) {
    Workbench w;
    const fs::path intro = w.dir.path() / "Artist - Intro.flac";
    ASSERT_TRUE(test::make_with_ffmpeg(intro, {}, "-metadata title=Intro -metadata date=2003"));
    add_track(*w.db, intro.string());
    w.c.discogs.script({{200, {}, R"({"results":[{"id":7,"title":"Artist - Hits","year":"1985","genre":["Rock"]}]})"},
                        {200, {}, R"({"released":"1985-03-01"})"}});
    auto r = enrich_and_apply_task("Artist", "(Intro)", intro.string(), true, *w.db, [](auto) {});
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(w.c.discogs.count(), 2u);
    EXPECT_EQ(w.c.discogs_target(0), search_target("Artist"));
    EXPECT_EQ(w.c.discogs_target(1), "/releases/7");
    const json tags = probe_tags(intro);
    EXPECT_EQ(tags.value("genre", ""), "Rock");
    EXPECT_EQ(tags.value("date", ""), "2003");
}

// The search for the artist alone finds what merely holds the name, as often a title of
// someone else's as a release of the artist's: a hit gives the genres only when its
// credit ("Artist - Release") names the artist.
TEST(ReleaseEnrichment, TheArtistAloneTakesOnlyAReleaseCreditedToThem) {
    const std::vector<std::pair<std::string, bool>> titles = {
        {"Mirage - Live Tapes", true},
        {"MIRAGE - Live Tapes", true},
        {"Mirage (4) - Live Tapes", true},  // the catalogue's number for one of several of the name
        {"Mirage* - Live Tapes", true},     // credited under another spelling
        {"Mirage & Friends - Jam", true},
        {"Kate Bush - Mirage", false},
        {"Mirage Men - Signals", false},
        {"Mirage", false},
    };
    for (const auto& [title, taken] : titles) {
        Catalogues c;
        c.discogs.script({{200, {}, R"({"results":[]})"},
                          {200, {}, json{{"results", {{{"title", title}, {"genre", {"Electronic"}}}}}}.dump()}});
        const EnrichedMetadata m = enrich_track_metadata("Mirage", "Rare Song", c.recorder);
        EXPECT_EQ(m.genres.has_value(), taken) << title;
        EXPECT_EQ(m.release_title.has_value(), taken) << title;
    }
    // The first hit of theirs is taken, after others' listed before it.
    Catalogues c;
    c.discogs.script({{200, {}, R"({"results":[]})"},
                      {200, {}, R"({"results":[{"id":4,"title":"Kate Bush - Mirage","genre":["Pop"]},
                                              {"id":5,"title":"Mirage - Tapes","genre":["Rock"]}]})"},
                      {200, {}, R"({"released":"1985"})"}});
    const EnrichedMetadata m = enrich_track_metadata("Mirage", "Rare Song", c.recorder);
    ASSERT_EQ(c.discogs.count(), 3u);
    EXPECT_EQ(c.discogs_target(2), "/releases/5");
    EXPECT_EQ(m.genres, (std::vector<std::string>{"Rock"}));
}

// A search with nothing in it matches the whole catalogue, and its first hit would give any
// release's genres: with no name left to search for, Discogs is not asked.
TEST(ReleaseEnrichment, NoSearchIsSentWithoutANameInIt) {
    struct Case {
        const char* artist;
        const char* title;
        const char* first_answer;  // nullptr: no search at all
        std::vector<std::string> searches;
    };
    const std::vector<Case> cases = {
        {" ", "(Intro)", nullptr, {}},
        {"(Unknown)", "ft. Nobody", nullptr, {}},
        // The song's search finds nothing, and there is no artist to search for instead.
        {"\u00a0", "Song", R"({"results":[]})", {"Song"}},
    };
    for (const auto& k : cases) {
        Catalogues c;
        if (k.first_answer)
            c.discogs.script({{200, {}, k.first_answer}, {200, {}, R"({"results":[{"id":3,"genre":["Any"]}]})"}});
        else
            c.discogs.set_default({200, {}, R"({"results":[{"id":3,"genre":["Any"]}]})"});
        const EnrichedMetadata m = enrich_track_metadata(k.artist, k.title, c.recorder);
        std::vector<std::string> sent;
        for (const auto& req : c.discogs.requests()) sent.push_back(req.target);
        std::vector<std::string> expected;
        for (const auto& q : k.searches) expected.push_back(search_target(q));
        EXPECT_EQ(sent, expected) << k.artist << " / " << k.title;
        EXPECT_EQ(m.genres, std::nullopt) << k.artist << " / " << k.title;
    }
}

// Every play looks the track up again. When the file already says what was found, it is
// left alone: no copy of it, no change in the log, and the user's own edit before stays
// undoable.
TEST(ReleaseEnrichment, ALookupOfWhatTheFileAlreadySaysWritesAndLogsNothing) {
    Workbench w;
    auto inode = [](const fs::path& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    // An MP3 with an ID3v1 tag beside its ID3v2 tag: the old tag cannot hold "Rock, Pop".
    const fs::path mp3 = w.dir.path() / "Artist - Song.mp3";
    ASSERT_TRUE(test::make_with_ffmpeg(mp3, {}, "-metadata title=Kept -metadata genre=Old -write_id3v1 1"));
    const fs::path m4a = w.dir.path() / "Artist - Song.m4a";
    ASSERT_TRUE(test::make_with_ffmpeg(m4a, {}, "-metadata title=Kept -metadata genre=Old"));
    for (const fs::path& p : {mp3, m4a}) {
        add_track(*w.db, p.string());
        w.answer_with_genres();
        ASSERT_TRUE(w.task(p, true));
        const auto written = inode(p);
        w.answer_with_genres();
        ASSERT_TRUE(w.task(p, true));
        EXPECT_EQ(inode(p), written) << p;
    }
    EXPECT_EQ(count(*w.db, "SELECT COUNT(*) FROM metadata_changes"), 2);

    w.answer_with_genres();
    ASSERT_TRUE(w.task(w.flac, true));
    ASSERT_TRUE(write_logged_tags(*w.db, w.flac.string(), TagFields{.title = "Mine"}));
    const auto edit = count(*w.db, "SELECT MAX(id) FROM metadata_changes");
    const auto edited = inode(w.flac);
    w.answer_with_genres();
    auto again = w.task(w.flac, true);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(inode(w.flac), edited);
    EXPECT_EQ(count(*w.db, "SELECT COUNT(*) FROM metadata_changes"), 4);
    ASSERT_TRUE(undo_metadata_change(*w.db, w.dir.path() / "program-data", {"flac"}, edit));
    EXPECT_EQ(probe_tags(w.flac).value("title", ""), "Kept");

    // What the lookup finds new is written as before.
    w.c.discogs.script({{200, {}, R"({"results":[{"id":1,"year":"2004","genre":["Jazz"]}]})"},
                        {200, {}, R"({"released":"2004-03-01"})"}});
    ASSERT_TRUE(w.task(w.flac, true));
    EXPECT_EQ(probe_tags(w.flac).value("genre", ""), "Jazz");
    EXPECT_EQ(count(*w.db, "SELECT COUNT(*) FROM metadata_changes"), 5);
}

// Every play looks the track up again. A genre and year the user gave the track in the tag
// dialog stay theirs, and a genre they took back with the undo does not come back; a file
// whose genre the lookup wrote itself takes what it finds later.
TEST(ReleaseEnrichment, WhatTheUserSetOrTookBackIsNotWrittenOverOnTheNextPlay) {
    Workbench w;
    w.answer_with_genres();
    ASSERT_TRUE(w.task(w.flac, true));
    ASSERT_EQ(probe_tags(w.flac).value("genre", ""), "Rock, Pop");
    ASSERT_TRUE(write_logged_tags(*w.db, w.flac.string(), TagFields{.year = 1985, .genre = "Synthpop"}));
    const auto logged = count(*w.db, "SELECT COUNT(*) FROM metadata_changes");
    w.answer_with_genres();
    auto r = w.task(w.flac, true);
    ASSERT_TRUE(r) << r.error();
    json tags = probe_tags(w.flac);
    EXPECT_EQ(tags.value("genre", ""), "Synthpop");
    EXPECT_EQ(tags.value("date", "").substr(0, 4), "1985") << tags.dump();
    EXPECT_EQ(count(*w.db, "SELECT COUNT(*) FROM metadata_changes"), logged);
    EXPECT_EQ(text(*w.db, "SELECT genres FROM discogs_cache"), "Rock, Pop");  // the find is cached

    // The genre alone by hand: the year found is still written.
    const fs::path other = w.dir.path() / "Artist - Other.flac";
    ASSERT_TRUE(test::make_with_ffmpeg(other, {}, "-metadata title=Other -metadata date=1990"));
    add_track(*w.db, other.string());
    ASSERT_TRUE(write_logged_tags(*w.db, other.string(), TagFields{.genre = "Dream Pop"}));
    w.answer_with_genres();
    ASSERT_TRUE(w.task(other, true));
    tags = probe_tags(other);
    EXPECT_EQ(tags.value("genre", ""), "Dream Pop");
    EXPECT_EQ(tags.value("date", ""), "2004-03-01");

    // The lookup's write undone: the next play leaves the file as the undo left it.
    const fs::path undone = w.dir.path() / "Artist - Undone.flac";
    ASSERT_TRUE(test::make_with_ffmpeg(undone, {}, "-metadata title=Undone -metadata genre=Old"));
    add_track(*w.db, undone.string());
    w.answer_with_genres();
    ASSERT_TRUE(w.task(undone, true));
    const auto lookup = count(*w.db, "SELECT MAX(id) FROM metadata_changes");
    ASSERT_TRUE(undo_metadata_change(*w.db, w.dir.path() / "program-data", {"flac"}, lookup));
    ASSERT_EQ(probe_tags(undone).value("genre", ""), "Old");
    w.answer_with_genres();
    ASSERT_TRUE(w.task(undone, true));
    EXPECT_EQ(probe_tags(undone).value("genre", ""), "Old");
    // Something else found later is no genre the user refused.
    w.c.discogs.script({{200, {}, R"({"results":[{"id":1,"year":"2004","genre":["Jazz"]}]})"},
                        {200, {}, R"({"released":"2004-03-01"})"}});
    ASSERT_TRUE(w.task(undone, true));
    EXPECT_EQ(probe_tags(undone).value("genre", ""), "Jazz");
}

// The release cache row of that track as a database editor leaves a cell cleared or typed
// over (a blank or a word where the year or the genres belong): the genre and year the user
// gave the file still stay theirs on the next play, and the odd row is left as it is.
TEST(ReleaseEnrichment, WhatTheUserSetStaysWhenTheCachedYearOrGenresAreOdd) {
    for (const char* odd : {"year = ''", "year = 'neunzehnhundert'", "genres = x'00', year = 2004.5"}) {
        SCOPED_TRACE(odd);
        Workbench w;
        w.answer_with_genres();
        ASSERT_TRUE(w.task(w.flac, true));
        ASSERT_TRUE(write_logged_tags(*w.db, w.flac.string(), TagFields{.year = 1985, .genre = "Synthpop"}));
        exec(*w.db, std::string("UPDATE discogs_cache SET ") + odd);
        w.answer_with_genres();
        auto r = w.task(w.flac, true);
        ASSERT_TRUE(r) << r.error();
        const json tags = probe_tags(w.flac);
        EXPECT_EQ(tags.value("genre", ""), "Synthpop");
        EXPECT_EQ(tags.value("date", "").substr(0, 4), "1985") << tags.dump();
    }
}

// A row of the track's tag history that another program left unreadable (a time typed as a
// word, a blank where the undo mark belongs), older or newer than the user's own write: the
// genre and year the user gave the file still stay theirs on the next play.
TEST(ReleaseEnrichment, WhatTheUserSetStaysBesideAnUnreadableHistoryRow) {
    for (const char* odd : {"'gestern', 'tag', ?1, NULL, '{}', 0", "0, 'tag', ?1, NULL, '{}', ''"}) {
        for (const bool newer : {false, true}) {
            SCOPED_TRACE(std::string(odd) + (newer ? " newer" : " older"));
            Workbench w;
            w.answer_with_genres();
            ASSERT_TRUE(w.task(w.flac, true));
            auto add_odd = [&] {
                w.db->locked([&](sqlite::Connection& c) {
                    auto st = c.prepare(
                        std::string("INSERT INTO metadata_changes (ts, op, path, old_value, new_value, undone) VALUES (") +
                        odd + ")");
                    st.bind(1, w.flac.string());
                    st.run();
                });
            };
            if (!newer) add_odd();
            ASSERT_TRUE(write_logged_tags(*w.db, w.flac.string(), TagFields{.year = 1985, .genre = "Synthpop"}));
            if (newer) add_odd();
            w.answer_with_genres();
            auto r = w.task(w.flac, true);
            ASSERT_TRUE(r) << r.error();
            const json tags = probe_tags(w.flac);
            EXPECT_EQ(tags.value("genre", ""), "Synthpop");
            EXPECT_EQ(tags.value("date", "").substr(0, 4), "1985") << tags.dump();
        }
    }
}

// Discogs gives many releases a year only. A file dated within that year keeps its day;
// one dated otherwise takes the release's date.
TEST(ReleaseEnrichment, AFoundYearOrMonthLeavesTheDayTheFileGivesWithinIt) {
    Workbench w;
    const struct {
        const char* file_date;
        const char* released;
        const char* written;
    } cases[] = {
        {"2004-05-02", "2004-00-00", "2004-05-02"},
        {"2004-05-02", "2004-05-00", "2004-05-02"},
        {"2004-05-02", "2004-06-00", "2004-06"},
        {"2003-05-02", "2004-00-00", "2004"},
        {"2004", "2004-03-01", "2004-03-01"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(test::make_with_ffmpeg(w.flac, {}, std::string("-metadata date=") + c.file_date));
        w.c.discogs.script({{200, {}, R"({"results":[{"id":1,"year":"2004","genre":["Rock"]}]})"},
                            {200, {}, std::string(R"({"released":")") + c.released + R"("})"}});
        ASSERT_TRUE(w.task(w.flac, true));
        const json tags = probe_tags(w.flac);
        EXPECT_EQ(tags.value("date", ""), c.written) << c.file_date << " / " << c.released;
        EXPECT_EQ(tags.value("genre", ""), "Rock") << c.file_date << " / " << c.released;
    }
}

// The user saves the playing track's tags while its lookup is under way: the save is newer
// than the find and stays; the find is cached.
TEST(ReleaseEnrichment, TagsSavedDuringTheLookupAreNotWrittenOver) {
    Workbench w;
    w.answer_with_genres();
    bool saved = false;
    const Sleeper save_meanwhile = [&](std::chrono::milliseconds) {
        if (!saved) saved = write_logged_tags(*w.db, w.flac.string(), TagFields{.genre = "Shoegaze"}).ok();
    };
    auto r = enrich_and_apply_task("Artist", "Song", w.flac.string(), true, *w.db, save_meanwhile);
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(saved);
    const json tags = probe_tags(w.flac);
    EXPECT_EQ(tags.value("genre", ""), "Shoegaze");
    EXPECT_FALSE(tags.contains("date")) << tags.dump();
    EXPECT_EQ(text(*w.db, "SELECT genres FROM discogs_cache"), "Rock, Pop");
    EXPECT_EQ(count(*w.db, "SELECT COUNT(*) FROM metadata_changes"), 1);
}

// The write fails and says so, but what was found is kept: thrown away, it would be looked
// up again on every play of a file that cannot take tags.
TEST(ReleaseEnrichment, AFailedWriteIsAnsweredAndTheFindIsCachedAllTheSame) {
    Workbench w;
    const fs::path broken = w.dir.path() / "broken.mp3";
    std::ofstream(broken) << "not audio at all";
    add_track(*w.db, broken.string());
    w.answer_with_genres();
    auto r = w.task(broken, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("Failed to ", 0), 0u) << r.error();
    EXPECT_EQ(bytes(broken), "not audio at all");
    EXPECT_EQ(text(*w.db, "SELECT genres || '|' || year FROM discogs_cache"), "Rock, Pop|2004");
    EXPECT_EQ(count(*w.db, "SELECT COUNT(*) FROM metadata_changes"), 0);

    // With the cache failing too, the write's failure is the one answered.
    exec(*w.db, "DROP TABLE discogs_cache");
    w.answer_with_genres();
    r = w.task(broken, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("Failed to ", 0), 0u) << r.error();
}

// A track of a music server, a paired device or a web stream has no file to write: its
// release data is cached as a file's is, found genres and all.
TEST(ReleaseEnrichment, ATrackWithoutALocalFileIsCachedWithWhatWasFound) {
    Workbench w;
    for (const std::string path : {"source://subsonic/7", "peer://device-1/music/a.flac", "http://radio.test/live"}) {
        add_track(*w.db, path);
        w.answer_with_genres();
        auto r = w.task(path, true);
        ASSERT_TRUE(r) << path << ": " << r.error();
        EXPECT_EQ(text(*w.db, "SELECT genres || '|' || year FROM discogs_cache WHERE path = '" + path + "'"),
                  "Rock, Pop|2004")
            << path;
    }
    EXPECT_EQ(count(*w.db, "SELECT COUNT(*) FROM metadata_changes"), 0);
}

TEST(ReleaseEnrichment, FoundNothingKeepsTheEarlierCacheRow) {
    Workbench w;
    w.answer_with_genres();
    ASSERT_TRUE(w.task(w.flac, false));
    ::setenv("MAVELIN_DISCOGS_URL", "http://127.0.0.1:1", 1);
    ::setenv("MAVELIN_MUSICBRAINZ_URL", "http://127.0.0.1:1", 1);
    auto offline = w.task(w.flac, true);
    ASSERT_TRUE(offline);
    EXPECT_TRUE(found_nothing(offline.value()));
    EXPECT_EQ(text(*w.db, "SELECT genres FROM discogs_cache"), "Rock, Pop");
    // A path without a row gets the record of nulls.
    const fs::path other = w.dir.path() / "other.flac";
    add_track(*w.db, other.string());
    ASSERT_TRUE(w.task(other, true));
    EXPECT_EQ(w.rows(other), 1);

    exec(*w.db, "DROP TABLE discogs_cache");
    auto r = w.task(w.flac, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("Discogs-Cache konnte nicht gespeichert werden: ", 0), 0u) << r.error();
}

// Discogs out of reach for one lookup while MusicBrainz answers: what Discogs found before
// stays beside MusicBrainz's news; a Discogs answer replaces the row as a whole again.
TEST(ReleaseEnrichment, DiscogsOutOfReachKeepsWhatItFoundBefore) {
    Workbench w;
    w.answer_with_genres();
    ASSERT_TRUE(w.task(w.flac, false));
    const std::string row = "SELECT COALESCE(genres, '-') || '|' || COALESCE(year, '-') || '|' || "
                            "COALESCE(release_date, '-') || '|' || COALESCE(tags, '-') FROM discogs_cache";
    ASSERT_EQ(text(*w.db, row), "Rock, Pop|2004|2004-03-01|-");

    w.c.musicbrainz.set_default({200, {}, kRecordings});
    ::setenv("MAVELIN_DISCOGS_URL", "http://127.0.0.1:1", 1);
    auto r = w.task(w.flac, true);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r.value().genres);
    EXPECT_EQ(text(*w.db, row), "Rock, Pop|2004|2004-03-01|rock, 90s");

    ::setenv("MAVELIN_DISCOGS_URL", w.c.discogs.base().c_str(), 1);
    w.c.discogs.script({{200, {}, R"({"results":[{"id":1,"genre":["Jazz"]}]})"}, {200, {}, R"({})"}});
    ASSERT_TRUE(w.task(w.flac, false));
    EXPECT_EQ(text(*w.db, row), "Jazz|-|-|rock, 90s");
}

// MusicBrainz asking to slow down (its 503 with a JSON error, a 429 page from something in
// front of it) or out of reach says nothing about the recording: the tags and the release
// link it gave before stay beside what Discogs tells now.
TEST(ReleaseEnrichment, MusicBrainzBusyOrGoneKeepsWhatItFoundBefore) {
    Workbench w;
    const std::string row = "SELECT COALESCE(genres, '-') || '|' || COALESCE(tags, '-') || '|' || "
                            "COALESCE(musicbrainz_url, '-') FROM discogs_cache";
    const std::vector<std::pair<const char*, ServedReply>> busy = {
        {"rate limit", {503, {{"Retry-After", "1"}}, R"({"error":"Your requests are exceeding the allowable rate limit."})"}},
        {"html page", {429, {{"Content-Type", "text/html"}}, "<html><body>Too Many Requests</body></html>"}},
        {"unreachable", {}},
    };
    for (const auto& [name, reply] : busy) {
        SCOPED_TRACE(name);
        ::setenv("MAVELIN_MUSICBRAINZ_URL", w.c.musicbrainz.base().c_str(), 1);
        w.c.musicbrainz.set_default({200, {}, kRecordings});
        w.answer_with_genres();
        ASSERT_TRUE(w.task(w.flac, false));
        ASSERT_EQ(text(*w.db, row), "Rock, Pop|rock, 90s|https://mb.example/release/mb-rel-1");

        w.c.discogs.script({{200, {}, R"({"results":[{"genre":["Jazz"]}]})"}});
        if (reply.status == 0)
            ::setenv("MAVELIN_MUSICBRAINZ_URL", "http://127.0.0.1:1", 1);
        else
            w.c.musicbrainz.set_default(reply);
        auto r = w.task(w.flac, false);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(text(*w.db, row), "Jazz|rock, 90s|https://mb.example/release/mb-rel-1");
    }
    // An answer without recordings is news: the tags go.
    ::setenv("MAVELIN_MUSICBRAINZ_URL", w.c.musicbrainz.base().c_str(), 1);
    w.c.musicbrainz.set_default({200, {}, R"({"recordings":[]})"});
    w.answer_with_genres();
    ASSERT_TRUE(w.task(w.flac, false));
    EXPECT_EQ(text(*w.db, row), "Rock, Pop|-|-");
}

// Discogs refusing the release's detail for the moment (its rate limit, the third request of
// a lookup) tells nothing new of the release its search found: the date and credits the
// detail gave before stay, as long as the search still finds that release.
TEST(ReleaseEnrichment, ARefusedDetailKeepsWhatTheDetailOfThatReleaseGaveBefore) {
    Workbench w;
    const std::string row = "SELECT COALESCE(genres, '-') || '|' || COALESCE(release_date, '-') || '|' || "
                            "COALESCE(producers, '-') || '|' || COALESCE(discogs_release_id, '-') FROM discogs_cache";
    const ServedReply refused{429, {{"Retry-After", "60"}}, R"({"message":"You are making requests too quickly."})"};
    w.c.discogs.script({{200, {}, R"({"results":[{"id":1,"genre":["Rock"]}]})"},
                        {200, {}, R"({"released":"2004-03-01","extraartists":[{"name":"P","role":"Producer"}]})"}});
    ASSERT_TRUE(w.task(w.flac, false));
    ASSERT_EQ(text(*w.db, row), "Rock|2004-03-01|P|1");

    w.c.discogs.script({{200, {}, R"({"results":[{"id":1,"genre":["Pop"]}]})"}, refused});
    ASSERT_TRUE(w.task(w.flac, false));
    EXPECT_EQ(text(*w.db, row), "Pop|2004-03-01|P|1");

    // Another release found: what the first one's detail said is not this one's.
    w.c.discogs.script({{200, {}, R"({"results":[{"id":2,"genre":["Jazz"]}]})"}, refused});
    ASSERT_TRUE(w.task(w.flac, false));
    EXPECT_EQ(text(*w.db, row), "Jazz|-|-|2");
}

struct CommandBench : Workbench {
    TestApp app;
    std::shared_ptr<settings::SettingsDatabase> settings =
        std::make_shared<settings::SettingsDatabase>(settings::SettingsDatabase::open(dir.path()));
    CommandBench() {
        app.state().manage(db);
        app.state().manage(settings);
    }
};

TEST(EnrichAndApply, OffUnlessExactlyTrue) {
    CommandBench b;
    const std::optional<json> args = json{{"path", b.flac.string()}, {"artist", "A"}, {"title", "T"}};
    const std::string off = "Online-Metadaten sind ausgeschaltet.";
    EXPECT_EQ(invoke(b.app, "enrich_and_apply", args).error(), off);
    for (const char* value : {"True", " true", "false", "1", ""}) {
        b.settings->set("metadata.online_enrich", value);
        EXPECT_EQ(invoke(b.app, "enrich_and_apply", args).error(), off) << value;
    }
    EXPECT_EQ(b.c.discogs.count() + b.c.musicbrainz.count(), 0u);
    EXPECT_EQ(invoke(b.app, "enrich_and_apply", json{{"path", "p"}, {"artist", "A"}}).error(),
              "invalid args `title` for command `enrich_and_apply`: command enrich_and_apply missing required key "
              "title");
}

// The one run that really waits: the pauses the command takes are the real ones.
TEST(EnrichAndApply, WritesByDefaultAfterTheRealPauses) {
    CommandBench b;
    b.settings->set("metadata.online_enrich", "true");
    b.answer_with_genres();
    const auto start = std::chrono::steady_clock::now();
    auto r = invoke(b.app, "enrich_and_apply",
                    json{{"path", b.flac.string()}, {"artist", "Artist"}, {"title", "Song"}, {"writeToFile", nullptr}});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_GE(took, kDiscogsPause + kMusicBrainzPause);
    EXPECT_EQ(r.value()["year"], 2004);
    EXPECT_EQ(r.value().size(), 25u);
    EXPECT_EQ(probe_tags(b.flac).value("genre", ""), "Rock, Pop");
    EXPECT_EQ(b.rows(b.flac), 1);
}

// A track played under a web address that carries a server's credentials (a stream out of
// a playlist file) is kept by the statistics without them: its row is cached under that.
TEST(EnrichAndApply, AStreamWithCredentialsIsCachedAsTheStatisticsKeepIt) {
    CommandBench b;
    b.settings->set("metadata.online_enrich", "true");
    b.c.musicbrainz.set_default({200, {}, kRecordings});
    add_track(*b.db, "source://subsonic/7");
    const std::string signed_address = "http://h:4533/rest/stream?u=anna&t=abc&s=salt&v=1.16.1&c=Mavelin&id=7";
    auto r = invoke(b.app, "enrich_and_apply", json{{"path", signed_address}, {"artist", "Artist"}, {"title", "Song"}});
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.value()["tags"], json::array({"rock", "90s"}));
    EXPECT_EQ(text(*b.db, "SELECT path FROM discogs_cache"), "source://subsonic/7");
    EXPECT_EQ(text(*b.db, "SELECT tags FROM discogs_cache"), "rock, 90s");
}

}  // namespace
}  // namespace mavelin::integrations
