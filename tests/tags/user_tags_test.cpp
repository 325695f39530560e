// The user's own track tags through the dispatch: normalising, the length rule in
// characters, tombstones, and the three reads.
#include <gtest/gtest.h>

#include "stats/stats_fixture.hpp"
#include "support/test_app.hpp"

namespace mavelin::tags {
namespace {

using mavelin::test::invoke;
using mavelin::test::TempDir;
using mavelin::test::TestApp;
using namespace mavelin::stats::test;

struct Store {
    TempDir dir;
    std::shared_ptr<stats::StatsDatabase> db = open_store(dir);
    TestApp app;
    Store() { app.state().manage(db); }
    mavelin::test::Answer add(const std::string& path, const std::string& tag) {
        return invoke(app, "add_track_tag", json{{"path", path}, {"tag", tag}});
    }
    mavelin::test::Answer remove(const std::string& path, const std::string& tag) {
        return invoke(app, "remove_track_tag", json{{"path", path}, {"tag", tag}});
    }
};

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(UserTags, AddingNormalisesAndCountsCharactersNotBytes) {
    Store s;
    add_track(*s.db, "/m/a.mp3");
    struct Case {
        std::string tag;
        std::string error;  // empty: accepted
    } cases[] = {
        {" Rock\u00a0", ""},
        {"", "tag length must be 1..=64 chars"},
        {" \u3000 ", "tag length must be 1..=64 chars"},
        {repeat("\u00c4", 64), ""},  // 128 bytes, 64 characters
        {repeat("x", 65), "tag length must be 1..=64 chars"},
    };
    for (const auto& c : cases) {
        auto a = s.add("/m/a.mp3", c.tag);
        EXPECT_EQ(a.ok ? "" : a.error(), c.error) << c.tag;
    }
    EXPECT_EQ(invoke(s.app, "list_track_tags", json{{"path", "/m/a.mp3"}}).value(),
              json::array({"rock", repeat("\u00e4", 64)}));
    ASSERT_TRUE(s.add("/m/a.mp3", "rock").ok);  // already there: nothing changes
    EXPECT_EQ(count(*s.db, "SELECT COUNT(*) FROM track_tags"), 2);
}

TEST(UserTags, RemovalLeavesATombstoneAndASecondOneDeletesIt) {
    Store s;
    add_track(*s.db, "/m/a.mp3");
    ASSERT_TRUE(s.add("/m/a.mp3", "rock").ok);
    const auto id = count(*s.db, "SELECT id FROM track_tags");
    ASSERT_TRUE(s.remove("/m/a.mp3", "ROCK").ok);
    EXPECT_EQ(count(*s.db, "SELECT COUNT(*) FROM track_tags WHERE deleted_at IS NOT NULL"), 1);
    EXPECT_EQ(invoke(s.app, "list_track_tags", json{{"path", "/m/a.mp3"}}).text, "[]");
    ASSERT_TRUE(s.add("/m/a.mp3", "rock").ok);  // the same row comes back
    EXPECT_EQ(count(*s.db, "SELECT id FROM track_tags WHERE deleted_at IS NULL"), id);
    ASSERT_TRUE(s.remove("/m/a.mp3", "rock").ok);
    ASSERT_TRUE(s.remove("/m/a.mp3", "rock").ok);
    EXPECT_EQ(count(*s.db, "SELECT COUNT(*) FROM track_tags"), 0);
    EXPECT_TRUE(s.remove("/m/a.mp3", "never").ok);
}

TEST(UserTags, ListsCountOnlyTagsInForce) {
    Store s;
    for (const char* p : {"/a", "/b", "/c"}) add_track(*s.db, p);
    for (const char* p : {"/a", "/b"}) ASSERT_TRUE(s.add(p, "zeta").ok);
    for (const char* p : {"/a", "/b"}) ASSERT_TRUE(s.add(p, "alpha").ok);
    ASSERT_TRUE(s.add("/c", "beta").ok);
    ASSERT_TRUE(s.add("/c", "zeta").ok);
    ASSERT_TRUE(s.remove("/c", "zeta").ok);
    EXPECT_EQ(invoke(s.app, "list_all_tags", json::object()).text,
              R"([{"tag":"alpha","count":2},{"tag":"zeta","count":2},{"tag":"beta","count":1}])");
}

TEST(UserTags, BatchMatchesBackslashesAndAnswersUnderThePathAsRequested) {
    Store s;
    exec(*s.db, "INSERT INTO track_tags (path, tag, created_at) VALUES ('C:/M/a.mp3', 'rock', 'x'), "
                "('C:/M/a.mp3', 'alt', 'x'), ('C:/M/b.mp3', 'pop', 'x')");
    exec(*s.db, "INSERT INTO track_tags (path, tag, created_at, deleted_at) VALUES ('C:/M/a.mp3', 'gone', 'x', 'y')");
    auto got = invoke(s.app, "get_track_tags_batch", json{{"paths", {"C:\\M\\a.mp3", "c:/m/b.mp3", "/none"}}});
    ASSERT_TRUE(got.ok) << got.text;
    EXPECT_EQ(got.text, R"({"C:\\M\\a.mp3":["alt","rock"]})");
    EXPECT_EQ(invoke(s.app, "get_track_tags_batch", json{{"paths", json::array()}}).text, "{}");
}

// Each list in byte order of the tags, whatever order they were written in, the rows of
// both slash forms of a path merged.
TEST(UserTags, BatchListsTheTagsOfBothSlashFormsInByteOrder) {
    Store s;
    exec(*s.db, "INSERT INTO track_tags (path, tag, created_at) VALUES ('C:/M/a.mp3', 'rock', 'x'), "
                "('C:\\M\\a.mp3', 'alt', 'x'), ('C:/M/b.mp3', 'pop', 'x'), ('C:\\M\\a.mp3', 'rock', 'x'), "
                "('C:/M/a.mp3', 'Zed', 'x'), ('C:/M/a.mp3', 'été', 'x')");
    auto got = invoke(s.app, "get_track_tags_batch", json{{"paths", {"C:/M/a.mp3", "C:/M/b.mp3"}}});
    ASSERT_TRUE(got.ok) << got.text;
    EXPECT_EQ(got.text, R"({"C:/M/a.mp3":["Zed","alt","rock","rock","été"],"C:/M/b.mp3":["pop"]})");
}

TEST(UserTags, APoisonedLockAnswersLock) {
    Store s;
    try {
        s.db->locked([](sqlite::Connection&) -> int { throw std::runtime_error("crash"); });
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(invoke(s.app, "list_all_tags", json::object()).error(), "lock");
    EXPECT_EQ(invoke(s.app, "get_track_tags_batch", json{{"paths", {"/a"}}}).error(), "lock");
}

}  // namespace
}  // namespace mavelin::tags
