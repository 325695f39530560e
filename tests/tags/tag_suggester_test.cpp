// The genre taxonomy's lookups and the tag suggester's steps, caps and ranks, on small
// statistics fixtures.
#include <algorithm>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/text.hpp"
#include "stats/stats_fixture.hpp"
#include "support/test_app.hpp"
#include "tags/genre_taxonomy.hpp"
#include "tags/tag_suggester.hpp"

namespace mavelin::tags {
namespace {

using mavelin::test::TempDir;
using namespace mavelin::stats::test;

std::string lookup(std::optional<std::string_view> v) { return v ? std::string(*v) : "-"; }

TEST(GenreTaxonomy, LookupsCompareNormalisedFormsOnly) {
    struct Case {
        std::string text;
        std::string canonical, style, facet;
    } cases[] = {
        {"\u2003 HOUSTON RAP \t", "Houston Rap", "-", "Genre"},
        {"Drum & Bass", "Drum & Bass", "-", "Genre"},
        {"D&B", "Drum & Bass", "-", "-"},
        {"Drum N Bass", "Drum & Bass", "Drum & Bass", "-"},
        {"drum'n'bass", "Drum & Bass", "-", "-"},
        {"drum&bass", "-", "-", "-"},
        {"Rock", "Metal / Rock", "Metal / Rock", "-"},
        {"Metal", "Metal / Rock", "-", "-"},
        {"Synth Pop", "Synthpop / Wave", "-", "-"},
        {"Synthpop", "Synthpop / Wave", "-", "-"},
        {"Synth-pop", "Synthpop / Wave", "Synthpop / Wave", "-"},
        {"West Coast", "G-Funk / West", "-", "-"},
        {"Euro House", "Eurodance", "Eurodance", "-"},
        {"Memphis Rap", "Memphis Rap", "Memphis Rap", "Genre"},
        {"Hip Hop", "-", "-", "-"},
        {"rock & roll", "-", "-", "-"},
        {"Memphis Rap Classics", "-", "-", "-"},
        {"   ", "-", "-", "-"},
        {"Trap / Phonk", "Trap / Phonk", "-", "Genre"},
        {"trap", "Trap / Phonk", "Trap / Phonk", "-"},
        {" chill ", "-", "-", "Stimmung"},
        {"MITTEL", "-", "-", "Tempo"},
        {"80er", "-", "-", "Ära"},
        {"80ER", "-", "-", "Ära"},
        {"2010er", "-", "-", "Ära"},
        {"2030er", "-", "-", "-"},
        {"1980er", "-", "-", "-"},
        {"8er", "-", "-", "-"},
        {"x0er", "-", "-", "-"},
        {"\uff18\uff10er", "-", "-", "-"},  // full-width digits
        {"dnb", "Drum & Bass", "-", "-"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lookup(canonical_genre(c.text)), c.canonical) << c.text;
        EXPECT_EQ(lookup(style_genre(c.text)), c.style) << c.text;
        EXPECT_EQ(lookup(facet_for_tag(c.text)), c.facet) << c.text;
    }
}

struct Fixture {
    TempDir dir;
    std::shared_ptr<stats::StatsDatabase> db = open_store(dir);

    std::vector<TagSuggestion> suggest(const std::string& path, LibraryHint hint = {}) {
        return db->locked([&](sqlite::Connection& c) { return suggest_tags_for_track(c, path, hint); });
    }
    void tag(const std::string& path, const std::string& tag, bool removed = false) {
        exec(*db, "INSERT INTO track_tags (path, tag, created_at, deleted_at) VALUES (" + sqlite::quote_literal(path) +
                      ", " + sqlite::quote_literal(tag) + ", 'x', " + (removed ? "'y'" : "NULL") + ")");
    }
    void track(const std::string& path, const std::string& artist) {
        exec(*db, "INSERT INTO track_stats (path, artist) VALUES (" + sqlite::quote_literal(path) + ", " +
                      sqlite::quote_literal(artist) + ")");
    }
    void discogs(const std::string& path, const std::string& styles, std::optional<int> year = std::nullopt) {
        exec(*db, "INSERT OR IGNORE INTO track_stats (path) VALUES (" + sqlite::quote_literal(path) + ")");
        exec(*db, "INSERT INTO discogs_cache (path, styles, year) VALUES (" + sqlite::quote_literal(path) + ", " +
                      sqlite::quote_literal(styles) + ", " + (year ? std::to_string(*year) : "NULL") + ")");
    }
    void features(const std::string& path, std::optional<double> bpm, double rms, std::string key, std::string mood) {
        exec(*db,
             "INSERT INTO track_features (path, extracted_at, duration_analyzed, bpm, rms, zcr, centroid, rolloff, "
             "flatness, chroma, mfcc, key_mode, mood_label) VALUES (" +
                 sqlite::quote_literal(path) + ", 'x', 60, " + (bpm ? fmt::format("{}", *bpm) : "0") + ", " +
                 fmt::format("{}", rms) + ", 0, 0, 0, 0, '[]', '[]', " + sqlite::quote_literal(key) + ", " +
                 sqlite::quote_literal(mood) + ")");
    }
};

// "tag|facet|confidence|reason" per suggestion, in order.
std::vector<std::string> lines(const std::vector<TagSuggestion>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(fmt::format("{}|{}|{}|{}", s.tag, s.facet, s.confidence, s.reason));
    return out;
}

TEST(TagSuggester, FolderNamesByKeywordOrderBeforeDepth) {
    Fixture f;
    EXPECT_TRUE(f.suggest("track.flac").empty());
    struct Case {
        const char* path;
        const char* first;
    } cases[] = {
        {"C:\\Music\\Techno\\Detroit\\track.flac", "Techno|Genre|0.6|Ordner „techno“"},
        {"D:/Music/Witch House/Techno/x.mp3", "Witch House|Genre|0.6|Ordner „witch house“"},
        {"D:/Music/Trap/x.mp3", "Gangsta Rap|Genre|0.6|Ordner „trap“"},
        {"D:/Music/Electronic/x.mp3", "Electro|Genre|0.6|Ordner „electronic“"},
    };
    for (const auto& c : cases) {
        auto got = lines(f.suggest(c.path));
        ASSERT_FALSE(got.empty()) << c.path;
        EXPECT_EQ(got[0], c.first) << c.path;
    }
    EXPECT_TRUE(f.suggest("D:/Misc/techno.mp3").empty());
}

TEST(TagSuggester, TempoAndMoodFromTheFeatures) {
    Fixture f;
    f.features("/a.mp3", 84.6, 0.1, "major", "happy");
    f.features("/b.mp3", 125.4, 0.1, "major", "energetic");
    f.features("/c.mp3", 100, 0.1, "minor", "melancholic");
    f.features("/d.mp3", std::nullopt, 0.3, "minor", "aggressive");
    f.features("/e.mp3", 85.0, 0.1, "major", "calm");
    EXPECT_EQ(lines(f.suggest("/a.mp3")), std::vector<std::string>{"Langsam|Tempo|0.7|85 BPM (langsam)"});
    EXPECT_EQ(lines(f.suggest("/b.mp3")),
              (std::vector<std::string>{"Euphorisch|Stimmung|0.6|Dur, 125 BPM, Stimmung energetic",
                                        "Schnell|Tempo|0.7|125 BPM (schnell)"}));
    EXPECT_EQ(lines(f.suggest("/c.mp3")),
              (std::vector<std::string>{"Melancholisch|Stimmung|0.6|Moll, Stimmung melancholic",
                                        "Dark|Stimmung|0.6|Moll, Stimmung melancholic",
                                        "Mittel|Tempo|0.7|100 BPM (mittel)"}));
    EXPECT_EQ(lines(f.suggest("/d.mp3")), (std::vector<std::string>{"Dark|Stimmung|0.6|Moll, Stimmung aggressive",
                                                                     "Hart|Stimmung|0.6|hohe Energie, Stimmung aggressive"}));
    EXPECT_EQ(lines(f.suggest("/e.mp3")), std::vector<std::string>{"Mittel|Tempo|0.7|85 BPM (mittel)"});
}

TEST(TagSuggester, DiscogsStylesLibraryGenreAndOwnTags) {
    Fixture f;
    // Three genres at 0.8: the first survives the cap; the typical mood looks at the last.
    f.discogs("/g.mp3", "Gangsta, Screw, Trap");
    EXPECT_EQ(lines(f.suggest("/g.mp3")), std::vector<std::string>{"Gangsta Rap|Genre|0.8|Discogs: gangsta"});
    // Houston Rap is no style alias, but a library genre.
    f.discogs("/h.mp3", "Houston Rap");
    EXPECT_TRUE(f.suggest("/h.mp3").empty());
    EXPECT_EQ(lines(f.suggest("/h.mp3", {std::nullopt, std::string("Houston Rap"), std::nullopt})),
              (std::vector<std::string>{"Houston Rap|Genre|0.75|Genre-Tag „Houston Rap“",
                                        "Chill|Stimmung|0.5|typisch für Houston Rap"}));
    EXPECT_EQ(lines(f.suggest("/x.mp3", {std::nullopt, std::string(" Hip-Hop; G-Funk "), std::nullopt})),
              std::vector<std::string>{"G-Funk / West|Genre|0.75|Genre-Tag „Hip-Hop; G-Funk“"});
    // A removed own tag still counts as the track's own.
    f.discogs("/t.mp3", "Techno", 2013);
    const LibraryHint trance{std::nullopt, std::string("Trance"), std::nullopt};
    EXPECT_EQ(lines(f.suggest("/t.mp3", trance)),
              (std::vector<std::string>{"Techno|Genre|0.8|Discogs: techno", "2010er|Ära|0.9|Jahr 2013"}));
    f.tag("/T.mp3", "TECHNO", true);
    EXPECT_EQ(lines(f.suggest("/t.mp3", trance)),
              (std::vector<std::string>{"Trance|Genre|0.75|Genre-Tag „Trance“", "2010er|Ära|0.9|Jahr 2013"}));
}

TEST(TagSuggester, TheArtistsOtherTracksAndTheSeedList) {
    Fixture f;
    f.track("/me.mp3", "Kilo Kane");
    for (int i = 1; i <= 4; ++i) f.track(fmt::format("/o{}.mp3", i), i == 1 ? "KILO KANE" : "Kilo Kane");
    for (int i = 1; i <= 3; ++i) f.tag(fmt::format("/o{}.mp3", i), "workout");
    for (int i = 1; i <= 2; ++i) f.tag(fmt::format("/o{}.mp3", i), "chill");
    f.tag("/o4.mp3", "selten");
    f.tag("/o4.mp3", "x", true);
    // A tag taken off every track it was on is no proposal, and no tagged track either.
    for (int i = 1; i <= 4; ++i) f.tag(fmt::format("/o{}.mp3", i), "alt", true);
    f.track("/o5.mp3", "Kilo Kane");
    f.tag("/o5.mp3", "weg", true);
    auto got = lines(f.suggest("/me.mp3"));
    // Four other tracks: the seed list is not asked; Chill takes the "Stimmung" facet.
    EXPECT_EQ(got, (std::vector<std::string>{"workout|Eigene|0.75|3 von 4 Titeln von Kilo Kane haben diesen Tag",
                                             "chill|Stimmung|0.5|2 von 4 Titeln von Kilo Kane haben diesen Tag"}));
    // With fewer than three others the seed list speaks, and a lone other track gives 0.99.
    Fixture g;
    g.track("/me.mp3", "  Kilo Kane ");
    g.track("/o.mp3", "  Kilo Kane ");
    g.tag("/o.mp3", "workout");
    EXPECT_EQ(lines(g.suggest("/me.mp3")),
              (std::vector<std::string>{"workout|Eigene|0.99|1 von 1 Titel von   Kilo Kane  hat diesen Tag",
                                        "Gangsta Rap|Genre|0.7|Künstler-Startliste"}));
    // One tagged track of two: it "hat" the tag.
    Fixture two;
    two.track("/me.mp3", "Kilo Kane");
    two.track("/o1.mp3", "Kilo Kane");
    two.track("/o2.mp3", "Kilo Kane");
    two.tag("/o1.mp3", "workout");
    two.tag("/o2.mp3", "chill");
    const auto of_two = lines(two.suggest("/me.mp3"));
    EXPECT_NE(std::find(of_two.begin(), of_two.end(), "workout|Eigene|0.5|1 von 2 Titeln von Kilo Kane hat diesen Tag"),
              of_two.end())
        << fmt::format("{}", fmt::join(of_two, "\n"));
    // The library's artist stands in when the statistics know none.
    Fixture h;
    EXPECT_EQ(lines(h.suggest("/x.mp3", {std::string("Ossyk"), std::nullopt, 1987})),
              (std::vector<std::string>{"Witch House|Genre|0.7|Künstler-Startliste",
                                        "Dark|Stimmung|0.5|typisch für Witch House", "80er|Ära|0.9|Jahr 1987"}));
}

// A track rated in the library but never played knows its artist from the file alone, whose
// tag may hold a stray blank or an accent as a separate mark; the store keeps the names of the
// played tracks trimmed and composed. The artist's tagged tracks and the seed list still speak.
TEST(TagSuggester, TheLibrarysSpellingOfTheArtistFindsTheStoredOne) {
    Fixture f;
    for (int i = 1; i <= 3; ++i) {
        f.track(fmt::format("/o{}.mp3", i), "Beyonc\u00e9");
        f.tag(fmt::format("/o{}.mp3", i), "soul");
    }
    for (const std::string artist : {"Beyonce\u0301", " Beyonc\u00e9 ", "beyonce\u0301\t"}) {
        SCOPED_TRACE(artist);
        EXPECT_EQ(lines(f.suggest("/me.mp3", {artist, std::nullopt, std::nullopt})),
                  std::vector<std::string>{"soul|Eigene|0.99|3 von 3 Titeln von " + artist + " haben diesen Tag"});
    }
    EXPECT_EQ(lines(f.suggest("/me.mp3", {std::string("Southside Se\u0301ance"), std::nullopt, std::nullopt})),
              (std::vector<std::string>{"Memphis Rap|Genre|0.7|Künstler-Startliste",
                                        "Dark|Stimmung|0.5|typisch für Memphis Rap"}));
}

// A tag typed on a Mac or a phone keeps an accent as a separate mark: beside the same tag
// typed here it is one tag of the artist's tracks, and on the track itself it is its own.
TEST(TagSuggester, BothSpellingsOfAnAccentedTagAreOneTag) {
    const std::string composed = "\u00e4rger", decomposed = "a\u0308rger";
    Fixture f;
    f.track("/me.mp3", "Kilo Kane");
    for (int i = 1; i <= 4; ++i) f.track(fmt::format("/o{}.mp3", i), "Kilo Kane");
    f.tag("/o1.mp3", composed);
    f.tag("/o2.mp3", composed);
    f.tag("/o3.mp3", decomposed);
    f.tag("/o4.mp3", "x");
    // A track tagged in both spellings counts once.
    f.tag("/o3.mp3", composed);
    EXPECT_EQ(lines(f.suggest("/me.mp3")),
              std::vector<std::string>{composed + "|Eigene|0.75|3 von 4 Titeln von Kilo Kane haben diesen Tag"});
    f.tag("/me.mp3", decomposed);
    EXPECT_EQ(lines(f.suggest("/me.mp3")), std::vector<std::string>{});

    // Half the tracks in each spelling: one proposal for all of them, not two alike.
    Fixture g;
    g.track("/me.mp3", "Kilo Kane");
    for (int i = 1; i <= 4; ++i) {
        g.track(fmt::format("/o{}.mp3", i), "Kilo Kane");
        g.tag(fmt::format("/o{}.mp3", i), i <= 2 ? decomposed : composed);
    }
    const auto got = g.suggest("/me.mp3");
    ASSERT_EQ(got.size(), 1u) << fmt::format("{}", fmt::join(lines(got), "\n"));
    EXPECT_EQ(to_nfc(got[0].tag), composed);
    EXPECT_EQ(got[0].confidence, 0.99f);
    EXPECT_EQ(got[0].reason, "4 von 4 Titeln von Kilo Kane haben diesen Tag");
}

TEST(TagSuggester, ReleaseYearFromTheLibraryBeforeDiscogs) {
    Fixture f;
    f.discogs("/a.mp3", "", 2001);
    f.discogs("/b.mp3", "", 2013);
    struct Case {
        const char* path;
        std::optional<std::int32_t> year;
        const char* want;
    } cases[] = {
        {"/a.mp3", 1975, "70er|Ära|0.9|Jahr 1975"}, {"/b.mp3", std::nullopt, "2010er|Ära|0.9|Jahr 2013"},
        {"/c.mp3", 2035, "2030er|Ära|0.9|Jahr 2035"}, {"/c.mp3", 1949, ""}, {"/c.mp3", 2040, ""},
        // a library year of 0 or below (an older version's rows, another program's) is none
        {"/b.mp3", 0, "2010er|Ära|0.9|Jahr 2013"}, {"/b.mp3", -1990, "2010er|Ära|0.9|Jahr 2013"},
    };
    for (const auto& c : cases) {
        auto got = lines(f.suggest(c.path, {std::nullopt, std::nullopt, c.year}));
        EXPECT_EQ(got.empty() ? "" : got[0], c.want) << c.path;
    }
}

TEST(TagSuggester, TitleAndArtistLookupKeepsEveryPath) {
    Fixture f;
    exec(*f.db, "INSERT INTO track_stats (path, title, artist) VALUES ('/A.mp3', 'T', NULL)");
    auto got = f.db->locked([](sqlite::Connection& c) { return lookup_title_artist(c, {"/a.mp3", "/none.mp3"}); });
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].path, "/a.mp3");
    EXPECT_EQ(got[0].title, "T");
    EXPECT_FALSE(got[0].artist);
    EXPECT_FALSE(got[1].title);
}

}  // namespace
}  // namespace mavelin::tags
