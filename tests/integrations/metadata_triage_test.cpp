// The database browser's file-name views and triage counts on a small table whose
// answers are known row by row.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "integrations/metadata_triage.hpp"
#include "stats/stats_fixture.hpp"
#include "support/test_app.hpp"

namespace mavelin::integrations {
namespace {

using mavelin::test::invoke;
using mavelin::test::TempDir;
using namespace mavelin::stats;
using namespace mavelin::stats::test;

// Runs the commands get_db_browser_rows and get_metadata_triage_counts in a test app and compares
// their answers with a table whose rows are written by plain SQL. The fixture opens one store in a
// temporary directory and hands it to the app, so what a test inserts or drops through db is what
// the commands then meet. Most tests start from the six rows of fill, add odd ones, and check the
// list of paths, the shown fields or the exact text of the counts. dir is declared first because
// db is opened in it, and so it is also destroyed last.
struct Triage {
    TempDir dir;
    mavelin::test::TestApp app;
    std::shared_ptr<StatsDatabase> db = open_store(dir);
    Triage() { app.state().manage(db); }
    // Newest play first in view "all": the row order below is the order of the answer.
    void row(const std::string& path, const char* title, const char* artist, const char* last_played) {
        // A null pointer becomes SQL NULL while "" stays an empty text; the gaps view tells the
        // two apart, so the rows must too.
        auto lit = [](const char* v) { return v ? sqlite::quote_literal(v) : std::string("NULL"); };
        exec(*db, "INSERT INTO track_stats (path, title, artist, last_played) VALUES (" + sqlite::quote_literal(path) +
                      ", " + lit(title) + ", " + lit(artist) + ", " + lit(last_played) + ")");
    }
    // The default limit is the largest 32-bit unsigned value, so in these tables it cuts nothing
    // off.
    std::vector<std::string> view(const std::string& mode, std::uint32_t limit = 4294967295u) {
        auto a = invoke(app, "get_db_browser_rows", json{{"limit", limit}, {"viewMode", mode}});
        EXPECT_TRUE(a.ok) << a.text;
        std::vector<std::string> out;
        for (const auto& r : a.value()) out.push_back(r["path"]);
        return out;
    }
};

// Dates fall from row to row and the last row has none, which puts it at the end of view "all".
// "Band - Hit (2)" has the artist-dash-title form too, but both its tags are filled, so it is a
// copy and not parseable.
void fill(Triage& t) {
    t.row("/m/Artist One - Song.mp3", "Song", "", "2024-01-09T00:00:00+00:00");   // empty artist, parseable
    t.row("/m/Band - Hit (2).mp3", "Hit", "Band", "2024-01-08T00:00:00+00:00");    // copy
    t.row("/m/(3).mp3", " ", "X", "2024-01-07T00:00:00+00:00");                    // blank title, no copy
    t.row("/m/Tune [www.example.com].mp3", nullptr, "Y", "2024-01-06T00:00:00+00:00");  // NULL title, junk
    t.row("/m/Other - Thing.flac", "Thing", nullptr, "2024-01-05T00:00:00+00:00");  // NULL artist, parseable
    t.row("/m/song (a).mp3", "S", "Z", nullptr);                                     // parentheses without digits
}

TEST(MetadataTriage, CountsOnAKnownTable) {
    Triage t;
    // With no rows the counts must be zeros; a bare SQL SUM over an empty table would give NULL.
    EXPECT_EQ(invoke(t.app, "get_metadata_triage_counts").text,
              R"({"no_artist":0,"no_title":0,"junk":0,"copies":0,"parseable":0})");
    EXPECT_EQ(invoke(t.app, "get_db_browser_rows", json{{"limit", 10}, {"viewMode", "junk"}}).text, "[]");
    fill(t);
    // One row can count under several heads: the six rows give 2+2+1+1+2 = 8. The first is both
    // no_artist and parseable, the Tune row both no_title and junk. Unlike the gaps view, these
    // counts take empty and blank text as missing.
    EXPECT_EQ(invoke(t.app, "get_metadata_triage_counts").text,
              R"({"no_artist":2,"no_title":2,"junk":1,"copies":1,"parseable":2})");
}

TEST(MetadataTriage, FileNameViewsWalkViewAllAndStopAtTheLimit) {
    Triage t;
    fill(t);
    using V = std::vector<std::string>;
    EXPECT_EQ(t.view("parseable"), (V{"/m/Artist One - Song.mp3", "/m/Other - Thing.flac"}));
    EXPECT_EQ(t.view("parseable", 1), V{"/m/Artist One - Song.mp3"});
    EXPECT_EQ(t.view("copies"), V{"/m/Band - Hit (2).mp3"});
    EXPECT_EQ(t.view("junk"), V{"/m/Tune [www.example.com].mp3"});
    EXPECT_EQ(t.view("junk", 0), V{});
    // Only NULLs are gaps: the empty artist and the blank title are not.
    EXPECT_EQ(t.view("gaps"), (V{"/m/Tune [www.example.com].mp3", "/m/Other - Thing.flac"}));
    const V all{"/m/Artist One - Song.mp3", "/m/Band - Hit (2).mp3", "/m/(3).mp3", "/m/Tune [www.example.com].mp3",
                "/m/Other - Thing.flac", "/m/song (a).mp3"};
    EXPECT_EQ(t.view("all"), all);
    EXPECT_EQ(t.view("Junk"), all);  // letter case matters: not a file-name view
    EXPECT_EQ(t.view("all", 2), (V{all[0], all[1]}));
    // The copy is the second row of view "all", yet limit 1 still finds it: the limit counts
    // matches, not rows walked.
    auto first = invoke(t.app, "get_db_browser_rows", json{{"limit", 1}, {"viewMode", "copies"}}).value()[0];
    EXPECT_EQ(dump(first), R"({"path":"/m/Band - Hit (2).mp3","title":"Hit","artist":"Band","rating":0,"play_count":0,)"
                           R"("last_played":"2024-01-08T00:00:00+00:00","audio_hash":null,"rating_updated_at":null})");
}

// Another program's values in the number columns: the browser, where such rows are found
// and fixed, shows every row, and the triage counts still come.
TEST(MetadataTriage, OddStoredNumbersAreShownClampedNotFatal) {
    Triage t;
    fill(t);
    struct Odd {
        // rating and plays are pieces of SQL pasted in unquoted, so a text value brings its own
        // quotes and NULL stays the keyword.
        const char* path;
        const char* rating;
        const char* plays;
        unsigned shown_rating, shown_plays;
    };
    // Expected values are cut to 0..255 for the rating and 0..4294967295 for the plays: 900 shows
    // as 255, 3.5 as 3, -3 as 0, and text or NULL as 0.
    const Odd odd[] = {
        {"/o/hundreds.mp3", "900", "2", 255, 2},      {"/o/half.mp3", "3.5", "1", 3, 1},
        {"/o/negative.mp3", "1", "-3", 1, 0},         {"/o/text.mp3", "'five'", "'many'", 0, 0},
        {"/o/null.mp3", "NULL", "NULL", 0, 0},        {"/o/huge.mp3", "2", "99999999999", 2, 4294967295u},
    };
    for (const auto& o : odd)
        exec(*t.db, fmt::format("INSERT INTO track_stats (path, rating, play_count, last_played) VALUES ({}, {}, {}, "
                                "'2025-01-01T00:00:00+00:00')",
                                sqlite::quote_literal(o.path), o.rating, o.plays));
    auto a = invoke(t.app, "get_db_browser_rows", json{{"limit", 4294967295u}, {"viewMode", "all"}});
    ASSERT_TRUE(a.ok) << a.text;
    // Held in one object because find_if and the end() checks below need iterators of the same
    // container.
    const json rows = a.value();
    ASSERT_EQ(rows.size(), 6u + std::size(odd));
    for (const auto& o : odd) {
        // Looked up by path, since the odd rows all share one last_played and their order among
        // themselves is not what is tested.
        const auto it = std::find_if(rows.begin(), rows.end(), [&](const json& r) { return r["path"] == o.path; });
        ASSERT_NE(it, rows.end()) << o.path;
        EXPECT_EQ((*it)["rating"], o.shown_rating) << o.path;
        EXPECT_EQ((*it)["play_count"], o.shown_plays) << o.path;
    }
    const auto rated = t.view("rated");
    // The stored 900 lies outside the shown range, but the row must still appear in the rated
    // view, and once only.
    EXPECT_EQ(std::count(rated.begin(), rated.end(), "/o/hundreds.mp3"), 1);
    EXPECT_TRUE(invoke(t.app, "get_metadata_triage_counts").ok);
}

// The same for the text columns: a row another program wrote without a path, or with bytes
// where text belongs (a file name that is no UTF-8), leaves the rest of the browser and the
// counts beside it as they are.
TEST(MetadataTriage, OddStoredTextsAreShownNotFatal) {
    Triage t;
    fill(t);
    // Three rows go in: one with a NULL path, one whose path, artist, title and date are blobs,
    // and one with blobs in the hash and rating time.
    exec(*t.db, "INSERT INTO track_stats (path, title, play_count) VALUES (NULL, 'no path', 3);"
                "INSERT INTO track_stats (path, artist, title, last_played) VALUES (x'2f6f2f4172746973742d2d2e6d7033', "
                "x'4172746973742041', x'536f6e67', x'32303235');"
                "INSERT INTO track_stats (path, audio_hash, rating_updated_at) VALUES ('/o/Band - Hit (3).mp3', "
                "x'abcd', x'00')");
    auto a = invoke(t.app, "get_db_browser_rows", json{{"limit", 4294967295u}, {"viewMode", "all"}});
    ASSERT_TRUE(a.ok) << a.text;
    const json rows = a.value();
    // Only two of the three new rows are listed; the one without a path is left out.
    ASSERT_EQ(rows.size(), 6u + 2);
    const auto at = [&](const char* path) {
        const auto it = std::find_if(rows.begin(), rows.end(), [&](const json& r) { return r["path"] == path; });
        EXPECT_NE(it, rows.end()) << path;
        return it == rows.end() ? json() : *it;
    };
    const json bytes = at("/o/Artist--.mp3");
    EXPECT_EQ(bytes["artist"], "Artist A");
    EXPECT_EQ(bytes["title"], "Song");
    EXPECT_EQ(bytes["last_played"], "2025");
    // Those bytes are not valid UTF-8, so only the type is checked, not the text they turn into.
    EXPECT_TRUE(at("/o/Band - Hit (3).mp3")["audio_hash"].is_string());
    EXPECT_EQ(t.view("copies"), (std::vector<std::string>{"/m/Band - Hit (2).mp3", "/o/Band - Hit (3).mp3"}));
    // The "Hit (3)" row has neither artist nor title and raises four counts by one. The row
    // without a path lacks an artist too but is not counted, or no_artist would be 4.
    EXPECT_EQ(invoke(t.app, "get_metadata_triage_counts").text,
              R"({"no_artist":3,"no_title":3,"junk":1,"copies":2,"parseable":3})");
}

TEST(MetadataTriage, ArgumentsAndStoreFailures) {
    Triage t;
    // rfind with position 0 yields 0 only if the message starts with the prefix; the detail after
    // it is left open. A limit of -1 is refused as an argument.
    EXPECT_EQ(invoke(t.app, "get_db_browser_rows", json{{"limit", -1}, {"viewMode", "all"}}).error().rfind(
                  "invalid args `limit` for command `get_db_browser_rows`: ", 0),
              0u);
    // Dropping the table makes both queries fail, and each command must answer with its own error
    // prefix.
    exec(*t.db, "DROP TABLE track_stats");
    EXPECT_EQ(invoke(t.app, "get_db_browser_rows", json{{"limit", 1}, {"viewMode", "junk"}}).error().rfind(
                  "Failed to get db browser rows: ", 0),
              0u);
    EXPECT_EQ(invoke(t.app, "get_metadata_triage_counts").error().rfind("Failed to get rows: ", 0), 0u);
}

}  // namespace
}  // namespace mavelin::integrations
