// The database browser, the duplicate finder and the metadata change log.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/text.hpp"
#include "stats/db_browser.hpp"
#include "stats/duplicate_finder.hpp"
#include "stats/metadata_changes.hpp"
#include "stats/stats_fixture.hpp"

namespace mavelin::stats {
namespace {

using mavelin::test::TempDir;
using namespace mavelin::stats::test;

std::vector<std::string> paths(const std::vector<DbBrowserRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.path);
    return out;
}

TEST(DbBrowser, ViewsSelectFixedFiltersAndOrders) {
    TempDir dir;
    auto db = open_store(dir);
    const std::string cols = ", title, artist, last_played, audio_hash, rating_updated_at";
    add_track(*db, "/old", 1, 2, cols, ", 'T', 'A', '2026-01-01T00:00:00+00:00', 'h_1', NULL");
    add_track(*db, "/new", 3, 4, cols, ", NULL, 'A', '2026-03-01T00:00:00+00:00', NULL, '2026-03-02T00:00:00+00:00'");
    add_track(*db, "/never", 9, 5, cols, ", '', '', NULL, 'h_2', NULL");
    add_track(*db, "/never2", 2, 0, cols, ", 'T', NULL, NULL, NULL, NULL");
    EXPECT_EQ(paths(db_browser_rows(*db, 4294967295u, "all")),
              (std::vector<std::string>{"/new", "/old", "/never", "/never2"}));
    EXPECT_EQ(paths(db_browser_rows(*db, 10, "gaps")), (std::vector<std::string>{"/new", "/never2"}));
    EXPECT_EQ(paths(db_browser_rows(*db, 10, "hashed")), (std::vector<std::string>{"/old", "/never"}));
    // Rated: the one with a rating time first, then by last play, unplayed last.
    EXPECT_EQ(paths(db_browser_rows(*db, 10, "rated")), (std::vector<std::string>{"/new", "/old", "/never"}));
    for (const char* other : {"Gaps", "", "rated; DROP TABLE track_stats"})
        EXPECT_EQ(db_browser_sql(other), db_browser_sql("all")) << other;
    EXPECT_TRUE(db_browser_rows(*db, 0, "rated").empty());
    EXPECT_EQ(dump(json(db_browser_rows(*db, 1, "all")[0])),
              R"({"path":"/new","title":null,"artist":"A","rating":4,"play_count":3,)"
              R"("last_played":"2026-03-01T00:00:00+00:00","audio_hash":null,)"
              R"("rating_updated_at":"2026-03-02T00:00:00+00:00"})");
}

TEST(DuplicateFinder, GroupsByArtistAndTitleBestFirst) {
    TempDir dir;
    auto db = open_store(dir);
    const std::string cols = ", title, artist, duration";
    add_track(*db, "/1", 5, 0, cols, ", 'Song', 'Band', NULL");
    add_track(*db, "/2", 9, 0, cols, ", 'SONG', 'band', 200.0");
    add_track(*db, "/3", 1, 4, cols, ", 'song', 'BAND', 201.0");
    add_track(*db, "/4", 1, 0, cols, ", 'Other', 'Band', 1.0");
    add_track(*db, "/5", 1, 0, cols, ", '', 'Band', 1.0");
    add_track(*db, "/6", 1, 0, cols, ", '', 'Band', 1.0");
    add_track(*db, "/7", 1, 0, cols, ", 'Zed', 'Z', 1.0");
    add_track(*db, "/8", 1, 900, cols, ", 'zed', 'z', 1.0");  // unreadable rating
    auto groups = find_duplicate_tracks(*db, 200);
    ASSERT_EQ(groups.size(), 2u);
    ASSERT_EQ(groups[0].size(), 3u);
    EXPECT_EQ(groups[0][0].path, "/3");  // rated first
    EXPECT_EQ(groups[0][1].path, "/2");  // then most played
    EXPECT_EQ(groups[0][2].duration, 0.0);
    ASSERT_EQ(groups[1].size(), 1u);  // the twin with the unreadable rating is skipped
    EXPECT_EQ(groups[1][0].path, "/7");
    EXPECT_EQ(find_duplicate_tracks(*db, 1).size(), 1u);
}

TEST(DuplicateFinder, GroupLimitKeepsTheFirstGroupsWhole) {
    TempDir dir;
    auto db = open_store(dir);
    db->locked([](Connection& c) {
        auto st = c.prepare("INSERT INTO track_stats (path, title, artist) VALUES (?1, ?2, 'A')");
        for (int i = 0; i < 250; ++i)
            for (int copy = 0; copy < 2; ++copy) {
                st.reset();
                st.bind(1, fmt::format("/{}/{}", i, copy)).bind(2, fmt::format("t{:03}", i));
                st.run();
            }
    });
    auto groups = find_duplicate_tracks(*db, 200);
    ASSERT_EQ(groups.size(), 200u);
    EXPECT_EQ(groups.front()[0].title, "t000");
    EXPECT_EQ(groups.back()[0].title, "t199");
    for (const auto& g : groups) EXPECT_EQ(g.size(), 2u);
}

// The query lowers ASCII letters only, the grouping all of Unicode: rows whose artists
// differ in a non-ASCII letter's case are found only with a twin of their own, and then
// share a group only when no other key lies between them in the query's order.
TEST(DuplicateFinder, NonAsciiCaseVariantsGroupOnlyWhenAdjacent) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> artist_title;
        std::vector<std::size_t> group_sizes;
    };
    const std::vector<Case> cases = {
        {"no twins", {{"\u00c4rzte", "Song"}, {"\u00e4rzte", "Song"}}, {}},
        {"twins, adjacent",
         {{"\u00c4rzte", "Song"}, {"\u00c4RZTE", "song"}, {"\u00e4rzte", "Song"}, {"\u00e4rzte", "SONG"}},
         {4}},
        {"twins, another key between",
         {{"\u00c4rzte", "Song"}, {"\u00c4rzte", "SONG"}, {"\u00c7a", "x"}, {"\u00c7A", "X"}, {"\u00e4rzte", "song"},
          {"\u00e4rzte", "Song"}},
         {2, 2, 2}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto db = open_store(dir);
        int i = 0;
        for (const auto& [artist, title] : c.artist_title)
            add_track(*db, fmt::format("/{}", i++), 0, 0, ", artist, title",
                      fmt::format(", {}, {}", sqlite::quote_literal(artist), sqlite::quote_literal(title)));
        std::vector<std::size_t> sizes;
        for (const auto& g : find_duplicate_tracks(*db, 200)) sizes.push_back(g.size());
        EXPECT_EQ(sizes, c.group_sizes) << c.name;
    }
}

// Rows an earlier build wrote keep the blanks their tags had around a name, beside copies
// of the song named without them since; a name of blanks alone is still no name.
TEST(DuplicateFinder, NamesWithBlanksAroundThemAreCopiesOfTheNamesWithout) {
    TempDir dir;
    auto db = open_store(dir);
    const std::string cols = ", artist, title";
    add_track(*db, "/old/song.mp3", 7, 0, cols, ", 'Nova ', 'Song'");
    add_track(*db, "/old/song2.mp3", 1, 4, cols, ", ' Nova', 'Song  '");
    add_track(*db, "/new/song.flac", 2, 0, cols, ", 'nova', 'song'");
    add_track(*db, "/blank/1.mp3", 1, 0, cols, ", 'Nova', '  '");
    add_track(*db, "/blank/2.mp3", 1, 0, cols, ", 'Nova', ' '");
    add_track(*db, "/other.mp3", 1, 0, cols, ", 'Nova', 'Songs'");
    const auto groups = find_duplicate_tracks(*db, 200);
    ASSERT_EQ(groups.size(), 1u);
    std::vector<std::string> got;
    for (const auto& t : groups[0]) got.push_back(t.path);
    // Rated first, then by plays; the names as stored.
    EXPECT_EQ(got, (std::vector<std::string>{"/old/song2.mp3", "/old/song.mp3", "/new/song.flac"}));
    EXPECT_EQ(groups[0][0].title, "Song  ");
    EXPECT_EQ(duplicate_key("Nova ", "Song"), duplicate_key("nova", " song"));
}

// A row an earlier build wrote keeps an accent as a Mac spelt it, decomposed, in its names and
// its file name, while the song's copy is named composed. Both files exist here, so no merge
// takes them together: the finder must list them, even with other songs between the two
// spellings in byte order.
TEST(DuplicateFinder, NamesSpeltDecomposedAreCopiesOfTheComposedOnes) {
    TempDir dir;
    auto db = open_store(dir);
    const std::string composed = "Caf\u00e9", decomposed = "Cafe\u0301";
    const std::string cols = ", artist, title";
    auto add = [&](const std::string& path, std::uint32_t plays, const std::string& artist, const std::string& title) {
        add_track(*db, path, plays, 0, cols,
                  fmt::format(", {}, {}", sqlite::quote_literal(artist), sqlite::quote_literal(title)));
    };
    add("/m/" + decomposed + ".flac", 5, decomposed + " Tacuba", "Ojal\u00e1");
    add("/m/" + composed + ".flac", 2, composed + " Tacuba", "Ojala\u0301");
    add("/m/between.flac", 1, "Cafeteria", "Ojala");
    add("/m/after.flac", 1, "Caff", "Ojala");
    const auto groups = find_duplicate_tracks(*db, 200);
    ASSERT_EQ(groups.size(), 1u);
    std::vector<std::string> got;
    for (const auto& t : groups[0]) got.push_back(t.path);
    EXPECT_EQ(got, (std::vector<std::string>{"/m/" + decomposed + ".flac", "/m/" + composed + ".flac"}));
    EXPECT_EQ(groups[0][0].artist, decomposed + " Tacuba");  // as stored
}

// Against the plain grouping statement over the same rows: every row it returns, in its
// order, and the groups cut where the Unicode-lowered key changes. Counters are distinct
// so the order is fully defined; some rows carry an unreadable rating, which still makes
// their key repeat.
TEST(DuplicateFinder, AnswersAsTheGroupingStatement) {
    TempDir dir;
    auto db = open_store(dir);
    const char* artists[] = {"Band", "BAND", "band", "\u00c4rzte", "\u00e4rzte", "", "Solo"};
    const char* titles[] = {"One", "ONE", "Two", "two", "", "Three"};
    db->locked([&](Connection& c) {
        auto st = c.prepare("INSERT INTO track_stats (path, artist, title, rating, play_count) VALUES (?1, ?2, ?3, ?4, ?5)");
        for (int i = 0; i < 300; ++i) {
            st.reset();
            st.bind(1, fmt::format("/t{}", i)).bind(2, artists[i % 7]);
            if (i % 23 == 0)
                st.bind(3, nullptr);
            else
                st.bind(3, titles[(i * 5) % 6]);
            st.bind(4, i % 41 == 0 ? 900 : i % 6).bind(5, i);
            st.run();
        }
        // Keys that occur once stay out of every group.
        c.exec("INSERT INTO track_stats (path, artist, title) VALUES ('/lone', 'Lone', 'Only')");
    });
    std::vector<std::string> expected;
    db->locked([&](Connection& c) {
        auto st = c.prepare(
            "SELECT t.path, t.rating FROM track_stats t "
            "JOIN (SELECT lower(artist) AS la, lower(title) AS lt FROM track_stats "
            "WHERE title IS NOT NULL AND title != '' AND artist IS NOT NULL AND artist != '' "
            "GROUP BY lower(artist), lower(title) HAVING COUNT(*) > 1) d "
            "ON lower(t.artist) = d.la AND lower(t.title) = d.lt "
            "WHERE t.title IS NOT NULL AND t.title != '' AND t.artist IS NOT NULL AND t.artist != '' "
            "ORDER BY lower(t.artist), lower(t.title), t.rating DESC, t.play_count DESC");
        while (st.step())
            if (st.i64(1) <= 255) expected.push_back(st.text(0));
    });
    const auto groups = find_duplicate_tracks(*db, 4294967295u);
    std::vector<std::string> got;
    std::string previous;
    for (const auto& g : groups) {
        ASSERT_FALSE(g.empty());
        auto key = [](const DuplicateTrack& t) { return to_lower_unicode(t.artist) + '\x1f' + to_lower_unicode(t.title); };
        EXPECT_NE(key(g.front()), previous);
        for (const auto& t : g) {
            EXPECT_EQ(key(t), key(g.front()));
            got.push_back(t.path);
        }
        previous = key(g.back());
    }
    ASSERT_GT(expected.size(), 50u);
    EXPECT_EQ(got, expected);
}

TEST(MetadataChanges, LogReadMarkAndList) {
    TempDir dir;
    auto db = open_store(dir);
    add_track(*db, "/b.mp3");
    EXPECT_EQ(log_metadata_change(*db, "rename", "/b.mp3", "/a.mp3", "/b.mp3"), 1);
    EXPECT_EQ(log_metadata_change(*db, "tag", "/b.mp3", "{}", R"({"title":"T"})"), 2);
    // Ids continue above the highest ever given, even after the newest rows went.
    exec(*db, "DELETE FROM metadata_changes WHERE id = 2");
    EXPECT_EQ(log_metadata_change(*db, "tag", "/b.mp3", "{}", "{}"), 3);
    EXPECT_FALSE(metadata_change_by_id(*db, 99));
    mark_metadata_change_undone(*db, 1);
    mark_metadata_change_undone(*db, 1);
    mark_metadata_change_undone(*db, 42);
    auto first = metadata_change_by_id(*db, 1);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->undone);
    auto recent = get_recent_metadata_changes(*db, 10);
    ASSERT_EQ(recent.size(), 2u);
    EXPECT_EQ(recent[0].id, 3);
    EXPECT_GE(recent[0].ts, recent[1].ts);
    EXPECT_GT(recent[1].ts, 1700000000);
    auto j = json(recent[1]);
    EXPECT_EQ(j["undone"], true);
    EXPECT_EQ(j["old_value"], "/a.mp3");
    EXPECT_TRUE(get_recent_metadata_changes(*db, 0).empty());
    exec(*db, "UPDATE metadata_changes SET old_value = NULL WHERE id = 3");
    EXPECT_FALSE(get_recent_metadata_changes(*db, 1)[0].old_value);
}

}  // namespace
}  // namespace mavelin::stats
