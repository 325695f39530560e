// Guest artists from file names: the analysis and the index built from it.
#include <gtest/gtest.h>

#include "integrations/featured_artists.hpp"
#include "integrations/filename_analysis.hpp"
#include "stats/stand_in_build.hpp"
#include "stats/stats_fixture.hpp"

namespace mavelin::integrations {
namespace {

using mavelin::test::TempDir;
using namespace mavelin::stats;
using namespace mavelin::stats::test;
using Names = std::vector<std::string>;

TEST(FilenameAnalysis, FeaturedNamesFromTheFileStem) {
    struct Case {
        const char* path;
        Names featured;
    } cases[] = {
        {"/m/Artist - Song (feat. Xa & Yb).mp3", {"Xa", "Yb"}},
        {"/m/Artist - Song ft. Xa, Yb; Zc.flac", {"Xa", "Yb", "Zc"}},
        {"/m/Song FEATURING  Big Name [Remix].mp3", {"Big Name"}},
        {"/m/Song (Feat Xa) (feat. Later).mp3", {"Xa"}},      // the first marker only
        // A marker is a word of its own: names that end in one are no featuring.
        {"/m/Taylor Swift - Love Story.mp3", {}},
        {"/m/Daft Punk - One More Time.flac", {}},
        {"/m/Soft Cell - Tainted Love.mp3", {}},
        {"/m/Left Behind.mp3", {}},
        {"/m/The Defeat Song.mp3", {}},
        // A band whose name ends in a marker word credits no guest with its title.
        {"/m/Little Feat - Dixie Chicken.mp3", {}},
        {"/m/Little Feat - Willin' (feat. Xa).mp3", {"Xa"}},
        {"/m/Artist - Song(feat. Xa).mp3", {"Xa"}},
        {"/m/Artist - Song-ft. Xa.mp3", {"Xa"}},
        // Guests named with the artist end where the title begins.
        {"/m/Eminem feat. Rihanna - Love The Way You Lie.mp3", {"Rihanna"}},
        {"/m/Artist ft. Xa & Yb - Song (Live).mp3", {"Xa", "Yb"}},
        {"/m/Artist ft. Jay-Z - Song.mp3", {"Jay-Z"}},
        {"/m/Song feat. Xa & & ;.mp3", {"Xa"}},                // empty pieces dropped
        // Names written in Japanese or Chinese set the credit in full-width brackets.
        {"/m/\u30a2\u30fc\u30c6\u30a3\u30b9\u30c8 - \u66f2\uff08feat. \u521d\u97f3\u30df\u30af\uff09.mp3", {"\u521d\u97f3\u30df\u30af"}},
        {"/m/Artist - Song\u3010ft. Xa & Yb\u3011.mp3", {"Xa", "Yb"}},
        {"/m/Artist - Song feat. Xa\uff3bRemix\uff3d.mp3", {"Xa"}},
        // A web address that a download site put in the name is no part of a guest's.
        {"/m/Artist - Song ft. Guest www.mp3-site.com.mp3", {"Guest"}},
        {"/m/Artist - Song ft. Xa & Yb WWW.Site.ru.mp3", {"Xa", "Yb"}},
        // A name that spells its blanks as underscores credits its guests the same way.
        {"/m/Eminem_-_Love_The_Way_You_Lie_feat._Rihanna.mp3", {"Rihanna"}},
        {"/m/Artist_-_Song_(ft._Xa_&_Big_Yb)_[Remix].mp3", {"Xa", "Big Yb"}},
        {"/m/Daft_Punk_-_One_More_Time.flac", {}},
        {"/m/Artist - Song feat. Guest_Name.mp3", {"Guest_Name"}},  // real blanks: "_" is part of the name
        {"/m/feat. Dir/Plain Song.mp3", {}},                   // only the last component counts
        {"/m/Song (feat. Xa).mp3/", {}},                       // no last component
        {"/m/Song feat. X\xff.mp3", {}},                       // not UTF-8
        {"Song ft Solo", {"Solo"}},                            // no extension, no folder
    };
    for (const auto& c : cases) EXPECT_EQ(integrations::analyze_filename(c.path).featured, c.featured) << c.path;
}

TEST(FilenameAnalysis, GuestsThatAreOneNameStayWhole) {
    const WholeName known = [](std::string_view n) {
        return n == "Simon & Garfunkel" || n == "Earth, Wind & Fire" || n == "Crosby, Stills & Nash" ||
               n == "Jay-Z & Kanye West" || n == "Jay-Z" || n == "Kanye West";
    };
    struct Case {
        const char* text;
        Names featured;
    } cases[] = {
        {"Song (feat. Simon & Garfunkel)", {"Simon & Garfunkel"}},
        {"Song feat. Earth, Wind & Fire", {"Earth, Wind & Fire"}},
        {"Song ft. Xa & Simon & Garfunkel; Yb", {"Xa", "Simon & Garfunkel", "Yb"}},
        // The longest known run wins over a shorter one inside it.
        {"Song ft. Crosby, Stills & Nash", {"Crosby, Stills & Nash"}},
        {"Song ft. Simon x Garfunkel", {"Simon", "Garfunkel"}},  // not the name as the store knows it
        {"Song ft. Xa & Yb", {"Xa", "Yb"}},
        // A collaboration whose artists are known on their own names two guests.
        {"Song ft. Jay-Z & Kanye West", {"Jay-Z", "Kanye West"}},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_featured_artists(c.text, known), c.featured) << c.text;
    // Without a check the pieces are split as before.
    EXPECT_EQ(extract_featured_artists("Song (feat. Simon & Garfunkel)"), (Names{"Simon", "Garfunkel"}));
}

TEST(FeaturedArtists, AGuestBandTheStoreKnowsCountsAsOneArtist) {
    TempDir dir;
    auto db = open_store(dir);
    add_track(*db, "/m/Simon & Garfunkel - The Boxer.mp3", 0, 0, ", artist", ", 'Simon & Garfunkel'");
    add_track(*db, "/m/Paul Simon - Song (feat. simon & garfunkel).mp3");
    add_track(*db, "/m/Other - Tune ft. Simon & Yb.mp3");
    add_track(*db, "/m/Odd.mp3", 0, 0, ", artist", ", 42");  // an artist that is no text names nothing
    EXPECT_EQ(rebuild_featured_artists(*db), 3u);
    EXPECT_EQ(text(*db, "SELECT group_concat(featured, '|') FROM (SELECT featured FROM track_featured_artists "
                        "ORDER BY featured)"),
              "Simon|Yb|simon & garfunkel");
    EXPECT_EQ(paths_featuring(*db, "Simon & Garfunkel"), Names{"/m/Paul Simon - Song (feat. simon & garfunkel).mp3"});
}

TEST(FeaturedArtists, RebuildListAndLookUp) {
    TempDir dir;
    auto db = open_store(dir);
    EXPECT_EQ(rebuild_featured_artists(*db), 0u);
    add_track(*db, "/m/Artist - Song (feat. Xa & Yb).mp3");
    add_track(*db, "/m/Other - Tune ft. Guest & Guest.mp3");  // the same guest twice counts once
    add_track(*db, "/m/Third - Air feat. Guest.mp3");
    add_track(*db, "/m/Fourth - Sea feat. GUEST.mp3");
    add_track(*db, "/m/Plain.mp3");
    add_track(*db, "/m/Taylor Swift - Love Story.mp3");  // no guest in "Swift"
    EXPECT_EQ(rebuild_featured_artists(*db), 5u);
    EXPECT_EQ(rebuild_featured_artists(*db), 5u);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM track_featured_artists"), 5);
    auto top = top_featured_artists(*db, 12);
    ASSERT_EQ(top.size(), 3u);
    EXPECT_EQ(top[0].count, 3u);
    EXPECT_TRUE(top[0].name == "Guest" || top[0].name == "GUEST");
    EXPECT_EQ(dump(json(top[1])), R"({"name":"Xa","count":1})");  // ties by name
    EXPECT_EQ(top[2].name, "Yb");
    EXPECT_EQ(paths_featuring(*db, "guest").size(), 3u);
    EXPECT_TRUE(paths_featuring(*db, " guest").empty());
    EXPECT_EQ(paths_featuring(*db, "xa"), Names{"/m/Artist - Song (feat. Xa & Yb).mp3"});
}

TEST(FeaturedArtists, AGuestSpelledDecomposedIsTheSameGuest) {
    TempDir dir;
    auto db = open_store(dir);
    const std::string composed = "Beyonc\xc3\xa9", decomposed = "Beyonce\xcc\x81";
    add_track(*db, "/m/A - One (feat. " + composed + ").mp3");
    add_track(*db, "/m/B - Two (feat. " + decomposed + ").mp3");  // as a Mac writes the name
    add_track(*db, "/m/C - Three (feat. " + composed + " & " + decomposed + ").mp3");
    EXPECT_EQ(rebuild_featured_artists(*db), 3u);
    auto top = top_featured_artists(*db, 12);
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(dump(json(top[0])), R"({"name":")" + composed + R"(","count":3})");
    EXPECT_EQ(paths_featuring(*db, composed).size(), 3u);
    // A band the store knows in the composed form is known in a decomposed file name too.
    const std::string band = "M\xc3\xb6tley & Cr\xc3\xbc" "e", path = "/m/D - Four ft. Mo\xcc\x88tley & Cru\xcc\x88" "e.mp3";
    add_track(*db, "/m/Motley.mp3", 0, 0, ", artist", ", " + sqlite::quote_literal(band));
    add_track(*db, path);
    rebuild_featured_artists(*db);
    EXPECT_EQ(paths_featuring(*db, band), Names{path});
}

TEST(FeaturedArtists, RebuildReplacesTheIndexAsAWhole) {
    TempDir dir;
    auto db = open_store(dir);
    add_track(*db, "/m/A feat. One.mp3");
    EXPECT_EQ(rebuild_featured_artists(*db), 1u);
    exec(*db, "DELETE FROM track_stats; INSERT INTO track_stats (path) VALUES ('/m/B feat. Two.mp3');");
    EXPECT_EQ(rebuild_featured_artists(*db), 1u);
    EXPECT_EQ(text(*db, "SELECT group_concat(featured) FROM track_featured_artists"), "Two");
    // A failure before the commit (here: the index cannot be emptied) leaves the old index.
    exec(*db, "CREATE TRIGGER no_delete BEFORE DELETE ON track_featured_artists BEGIN SELECT RAISE(ABORT, 'kept'); END;");
    EXPECT_THROW(rebuild_featured_artists(*db), sqlite::Error);
    EXPECT_EQ(text(*db, "SELECT group_concat(featured) FROM track_featured_artists"), "Two");
}

// Rebuilds beside the background build of the query structures (a stand-in on a second
// connection) wait for its step under way: unannounced, emptying the index polled for the
// lock, often until the busy time-out, and the rebuild was then refused.
TEST(FeaturedArtists, RebuildsBesideTheBackgroundBuildGoBeforeItsNextStep) {
    TempDir dir;
    auto db = open_store(dir);
    add_track(*db, "/m/A feat. One.mp3");
    StandInBuild build(*db, dir.path());
    for (int i = 0; i < 6; ++i) {
        build.expect_within_a_few_steps("rebuild " + std::to_string(i),
                                        [&] { EXPECT_EQ(rebuild_featured_artists(*db), 1u); });
    }
    build.stop();
    EXPECT_EQ(text(*db, "SELECT group_concat(featured) FROM track_featured_artists"), "One");
}

}  // namespace
}  // namespace mavelin::integrations
