// File-name analysis and name cleaning: one table of names and what they must give, and
// the commands' JSON through the dispatch.
#include <gtest/gtest.h>

#include "integrations/filename_analysis.hpp"
#include "support/test_app.hpp"

namespace mavelin::integrations {
namespace {

using mavelin::test::invoke;
using mavelin::test::TestApp;
using S = std::optional<std::string>;
using V = std::vector<std::string>;

struct Case {
    std::string path;
    S artist, title;
    std::optional<std::uint32_t> track;
    V featured, junk;
    S copy;
    float confidence;
};

TEST(FilenameAnalysis, NamesFromTheTable) {
    const std::vector<Case> cases = {
        {"/m/07 - Artist - Title (1).mp3", "Artist", "Title", 7, {}, {}, "07 - Artist - Title.mp3", 0.85f},
        {"Artist_-_Some_Title.flac", "Artist", "Some Title", {}, {}, {}, {}, 0.85f},
        {"Artist -Title", "Artist", "Title", {}, {}, {}, {}, 0.85f},
        {"Artist- Title", "Artist", "Title", {}, {}, {}, {}, 0.85f},
        {"Artist-Title", {}, "Artist-Title", {}, {}, {}, {}, 0.4f},
        {"A - B - C", "A", "B - C", {}, {}, {}, {}, 0.85f},
        {"01. Intro.mp3", {}, "Intro", 1, {}, {}, {}, 0.4f},
        {"01 -", {}, "01 -", {}, {}, {}, {}, 0.4f},
        {"1000 - Title", "1000", "Title", {}, {}, {}, {}, 0.85f},
        {"Artist - Song (feat. B & C x D) [Official Video].mp3", "Artist", "Song (feat. B & C x D)", {}, {"B", "C", "D"},
         {"[Official Video]"}, {}, 0.85f},
        {"Word (www.example.com).ogg", {}, "Word", {}, {}, {"www.example.com", "(www.example.com)"}, {}, 0.4f},
        {"Song ()", {}, "Song", {}, {}, {}, {}, 0.4f},
        {"Track (2)", {}, "Track", {}, {}, {}, "Track", 0.4f},
        {"(1).mp3", {}, "", {}, {}, {}, {}, 0.4f},
        {"", {}, "", {}, {}, {}, {}, 0.4f},
        {"/m/\xff\xfe.mp3", {}, "", {}, {}, {}, {}, 0.4f},
        {"Song www.x.io ft. Guest.mp3", {}, "Song ft. Guest", {}, {"Guest"}, {"www.x.io"}, {}, 0.4f},
        {"/m/dir.v2/Song (3).", {}, "Song", {}, {}, {}, "Song", 0.4f},
        {"Under_score_title", {}, "Under score title", {}, {}, {}, {}, 0.4f},
        {"ARTIST FEATURING One; Two", {}, "ARTIST FEATURING One; Two", {}, {"One", "Two"}, {}, {}, 0.4f},
        // The typographic dashes that downloaders, Windows and macOS put between artist and
        // title; the first dash of either kind splits.
        {"/m/Artist \u2013 Title.mp3", "Artist", "Title", {}, {}, {}, {}, 0.85f},
        {"/m/Artist \u2014 Title.opus", "Artist", "Title", {}, {}, {}, {}, 0.85f},
        {"/m/Artist \u2013 Title - Live.mp3", "Artist", "Title - Live", {}, {}, {}, {}, 0.85f},
        {"/m/03 \u2013 Artist \u2013 Title.flac", "Artist", "Title", 3, {}, {}, {}, 0.85f},
        {"/m/Artist \u2013 Album \u2013 07 Title.flac", "Artist", "Title", 7, {}, {}, {}, 0.85f},
        {"/m/Artist feat. Guest \u2013 Title.mp3", "Artist feat. Guest", "Title", {}, {"Guest"}, {}, {}, 0.85f},
        {"/m/Nov\u2013Dec.mp3", {}, "Nov\u2013Dec", {}, {}, {}, {}, 0.4f},
        // Disc and track as rippers of multi-disc albums write them: the disc is no artist.
        {"/m/1-03 - Artist - Title.flac", "Artist", "Title", 3, {}, {}, {}, 0.85f},
        {"/m/2-11 Title.m4a", {}, "Title", 11, {}, {}, {}, 0.4f},
        {"/m/1-07_Artist_-_Title.mp3", "Artist", "Title", 7, {}, {}, {}, 0.85f},
        {"/m/1-2 -.mp3", {}, "2 -", 1, {}, {}, {}, 0.4f},
        {"/m/12-03 - Artist - Title.flac", "Artist", "Title", 3, {}, {}, {}, 0.85f},
        {"/m/30-14 Title.mp3", {}, "Title", 14, {}, {}, {}, 0.4f},
        // A padded track number before an artist whose name starts with a number.
        {"/m/01-50 Cent - In Da Club.mp3", "50 Cent", "In Da Club", 1, {}, {}, {}, 0.85f},
        {"/m/01-311 - Amber.mp3", "311", "Amber", 1, {}, {}, {}, 0.85f},
        // Taggers and players name files "01 Title" (a padded number and a blank); a name
        // that merely begins with a number keeps it.
        {"/m/01 Title.m4a", {}, "Title", 1, {}, {}, {}, 0.4f},
        {"/m/07 Artist - Title.mp3", "Artist", "Title", 7, {}, {}, {}, 0.85f},
        {"/m/001 Chapter One.mp3", {}, "Chapter One", 1, {}, {}, {}, 0.4f},
        {"/m/01 50 Cent - In Da Club.mp3", "50 Cent", "In Da Club", 1, {}, {}, {}, 0.85f},
        {"/m/03 \u30a2\u30fc\u30c6\u30a3\u30b9\u30c8\u3000-\u3000\u66f2.flac", "\u30a2\u30fc\u30c6\u30a3\u30b9\u30c8", "\u66f2", 3, {}, {}, {}, 0.85f},
        {"/m/99 Problems.mp3", {}, "99 Problems", {}, {}, {}, {}, 0.4f},
        {"/m/2 Unlimited - No Limit.mp3", "2 Unlimited", "No Limit", {}, {}, {}, {}, 0.85f},
        {"/m/01.mp3", {}, "01", {}, {}, {}, {}, 0.4f},
        // The track number after the artist, or after the album behind it (as Bandcamp
        // names its downloads); only a padded one, for titles begin with numbers too.
        {"/m/Artist - 01 - Title.mp3", "Artist", "Title", 1, {}, {}, {}, 0.85f},
        {"/m/Band - Album - 01 Title.flac", "Band", "Title", 1, {}, {}, {}, 0.85f},
        {"/m/Band - Album - 03 - Title.flac", "Band", "Title", 3, {}, {}, {}, 0.85f},
        {"/m/Artist_-_02_-_Some_Title.mp3", "Artist", "Some Title", 2, {}, {}, {}, 0.85f},
        {"/m/07 - Artist - Album - 01 Title.mp3", "Artist", "Album - 01 Title", 7, {}, {}, {}, 0.85f},
        {"/m/Tom Robinson Band - 2-4-6-8 Motorway.mp3", "Tom Robinson Band", "2-4-6-8 Motorway", {}, {}, {}, {},
         0.85f},
        {"/m/Artist - 99 Problems.mp3", "Artist", "99 Problems", {}, {}, {}, {}, 0.85f},
        {"/m/Artist - Song - 01 -.mp3", "Artist", "Song - 01 -", {}, {}, {}, {}, 0.85f},
        // A year in parentheses ends many names; a copy's number is a small one.
        {"/m/Queen - Live at Wembley (1986).flac", "Queen", "Live at Wembley (1986)", {}, {}, {}, {}, 0.85f},
        {"/m/Song (1999) (2).mp3", {}, "Song (1999)", {}, {}, {}, "Song (1999).mp3", 0.4f},
        {"/m/Song (123).mp3", {}, "Song", {}, {}, {}, "Song.mp3", 0.4f},
        // A name written on a Mac spells accents decomposed; tags and the statistics hold
        // them composed, so the same artist must not read as another one. The copy's name
        // stays as the disk spells it.
        {"/m/Moto\u0308rhead - Ace\u0301 (2).mp3", "Mot\u00f6rhead", "Ac\u00e9", {}, {}, {},
         "Moto\u0308rhead - Ace\u0301.mp3", 0.85f},
        {"/m/01 Cafe\u0301.flac", {}, "Caf\u00e9", 1, {}, {}, {}, 0.4f},
        // A name saved with its extension hidden, or a converter's output, carries the old
        // extension before the new one; a dot in a title is no extension.
        {"/m/Artist - Title.mp3.mp3", "Artist", "Title", {}, {}, {}, {}, 0.85f},
        {"/m/01 Title.FLAC.mp3", {}, "Title", 1, {}, {}, {}, 0.4f},
        {"/m/Song feat. Guest.m4a.mp3", {}, "Song feat. Guest", {}, {"Guest"}, {}, {}, 0.4f},
        {"/m/Dr. Dre - Still D.R.E.mp3", "Dr. Dre", "Still D.R.E", {}, {}, {}, {}, 0.85f},
        {"/m/.mp3.mp3", {}, ".mp3", {}, {}, {}, {}, 0.4f},
        // The discs of an album ripped into one folder: the disc is no artist.
        {"/m/CD1 - 01 - Title.mp3", {}, "Title", 1, {}, {}, {}, 0.4f},
        {"/m/Disc 2 - 05 Artist - Title.flac", "Artist", "Title", 5, {}, {}, {}, 0.85f},
        {"/m/cd 2_-_03_-_Artist_-_Title.mp3", "Artist", "Title", 3, {}, {}, {}, 0.85f},
        {"/m/DISK10.07 Title.ogg", {}, "Title", 7, {}, {}, {}, 0.4f},
        {"/m/CD1 -.mp3", {}, "CD1 -", {}, {}, {}, {}, 0.4f},
        {"/m/CDs - Title.mp3", "CDs", "Title", {}, {}, {}, {}, 0.85f},
        // A record side's position, as vinyl rips are named, is no artist and no part of the
        // title; the band A1 keeps its name.
        {"/m/A1. Title.flac", {}, "Title", {}, {}, {}, {}, 0.4f},
        {"/m/B2 - Artist - Title.flac", "Artist", "Title", {}, {}, {}, {}, 0.85f},
        {"/m/C3_-_Artist_-_Title.mp3", "Artist", "Title", {}, {}, {}, {}, 0.85f},
        {"/m/D2 \u2013 Artist \u2013 Title.flac", "Artist", "Title", {}, {}, {}, {}, 0.85f},
        {"/m/B12. Title.flac", {}, "Title", {}, {}, {}, {}, 0.4f},
        {"/m/D12 - My Band - Radio Edit.mp3", "D12", "My Band - Radio Edit", {}, {}, {}, {}, 0.85f},
        {"/m/A1 - Caught in the Middle.mp3", "A1", "Caught in the Middle", {}, {}, {}, {}, 0.85f},
        {"/m/B52 Love Shack.mp3", {}, "B52 Love Shack", {}, {}, {}, {}, 0.4f},
        {"/m/A1..mp3", {}, "A1.", {}, {}, {}, {}, 0.4f},
        // The word a ripper writes before the number names no artist either.
        {"/m/Track 01 - Title.mp3", {}, "Title", 1, {}, {}, {}, 0.4f},
        {"/m/track5_-_Artist_-_Title.mp3", "Artist", "Title", 5, {}, {}, {}, 0.85f},
        {"/m/Track 01.mp3", {}, "Track 01", {}, {}, {}, {}, 0.4f},
        {"/m/Track 01 -.mp3", {}, "Track 01 -", {}, {}, {}, {}, 0.4f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto a = analyze_filename(c.path);
        EXPECT_EQ(a.artist, c.artist);
        EXPECT_EQ(a.title, c.title);
        EXPECT_EQ(a.track_number, c.track);
        EXPECT_EQ(a.featured, c.featured);
        EXPECT_EQ(a.junk, c.junk);
        EXPECT_EQ(a.is_copy, c.copy);
        EXPECT_EQ(a.confidence, c.confidence);
    }
}

TEST(FilenameAnalysis, JunkRepeatsAndPatternOrder) {
    EXPECT_EQ(find_title_junk("[a] x [b] https://q.de/z [a]"), (V{"https://q.de/z", "[a]", "[b]", "[a]"}));
    EXPECT_EQ(strip_copy_suffix("Song  (12)  "), "Song");
    EXPECT_EQ(strip_copy_suffix("Song (12) x"), "Song (12) x");
    EXPECT_EQ(strip_copy_suffix("Album (2011)"), "Album (2011)");
}

TEST(FilenameAnalysis, CleaningNamesAndTagTexts) {
    EXPECT_EQ(clean_file_name("Song [HD] (2)"), "Song");
    EXPECT_EQ(clean_file_name("Album (1999) [HD]"), "Album (1999)");
    EXPECT_EQ(clean_metadata_text("Song  [Remaster]  Live"), "Song Live");
    // The host name goes first; the parenthesised remark then no longer stands as matched.
    EXPECT_EQ(clean_metadata_text("Song (via www.example.com now)"), "Song (via now)");
    EXPECT_EQ(clean_metadata_text(" \t "), "");
}

TEST(FilenameCommands, JsonKeysAndCleaningAnswers) {
    TestApp app;
    auto one = invoke(app, "analyze_filename", json{{"path", "/m/Song.mp3"}});
    ASSERT_TRUE(one.ok) << one.text;
    EXPECT_EQ(one.text,
              R"({"artist":null,"title":"Song","track_number":null,"featured":[],"junk":[],"is_copy":null,"confidence":0.4})");
    auto two = invoke(app, "analyze_filename", json{{"path", "A - B.mp3"}});
    EXPECT_NE(two.text.find("\"confidence\":0.85}"), std::string::npos) << two.text;

    auto many = invoke(app, "analyze_filenames", json{{"paths", {"b.mp3", "a.mp3"}}});
    ASSERT_TRUE(many.ok);
    EXPECT_EQ(many.value()[0]["title"], "b");
    EXPECT_EQ(many.value()[1]["title"], "a");
    EXPECT_EQ(invoke(app, "analyze_filenames", json{{"paths", json::array()}}).text, "[]");

    auto cleaned = invoke(app, "clean_filenames",
                          json{{"paths", {"/m/Clean.mp3", "/m/[only junk].mp3", "/m/Song (2).flac", "/m/Song [x].mp3"}}});
    ASSERT_TRUE(cleaned.ok) << cleaned.text;
    EXPECT_EQ(cleaned.text, R"([null,null,"Song","Song"])");
    // The stem is the name the rename gives, shown as such before it: a character it replaces
    // is replaced here too; a name that needs nothing but that replacement is left alone.
    EXPECT_EQ(invoke(app, "clean_filenames", json{{"paths", {"/m/Album (1999).mp3"}}}).text, "[null]");
    EXPECT_EQ(invoke(app, "clean_filenames",
                     json{{"paths", {"/m/Who Are You? (2).mp3", "/m/Part 1: Intro [www.site.com].flac", "/m/Why?.mp3"}}})
                  .text,
              R"(["Who Are You_","Part 1_ Intro",null])");
    EXPECT_EQ(invoke(app, "clean_metadata_string", json{{"s", "Title [Official]"}}).value(), "Title");
    EXPECT_FALSE(invoke(app, "clean_metadata_string", json::object()).ok);
}

}  // namespace
}  // namespace mavelin::integrations
