// A long smart playlist without a limit read in ranges of rowids at once: the text must be the
// single statement's to the byte in every order (the random one as the same tracks), through
// ties, missing values, values of other types, texts beyond ASCII, ranges with no rows and
// an empty table, fail as it fails, and be one snapshot while another connection commits.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <set>
#include <functional>

#include <fmt/format.h>

#include "playlists/smart_playlist_rules.hpp"
#include "playlists/smart_playlists.hpp"
#include "stats/stats_fixture.hpp"
#include "support/test_app.hpp"

namespace mavelin::playlists {
namespace {

using mavelin::test::invoke;
using mavelin::test::TempDir;
using mavelin::test::TestApp;
using namespace mavelin::stats::test;

using mavelin::playlists::test::cond;
using mavelin::playlists::test::group;
using mavelin::playlists::test::playlist;

struct Store {
    TempDir dir;
    std::shared_ptr<stats::StatsDatabase> db = open_store(dir);
    stats::StoreReaders readers;

    // The list's text, or "error: " and the failure; on one statement with `parts` 0.
    std::string list(const SmartPlaylist& sp, std::size_t parts, std::int64_t offset = 0) {
        auto got = db->locked([&](sqlite::Connection& c) {
            return parts ? write_smart_playlist_query(c, sp, offset, &readers, {.parts = parts, .min_rows = 0})
                         : write_smart_playlist_query(c, sp, offset);
        });
        return got ? got.value().text : "error: " + got.error();
    }
};

// The tracks of a list in path order: a random order's answer compared as a set.
json by_path(const std::string& text) {
    json list = json::parse(text);
    std::sort(list.begin(), list.end(), [](const json& a, const json& b) { return a["path"] < b["path"]; });
    return list;
}

const char* const kOrders[] = {"title",          "rating",         "play_count", "last_played",
                               "recently_added", "recently_rated", "random",     ""};

void expect_same_lists(Store& s, const json& rules, std::initializer_list<std::size_t> parts) {
    for (const char* order : kOrders) {
        SCOPED_TRACE(fmt::format("{} {}", order, rules.dump()));
        const SmartPlaylist sp = playlist(rules, order);
        const std::string single = s.list(sp, 0);
        ASSERT_FALSE(single.starts_with("error")) << single;
        for (std::size_t n : parts) {
            SCOPED_TRACE(n);
            const std::string in_parts = s.list(sp, n);
            if (std::string_view(order) == "random" || !*order) {
                ASSERT_EQ(in_parts.size(), single.size());
                EXPECT_EQ(by_path(in_parts), by_path(single));
            } else {
                EXPECT_EQ(in_parts, single);
            }
        }
    }
}

TEST(SmartPlaylistInParts, EveryOrderIsTheSingleStatementsListToTheByte) {
    Store s;
    const std::string titles[] = {"Same", "same", "Ärzte – Ærø", "日本 🎵", "Zebra", "apple", "say \"hi\"\n", "", "Same"};
    // Rowids far apart and at both ends of their range: most of the ranges of eight parts
    // hold no row.
    std::vector<std::int64_t> rowids{std::numeric_limits<std::int64_t>::min(), -5,
                                     std::numeric_limits<std::int64_t>::max()};
    for (std::int64_t i = 1; i <= 300; ++i) rowids.push_back(i);
    for (std::int64_t i = 0; i < 40; ++i) rowids.push_back(4000000000000000000 + i);
    for (std::size_t k = 0; k < rowids.size(); ++k) {
        const auto i = static_cast<int>(k);
        const auto quoted = [](const std::string& t) { return sqlite::quote_literal(t); };
        // first_played holds texts, blobs and nothing, so that the recently added order sorts
        // values of three kinds; times and counters tie often.
        const std::string first = i % 5 == 0   ? "NULL"
                                  : i % 5 == 1 ? fmt::format("X'{:02x}'", i % 7)
                                               : quoted(fmt::format("2025-0{}-01T00:00:00+00:00", 1 + i % 4));
        exec(*s.db, fmt::format("INSERT INTO track_stats (rowid, path, title, artist, rating, play_count, last_played, "
                                "first_played, rating_updated_at, duration) VALUES ({}, {}, {}, {}, {}, {}, {}, {}, {}, {})",
                                rowids[k], quoted(fmt::format("/m/{:03}-{}.mp3", (i * 37) % 343, titles[i % 9])),
                                i % 6 == 5 ? "NULL" : quoted(titles[i % 9]), quoted(fmt::format("Band {}", i % 3)),
                                i % 6, i % 4, i % 3 ? quoted(fmt::format("2026-01-0{}T10:00:00+00:00", 1 + i % 2)) : "NULL",
                                first, i % 4 == 3 ? "NULL" : quoted(fmt::format("2026-02-0{}T00:00:00+00:00", 1 + i % 3)),
                                i % 2 ? "180.5" : "200"));
    }
    exec(*s.db, "INSERT INTO track_tags (path, tag, created_at) SELECT path, 'rock', '2026-01-01T00:00:00+00:00' FROM track_stats WHERE rowid % 3 = 0");

    expect_same_lists(s, group("AND", json::array()), {1, 2, 3, 8});
    expect_same_lists(s, group("OR", json::array({cond("rating", ">=", 4), cond("title", "contains", "ä")})), {3, 8});
    expect_same_lists(s, group("AND", json::array({cond("tag", "has", "Rock"), cond("play_count", "<", 3)})), {4});
    // No track matches: every part is empty.
    EXPECT_EQ(s.list(playlist(cond("rating", ">", 9), "title"), 8), "[]");
}

// Keys that rise or fall with the rowid put all tracks of a range before or after all of
// another's: the merge is cut into pieces that hold whole ranges, a part of one, or none.
TEST(SmartPlaylistInParts, KeysThatFollowTheRowidsMergeAsTheSingleStatement) {
    Store s;
    exec(*s.db,
         "WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < 2000) "
         "INSERT INTO track_stats (rowid, path, title, rating, play_count, first_played, last_played) "
         "SELECT i, printf('/m/%05d.mp3', 2001 - i), printf('Song %05d', i), i / 400, 2000 - i, "
         "printf('2025-01-01T00:00:%02d+00:00', i / 40), CASE WHEN i % 2 THEN printf('%05d', i) END FROM seq");
    expect_same_lists(s, group("AND", json::array()), {3, 8});
    expect_same_lists(s, cond("play_count", "<", 700), {8});
}

// Texts are sorted by their first 15 bytes and their length as far as those hold them, and by
// all their bytes beyond: texts that differ on either side of those 15 bytes, at the eighth,
// a byte of a multi-byte sequence or a NUL, prefixes of one another, empty and missing, in
// both directions (title ascending, the times descending, the path last).
TEST(SmartPlaylistInParts, TextsThatBeginAlikeSortAsTheSingleStatement) {
    Store s;
    const std::string p15 = "abcdefghijklmno";
    const std::vector<std::string> texts{
        "",           "a",          p15.substr(0, 7),  p15.substr(0, 8),      p15.substr(0, 7) + "X",
        p15.substr(0, 14),         p15.substr(0, 14) + "\x01", p15,  p15 + "\x01",
        p15 + "a",    p15 + "b",    p15 + "\x7f",     p15 + "é",             p15 + "a" + std::string(20, 'z'),
        p15 + "a" + std::string(20, 'y'),              p15.substr(0, 14) + "p" + "a", "abcdefghijklmn\xc3\xa9"};
    const auto value = [&](std::size_t i) {
        return i % texts.size() == 0 && i % 2 ? std::string("NULL") : sqlite::quote_literal(texts[i % texts.size()]);
    };
    for (std::size_t i = 0; i < 340; ++i)
        exec(*s.db, fmt::format("INSERT INTO track_stats (path, title, last_played, first_played, rating_updated_at, "
                                "rating, play_count) VALUES ({}, {}, {}, {}, {}, {}, {})",
                                sqlite::quote_literal(fmt::format("/music/one-long-shared-folder/{}{}", texts[i % 16], i)),
                                value(i), value(i * 7 + 3), value(i * 3 + 1), value(i * 5 + 2), i % 3, i % 2));
    // Texts with a NUL inside, which a quoted literal would end at.
    exec(*s.db, "UPDATE track_stats SET title = CAST(title || X'00' || 'q' AS TEXT) WHERE rowid % 11 = 0");
    exec(*s.db, "UPDATE track_stats SET last_played = CAST(X'00' || last_played AS TEXT) WHERE rowid % 13 = 0");
    expect_same_lists(s, group("AND", json::array()), {3, 8});
}

// Values that the sort keys do not place (an integer or real where times are kept, the least
// integer as a counter) are answered as the single statement answers them.
TEST(SmartPlaylistInParts, ValuesOfAnotherKindAnswerAsTheSingleStatement) {
    Store s;
    for (int i = 0; i < 120; ++i)
        add_track(*s.db, fmt::format("/m/{:03}.mp3", i), i % 5, i % 3, ", title, first_played",
                  fmt::format(", 'Song {}', '2025-01-0{}'", i % 7, 1 + i % 3));
    exec(*s.db, "UPDATE track_stats SET first_played = 7 WHERE rowid % 9 = 0");
    exec(*s.db, "UPDATE track_stats SET first_played = 2.5 WHERE rowid % 13 = 0");
    exec(*s.db, fmt::format("UPDATE track_stats SET play_count = {} WHERE rowid % 17 = 0",
                            std::numeric_limits<std::int64_t>::min()));
    exec(*s.db, fmt::format("UPDATE track_stats SET play_count = {} WHERE rowid % 19 = 0",
                            std::numeric_limits<std::int64_t>::max()));
    expect_same_lists(s, group("AND", json::array()), {4});
}

TEST(SmartPlaylistInParts, AnEmptyTableALimitAndAnUnreadableRowAnswerAsTheSingleStatement) {
    Store s;
    for (const char* order : {"title", "random"}) EXPECT_EQ(s.list(playlist(group("AND", json::array()), order), 4), "[]");

    for (int i = 0; i < 50; ++i)
        add_track(*s.db, fmt::format("/m/{:02}.mp3", i), i % 5, i % 3, ", title", fmt::format(", 'Song {}'", i % 7));
    const SmartPlaylist limited = playlist(group("AND", json::array()), "title", 7);
    EXPECT_EQ(s.list(limited, 4, 2), s.list(limited, 0, 2));
    // A page without a limit is refused as on one statement.
    EXPECT_EQ(s.list(playlist(group("AND", json::array()), "title"), 4, 1), "error: offset braucht limit_n");

    exec(*s.db, "UPDATE track_stats SET title = X'00' WHERE path = '/m/31.mp3'");
    const std::string failed = s.list(playlist(group("AND", json::array()), "title"), 4);
    EXPECT_EQ(failed, "error: Row: Invalid column type at index 1 (title): expected text");
    EXPECT_EQ(failed, s.list(playlist(group("AND", json::array()), "title"), 0));
}

// The command reads a table of the threshold's size in parts; below it, on one statement.
TEST(SmartPlaylistInParts, TheCommandAnswersALargeTableAsOneStatement) {
    Store s;
    TestApp app;
    app.state().manage(s.db);
    exec(*s.db,
         "WITH RECURSIVE seq(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM seq WHERE i + 1 < 20000) "
         "INSERT INTO track_stats (path, title, rating, play_count) "
         "SELECT printf('/m/%05d.mp3', (i * 7919) % 20000), printf('Song %d', i % 997), i % 6, i % 13 FROM seq");
    for (const char* order : {"title", "rating", "random"}) {
        SCOPED_TRACE(order);
        const json rules = cond("play_count", ">=", 1);
        const json def = {{"name", "x"}, {"rules", rules}, {"order_by", order}};
        const auto answer = invoke(app, "smart_playlist_evaluate", json{{"inline", def}});
        ASSERT_TRUE(answer.ok) << answer.error();
        const std::string single = s.list(playlist(rules, order), 0);
        if (std::string_view(order) == "random")
            EXPECT_EQ(by_path(answer.text), by_path(single));
        else
            EXPECT_EQ(answer.text, single);
    }
}

// Another connection commits a new version of every track after the first reader has begun
// its read and before the others have: the parts must still read one version. Committing
// after every reader's start leaves no snapshot to share, and the single statement answers.
TEST(SmartPlaylistInParts, AWriteCommittedDuringTheCallLeavesOneSnapshot) {
    Store s;
    exec(*s.db,
         "WITH RECURSIVE seq(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM seq WHERE i + 1 < 400) "
         "INSERT INTO track_stats (path, title, album) SELECT printf('/m/%05d.mp3', i), printf('Song %d', i % 50), "
         "'v0' FROM seq");
    auto writer = sqlite::Connection::open(stats::stats_db_file(s.dir.path()).string());
    int version = 0;
    const auto commit = [&] { writer.exec(fmt::format("UPDATE track_stats SET album = 'v{}'", ++version)); };
    const auto versions = [&](std::function<void()> began) {
        const SmartPlaylist sp = playlist(group("AND", json::array()), "title");
        auto got = s.db->locked([&](sqlite::Connection& c) {
            return write_smart_playlist_query(c, sp, 0, &s.readers, {.parts = 4, .min_rows = 0, .reader_began = began});
        });
        EXPECT_TRUE(got.ok());
        std::set<std::string> seen;
        for (const auto& t : json::parse(got.value().text)) seen.insert(t["album"].get<std::string>());
        EXPECT_EQ(json::parse(got.value().text).size(), 400u);
        return seen;
    };
    int began = 0;
    EXPECT_EQ(versions([&] {
                  if (++began == 1) commit();
              }),
              std::set<std::string>{"v1"});
    EXPECT_EQ(began, 8);  // the four readers began twice
    const auto every_time = versions(commit);
    EXPECT_EQ(every_time, std::set<std::string>{fmt::format("v{}", version)});
}

}  // namespace
}  // namespace mavelin::playlists
