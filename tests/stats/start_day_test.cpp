// The start-time index keyed by the day: the windows, the equal-start lookup and the
// newest-first order read through it hold exactly what the plain comparison of the stored
// values holds, whatever those values are, and an earlier version's indexes are replaced.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stats/query_indexes.hpp"
#include "stats/start_day.hpp"
#include "stats/stats_fixture.hpp"
#include "stats/stats_schema.hpp"

namespace mavelin::stats {
namespace {

using mavelin::test::TempDir;
using namespace mavelin::stats::test;

// Stored starts as the program, other devices, other programs and damage leave them.
constexpr const char* kStored[] = {
    "'2026-03-15T10:00:00.123456+00:00'", "'2026-03-15T10:00:00+00:00'", "'2026-03-15 09:00:00'", "'2026-03-15'",
    "'2026-03-14T23:59:59Z'", "'2026-03-16T00:00:00+02:00'", "'2026-02-28T12:00:00+00:00'",
    "'2026-03-31T23:59:59-05:00'", "'2026-04-01T00:00:00+00:00'", "'2026-03-15x'", "'2026-03-32T10:00:00+00:00'",
    "'2026-03-1'", "'2026-03-1 gestern'", "'2026/03/15 10:00'", "'gestern'", "''", "' 2026-03-15'",
    "CAST('2026-03-15T10:00:00Z' AS BLOB)", "1773568800", "2461114.9"};

// Window bounds as the readers make them, and some no reader makes.
constexpr std::pair<const char*, const char*> kBounds[] = {
    {"2026-03-15", "2026-03-16"},
    {"2026-03-15T10:00:00+00:00", "2026-03-15T10:00:00.5+00:00"},
    {"2026-03-01", "2026-04-01"},
    {"2026-03-14T23:59:59Z", "2026-03-15 09:00:00"},
    {"2026-02-28T12:00:00+00:00", "2026-03-15"},
    {"2026-03-1", "2026-03-2"},
    {"", "z"},
    {"2026-03-15", "2026-03-1 z"},
};

std::vector<std::int64_t> ids(Connection& c, const std::string& sql, const std::vector<std::string>& args, bool sort) {
    auto st = c.prepare(sql);
    for (std::size_t i = 0; i < args.size(); ++i) st.bind(static_cast<int>(i + 1), args[i]);
    std::vector<std::int64_t> out;
    while (st.step()) out.push_back(st.i64(0));
    if (sort) std::sort(out.begin(), out.end());
    return out;
}

bool reads_start_index(Connection& c, const std::string& sql) {
    auto st = c.prepare("EXPLAIN QUERY PLAN " + sql);
    while (st.step())
        if (st.text(3).find("idx_sessions_started") != std::string::npos) return true;
    return false;
}

TEST(StartDay, WindowsEqualStartsAndTheNewestFirstHoldWhatTheStoredValuesCompareTo) {
    TempDir dir;
    auto db = open_store(dir);
    exec(*db, "INSERT INTO track_stats (path) VALUES ('/m/a.mp3')");
    for (int copy = 0; copy < 2; ++copy)
        for (const char* v : kStored)
            exec(*db, std::string("INSERT INTO play_sessions (path, started_at) VALUES ('/m/a.mp3', ") + v + ")");
    db->locked([&](Connection& c) {
        ASSERT_TRUE(start_index_built(c));
        const std::string from =
            "SELECT rowid FROM play_sessions WHERE " MAVELIN_STARTED_FROM("started_at", "?1");
        const std::string between =
            "SELECT rowid FROM play_sessions WHERE " MAVELIN_STARTED_BETWEEN("started_at", "?1", "?2");
        for (const auto& [lo, hi] : kBounds) {
            SCOPED_TRACE(std::string(lo) + " .. " + hi);
            EXPECT_EQ(ids(c, from, {lo}, true),
                      ids(c, "SELECT rowid FROM play_sessions WHERE started_at >= ?1", {lo}, true));
            EXPECT_EQ(ids(c, between, {lo, hi}, true),
                      ids(c, "SELECT rowid FROM play_sessions WHERE started_at >= ?1 AND started_at < ?2", {lo, hi},
                          true));
        }
        EXPECT_TRUE(reads_start_index(c, from));
        EXPECT_TRUE(reads_start_index(c, between));

        // Each stored value, of whatever type, finds its own rows and no other.
        const std::string at = "SELECT rowid FROM play_sessions WHERE " MAVELIN_STARTED_AT("started_at", "?2");
        for (std::int64_t id = 1; id <= static_cast<std::int64_t>(std::size(kStored)); ++id) {
            SCOPED_TRACE(kStored[id - 1]);
            auto st = c.prepare("SELECT rowid FROM play_sessions WHERE " MAVELIN_STARTED_AT(
                "started_at", "(SELECT started_at FROM play_sessions WHERE rowid = ?1)"));
            st.bind(1, id);
            std::vector<std::int64_t> got;
            while (st.step()) got.push_back(st.i64(0));
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, (std::vector<std::int64_t>{id, id + static_cast<std::int64_t>(std::size(kStored))}));
        }
        EXPECT_TRUE(reads_start_index(c, at));

        // The dated starts come newest first as their texts sort; the numbers last.
        const std::string dated = " WHERE " MAVELIN_START_IS_DATED("started_at");
        EXPECT_EQ(ids(c, "SELECT rowid FROM play_sessions" + dated + " ORDER BY " MAVELIN_NEWEST_FIRST("started_at")
                             ", rowid", {}, false),
                  ids(c, "SELECT rowid FROM play_sessions" + dated + " ORDER BY started_at DESC, rowid", {}, false));
        const auto all = ids(c, "SELECT typeof(started_at) = 'real' OR typeof(started_at) = 'integer' FROM "
                                "play_sessions ORDER BY " MAVELIN_NEWEST_FIRST("started_at"), {}, false);
        EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
    });
}

// An earlier version's start-time index (of the whole texts) and the listings' indexes that
// copied the columns give way to their forms of now at the next build; before it, the
// readers know the start-time index is not theirs.
TEST(StartDay, TheBuildReplacesTheIndexesOfAnEarlierVersion) {
    TempDir dir;
    auto db = open_store(dir);
    exec(*db,
         "DROP INDEX idx_sessions_started; CREATE INDEX idx_sessions_started ON play_sessions(started_at DESC); "
         "DROP INDEX IF EXISTS idx_track_stats_first_played; CREATE INDEX idx_track_stats_first_played ON "
         "track_stats(first_played); "
         "DROP INDEX IF EXISTS idx_track_stats_browser_recent; CREATE INDEX idx_track_stats_browser_recent ON "
         "track_stats(last_played DESC, play_count DESC, path, title, artist, rating, audio_hash, rating_updated_at); "
         "DROP INDEX IF EXISTS idx_track_stats_duplicate_key; CREATE INDEX idx_track_stats_duplicate_key ON "
         "track_stats(lower(artist), lower(title), rating DESC, play_count DESC, path, title, artist, duration) WHERE "
         "title IS NOT NULL AND title != '' AND artist IS NOT NULL AND artist != ''");
    auto sql_of = [&](const char* index) {
        return db->locked([&](Connection& c) {
            return c.query_text(std::string("SELECT sql FROM sqlite_master WHERE name = '") + index + "'")
                .value_or("");
        });
    };
    EXPECT_FALSE(db->locked([](Connection& c) { return start_index_built(c); }));
    db->locked([](Connection& c) { build_query_structures(c, {}); });
    EXPECT_TRUE(db->locked([](Connection& c) { return start_index_built(c); }));
    EXPECT_NE(sql_of("idx_sessions_started").find("GLOB"), std::string::npos);
    EXPECT_NE(sql_of("idx_track_stats_first_played").find("GLOB"), std::string::npos);
    EXPECT_EQ(sql_of("idx_track_stats_browser_recent").find("path"), std::string::npos);
    EXPECT_EQ(sql_of("idx_track_stats_duplicate_key").find("duration"), std::string::npos);
}

}  // namespace
}  // namespace mavelin::stats
