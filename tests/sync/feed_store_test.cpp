#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/sqlite/sqlite.hpp"
#include "stats/stats_database.hpp"
#include "support/temp_dir.hpp"
#include "sync/change_feed.hpp"
#include "sync/feed_store.hpp"
#include "sync_fixture.hpp"

namespace mavelin::sync {
namespace {

// A file of the version before the sync store: the statistics schema only, with a track,
// three finished sessions, an open one and two feedback rows.
void write_feedless_store(const std::filesystem::path& dir, const char* track_row) {
    auto db = stats::open_stats_db(dir, {.start_maintenance = false});
    db->locked([&](sqlite::Connection& c) {
        c.exec(
            "DROP TRIGGER trg_sync_session_uuid; DROP TRIGGER trg_sync_session_inserted_closed;"
            "DROP TRIGGER trg_sync_session_closed; DROP TRIGGER trg_sync_feedback;"
            "DROP INDEX idx_sessions_uuid; DROP INDEX idx_sessions_sync_seq; DROP INDEX idx_feedback_uuid;"
            "DROP INDEX idx_feedback_sync_seq; DROP INDEX idx_sessions_unnumbered;");
        std::vector<std::string> watch;
        for (auto st = c.prepare("SELECT name FROM sqlite_master WHERE name LIKE 'trg\\_sync\\_rebase\\_%' ESCAPE '\\'");
             st.step();)
            watch.push_back(st.text(0));
        for (const auto& name : watch) c.exec("DROP TRIGGER " + name);
        for (auto t : {"play_sessions", "track_feedback"})
            for (auto col : {"uuid", "origin_device", "sync_seq", "sync_key"})
                c.exec(std::string("ALTER TABLE ") + t + " DROP COLUMN " + col);
        c.exec(std::string("DROP TABLE sync_meta; INSERT INTO track_stats ") + track_row);
        for (int i = 1; i <= 4; ++i)
            c.exec("INSERT INTO play_sessions (path, started_at, ended_at) VALUES ('/a', 's', " +
                   std::string(i <= 3 ? "'e'" : "NULL") + ")");
        c.exec("INSERT INTO track_feedback (path, thumb, created_at) VALUES ('/a', 'up', 'c'), ('/a', 'down', 'c')");
    });
}

TEST(SyncSchema, FreshStoreAndTriggers) {
    test::Store s("dev");
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM sync_meta"), 1);
    s.add_track("/a", "h");
    EXPECT_EQ(s.text("SELECT value FROM sync_meta WHERE key = 'seq'"), "0");
    s.exec("INSERT INTO play_sessions (path, started_at) VALUES ('/a', 'x')");
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM play_sessions WHERE sync_seq IS NULL AND length(uuid) = 32"), 1);
    s.exec("UPDATE play_sessions SET ended_at = 'y'");
    EXPECT_EQ(s.count("SELECT sync_seq FROM play_sessions"), 1);
    s.exec("UPDATE play_sessions SET ended_at = 'z'");  // closing again renumbers nothing
    EXPECT_EQ(s.count("SELECT sync_seq FROM play_sessions"), 1);
    s.exec("INSERT INTO play_sessions (path, started_at, ended_at) VALUES ('/a', 'x', 'y')");
    EXPECT_EQ(s.count("SELECT MAX(sync_seq) FROM play_sessions"), 2);
    s.exec("INSERT INTO track_feedback (path, thumb, created_at) VALUES ('/a', 'up', 'x')");
    s.exec("INSERT INTO track_feedback (path, thumb, created_at, uuid, sync_seq) VALUES ('/a', 'up', 'x', 'r', 77)");
    EXPECT_EQ(s.count("SELECT sync_seq FROM track_feedback WHERE uuid != 'r'"), 3);
    EXPECT_EQ(s.count("SELECT sync_seq FROM track_feedback WHERE uuid = 'r'"), 77);
    s.with([](sqlite::Connection& c) { EXPECT_EQ(next_seq(c), 4); });
}

// A store from before the waiting rows knew their sender: its rows stay, counted for no
// one, and the columns and the index of the per-sender bound are added at the next opening.
TEST(SyncSchema, WaitingRowsOfAnOlderStoreGainTheirSenderColumns) {
    mavelin::test::TempDir dir;
    {
        auto db = stats::open_stats_db(dir.path(), {.start_maintenance = false});
        db->locked([](sqlite::Connection& c) {
            c.exec("DROP INDEX idx_sync_pending_parked_by; ALTER TABLE sync_pending DROP COLUMN parked_by;"
                   "ALTER TABLE sync_pending DROP COLUMN size;"
                   "INSERT INTO sync_pending (uuid, kind, track_key, payload) VALUES ('old', 'session', 'k', '{}')");
            EXPECT_FALSE(sync_schema_is_complete(c));
        });
    }
    auto db = stats::open_stats_db(dir.path(), {.start_maintenance = false});
    db->locked([](sqlite::Connection& c) {
        EXPECT_TRUE(sync_schema_is_complete(c));
        EXPECT_EQ(c.query_text("SELECT uuid || '/' || COALESCE(parked_by, '-') || '/' || size FROM sync_pending"),
                  "old/-/0");
        EXPECT_EQ(c.query_int("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_sync_pending_parked_by'"), 1);
    });
}

TEST(SyncSchema, BackfillsAnOldFileOnceAndOnlyOnce) {
    mavelin::test::TempDir dir;
    write_feedless_store(dir.path(), "(path) VALUES ('/a')");
    auto reopen = [&] { return stats::create_stats_database(dir.path(), {.start_maintenance = false}); };
    std::string uuids;
    {
        auto db = reopen();
        db->locked([&](sqlite::Connection& c) {
            auto st = c.prepare("SELECT sync_seq FROM play_sessions ORDER BY id");
            std::vector<std::optional<std::int64_t>> seqs;
            while (st.step()) seqs.push_back(st.opt_i64(0));
            EXPECT_EQ(seqs, (std::vector<std::optional<std::int64_t>>{1, 2, 3, std::nullopt}));
            auto fb = c.prepare("SELECT sync_seq FROM track_feedback ORDER BY id");
            std::vector<std::int64_t> f;
            while (fb.step()) f.push_back(fb.i64(0));
            EXPECT_EQ(f, (std::vector<std::int64_t>{5, 6}));
            EXPECT_EQ(meta_get(c, "seq"), "6");
            uuids = c.query_text("SELECT group_concat(uuid) FROM play_sessions").value_or("");
        });
    }
    auto db = reopen();
    db->locked([&](sqlite::Connection& c) {
        EXPECT_EQ(meta_get(c, "seq"), "6");
        EXPECT_EQ(c.query_text("SELECT group_concat(uuid) FROM play_sessions").value_or(""), uuids);
    });
}

// The desktop program's first opening of such a file reserves the old rows' numbers and
// leaves the filling to its background build: a play recorded meanwhile is numbered above
// the reserved range, a feed page hands out nothing that would move a reader's cursor past
// rows still to be numbered, and once filled every row has the number it would have had.
TEST(SyncSchema, ADeferredBackfillKeepsEveryNumberFinal) {
    mavelin::test::TempDir dir;
    write_feedless_store(dir.path(), "(path, audio_hash) VALUES ('/a', 'h')");
    auto db = stats::create_stats_database(
        dir.path(), {.start_maintenance = false, .build_query_structures = false, .defer_to_background = true});
    auto seqs = [](sqlite::Connection& c, const char* table) {
        auto st = c.prepare(std::string("SELECT sync_seq FROM ") + table + " ORDER BY id");
        std::vector<std::optional<std::int64_t>> out;
        while (st.step()) out.push_back(st.opt_i64(0));
        return out;
    };
    using Seqs = std::vector<std::optional<std::int64_t>>;
    db->locked([&](sqlite::Connection& c) {
        EXPECT_EQ(seqs(c, "play_sessions"), (Seqs{std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
        EXPECT_EQ(meta_get(c, "seq"), "6");
        EXPECT_EQ(final_seq_limit(c), 0);
        // A play recorded now, and the open session closing.
        c.exec("INSERT INTO play_sessions (path, started_at, ended_at) VALUES ('/a', 's', 'e')");
        c.exec("UPDATE play_sessions SET ended_at = 'e' WHERE id = 4");
        EXPECT_EQ(seqs(c, "play_sessions"), (Seqs{std::nullopt, std::nullopt, std::nullopt, 8, 7}));
        EXPECT_EQ(c.query_int("SELECT COUNT(*) FROM play_sessions WHERE id = 5 AND length(uuid) = 32"), 1);
        const auto page = build_change_set(c, "dev", 0, 100);
        EXPECT_TRUE(page.sessions.empty());
        EXPECT_TRUE(page.feedback.empty());
        EXPECT_EQ(page.seq_to, 0);
        EXPECT_FALSE(page.more);

        complete_sync_backfill(c);
        EXPECT_EQ(seqs(c, "play_sessions"), (Seqs{1, 2, 3, 8, 7}));
        EXPECT_EQ(seqs(c, "track_feedback"), (Seqs{5, 6}));
        EXPECT_EQ(final_seq_limit(c), std::nullopt);
        EXPECT_EQ(c.query_int("SELECT COUNT(DISTINCT uuid) FROM play_sessions WHERE length(uuid) = 32"), 5);
        EXPECT_EQ(c.query_int("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('idx_sessions_uuid', "
                              "'idx_sessions_sync_seq', 'idx_feedback_uuid', 'idx_feedback_sync_seq')"),
                  4);
        const auto full = build_change_set(c, "dev", 0, 100);
        EXPECT_EQ(full.sessions.size(), 5u);
        EXPECT_EQ(full.feedback.size(), 2u);
        EXPECT_EQ(full.seq_to, 8);
        c.exec("INSERT INTO play_sessions (path, started_at, ended_at) VALUES ('/a', 's', 'e')");
        EXPECT_EQ(c.query_int("SELECT MAX(sync_seq) FROM play_sessions"), 9);
    });
}

// A store that has the feed, where a writer without its triggers (an older version) finished
// a session and recorded one without numbers: each opening numbers them above the feed,
// found through the index of unnumbered sessions. A store from before that index gets it
// from the background build, which numbers such rows at the same time; until then the
// opening leaves them as they are.
TEST(SyncSchema, RowsOfAnOlderWriterAreNumberedAtTheNextOpening) {
    auto older_writer = [](sqlite::Connection& c, bool drop_index) {
        c.exec("INSERT INTO play_sessions (path, started_at) VALUES ('/a', 's')");
        c.exec(
            "DROP TRIGGER trg_sync_session_closed; DROP TRIGGER trg_sync_session_inserted_closed;"
            "UPDATE play_sessions SET ended_at = 'e' WHERE id = 2;"
            "INSERT INTO play_sessions (path, started_at, ended_at, uuid) VALUES ('/a', 's', 'e', 'u3');");
        if (drop_index) c.exec("DROP INDEX idx_sessions_unnumbered");
    };
    auto seqs = [](sqlite::Connection& c) {
        auto st = c.prepare("SELECT sync_seq FROM play_sessions ORDER BY id");
        std::vector<std::optional<std::int64_t>> out;
        while (st.step()) out.push_back(st.opt_i64(0));
        return out;
    };
    using Seqs = std::vector<std::optional<std::int64_t>>;
    for (bool drop_index : {false, true}) {
        SCOPED_TRACE(drop_index ? "store from before the index" : "store with the index");
        mavelin::test::TempDir dir;
        {
            auto db = stats::open_stats_db(dir.path(), {.start_maintenance = false});
            db->locked([&](sqlite::Connection& c) {
                c.exec("INSERT INTO track_stats (path) VALUES ('/a')");
                c.exec("INSERT INTO play_sessions (path, started_at, ended_at) VALUES ('/a', 's', 'e')");  // seq 1
                c.exec("INSERT INTO play_sessions (path, started_at) VALUES ('/a', 's')");  // closed by the older writer
                older_writer(c, drop_index);  // opens id 3, closes id 2, records id 4
                EXPECT_EQ(seqs(c), (Seqs{1, std::nullopt, std::nullopt, std::nullopt}));
            });
        }
        auto db = stats::create_stats_database(
            dir.path(), {.start_maintenance = false, .build_query_structures = false, .defer_to_background = true});
        db->locked([&](sqlite::Connection& c) {
            if (drop_index) {
                EXPECT_EQ(seqs(c), (Seqs{1, std::nullopt, std::nullopt, std::nullopt}));
                EXPECT_EQ(meta_get(c, "seq"), "1");
                complete_sync_backfill(c);
                EXPECT_EQ(c.query_int("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_sessions_unnumbered'"), 1);
            }
            // Numbers above the feed's, the open session none.
            EXPECT_EQ(seqs(c), (Seqs{1, 1 + 2, std::nullopt, 1 + 4}));
            EXPECT_EQ(meta_get(c, "seq"), "5");
            complete_sync_backfill(c);  // nothing left to do
            EXPECT_EQ(meta_get(c, "seq"), "5");
        });
    }
}

TEST(FeedStore, FeedIdAndTrackKeys) {
    test::Store s("dev");
    s.add_track("/Music/A.mp3", "h1");
    s.exec("INSERT INTO track_stats (path) VALUES ('/Music/b.mp3')");
    s.with([](sqlite::Connection& c) {
        const auto id = load_or_create_feed_id(c, "dev");
        EXPECT_EQ(id.size(), 16u);
        EXPECT_EQ(load_or_create_feed_id(c, "dev"), id);
        meta_set(c, "feed_id:other", "not-hex");
        EXPECT_EQ(load_or_create_feed_id(c, "other"), "not-hex");
        EXPECT_EQ(query_track_key(c, "/music/a.mp3"), "h1");
        EXPECT_EQ(query_track_key(c, "/Music/b.mp3"), std::nullopt);
        EXPECT_EQ(query_track_key(c, "http://stream"), std::nullopt);
    });
}

TEST(FeedStore, DateTimes) {
    using O = std::optional<std::string>;
    EXPECT_EQ(later_timestamp(O("2024-05-01T10:00:00+02:00"), O("2024-05-01T09:30:00Z")), "2024-05-01T09:30:00Z");
    EXPECT_EQ(later_timestamp(O("2024-05-01T10:00:00+02:00"), O("2024-05-01T08:00:00Z")), "2024-05-01T10:00:00+02:00");
    EXPECT_EQ(earlier_timestamp(O("b"), O("2024-05-01T08:00:00Z")), "2024-05-01T08:00:00Z");
    EXPECT_EQ(later_timestamp(std::nullopt, O("x")), "x");
    EXPECT_EQ(timestamp_to_ms("2024-05-01T08:00:00"), std::nullopt);
    EXPECT_EQ(timestamp_to_ms("1969-12-31T23:59:59Z"), 0u);
    EXPECT_EQ(timestamp_to_ms("1970-01-01T00:00:01.5009Z"), 1500u);
    EXPECT_EQ(hlc_ms_to_timestamp(Hlc{1714550400123ULL, 0, "n"}), "2024-05-01T08:00:00.123Z");
    EXPECT_EQ(hlc_ms_to_timestamp(Hlc{kHlcMaxMs, 0, "n"}), "9999-12-31T23:59:59.999Z");
    EXPECT_EQ(hlc_ms_to_timestamp(Hlc{kHlcMaxMs + 1, 0, "n"}), "1970-01-01T00:00:00.000Z");
}

}  // namespace
}  // namespace mavelin::sync
