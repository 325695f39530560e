#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/sqlite/sqlite.hpp"
#include "stats/stats_database.hpp"
#include "support/temp_dir.hpp"
#include "sync/change_feed.hpp"
#include "sync/feed_rows.hpp"
#include "sync/feed_store.hpp"
#include "sync/local_hooks.hpp"
#include "sync/sync_context.hpp"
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

struct Sent {
    std::int64_t seq;
    std::string uuid;
    bool operator==(const Sent&) const = default;
};
// The sessions of the feed with their numbers, as a reader sees them walking it one row a
// page, checked against the same rows on one page.
std::vector<Sent> walk_sessions(sqlite::Connection& c) {
    std::vector<Sent> out;
    for (std::int64_t since = 0;;) {
        auto p = build_change_set(c, "dev", since, 1);
        if (p.seq_to == since) break;
        if (!p.sessions.empty()) out.push_back({p.seq_to, p.sessions[0].uuid});
        since = p.seq_to;
    }
    std::vector<std::string> one_page;
    for (const auto& r : build_change_set(c, "dev", 0, 100).sessions) one_page.push_back(r.uuid);
    std::vector<std::string> walked;
    for (const auto& r : out) walked.push_back(r.uuid);
    EXPECT_EQ(one_page, walked);
    return out;
}

bool lower_hex_uuid(const std::string& u) {
    return u.size() == 32 && u.find_first_not_of("0123456789abcdef") == std::string::npos;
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

// A store from before the waiting rows knew their sender or their place in the feed: its
// rows stay, counted for no one, numbered after everything else, and the columns and the
// indexes are added at the next opening.
TEST(SyncSchema, WaitingRowsOfAnOlderStoreGainTheirSenderColumns) {
    mavelin::test::TempDir dir;
    {
        auto db = stats::open_stats_db(dir.path(), {.start_maintenance = false});
        db->locked([](sqlite::Connection& c) {
            c.exec("DROP INDEX idx_sync_pending_parked_by; ALTER TABLE sync_pending DROP COLUMN parked_by;"
                   "ALTER TABLE sync_pending DROP COLUMN size; DROP INDEX idx_sync_pending_seq;"
                   "ALTER TABLE sync_pending DROP COLUMN seq; UPDATE sync_meta SET value = '7' WHERE key = 'seq';"
                   "INSERT INTO sync_pending (uuid, kind, track_key, payload) VALUES ('old', 'session', 'k', '{}')");
            auto st = c.prepare("INSERT INTO sync_pending (uuid, kind, track_key, payload) VALUES ('f', 'feedback', 'k', ?1)");
            st.bind(1, serialize_feedback_row(FeedbackRow{"f", "k", "b", "/p", "up", std::nullopt, "2024-01-01T00:00:00Z"}));
            st.run();
            EXPECT_FALSE(sync_schema_is_complete(c));
        });
    }
    auto db = stats::open_stats_db(dir.path(), {.start_maintenance = false});
    db->locked([](sqlite::Connection& c) {
        EXPECT_TRUE(sync_schema_is_complete(c));
        EXPECT_EQ(c.query_text("SELECT uuid || '/' || COALESCE(parked_by, '-') || '/' || size FROM sync_pending "
                               "WHERE uuid = 'old'"),
                  "old/-/0");
        EXPECT_EQ(c.query_int("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_sync_pending_parked_by'"), 1);
        // Only the row the feed can send takes a place in it.
        EXPECT_EQ(c.query_text("SELECT group_concat(uuid || '=' || COALESCE(seq, '-')) FROM sync_pending"), "old=-,f=8");
        EXPECT_EQ(next_seq(c), 9);
    });
}

// The rows written before the feed keep their bytes: each finished session is sent with the
// number first + id and a uuid of its own, the same on every page and at every opening.
TEST(SyncSchema, BackfillsAnOldFileOnceAndOnlyOnce) {
    mavelin::test::TempDir dir;
    write_feedless_store(dir.path(), "(path, audio_hash) VALUES ('/a', 'h')");
    auto reopen = [&] { return stats::create_stats_database(dir.path(), {.start_maintenance = false}); };
    std::vector<Sent> sent;
    {
        auto db = reopen();
        db->locked([&](sqlite::Connection& c) {
            sent = walk_sessions(c);
            ASSERT_EQ(sent.size(), 3u);
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(sent[i].seq, i + 1);
                EXPECT_TRUE(lower_hex_uuid(sent[i].uuid)) << sent[i].uuid;
            }
            EXPECT_NE(sent[0].uuid, sent[1].uuid);
            EXPECT_NE(sent[1].uuid, sent[2].uuid);
            EXPECT_EQ(c.query_int("SELECT COUNT(*) FROM play_sessions WHERE uuid IS NULL AND sync_seq IS NULL"), 4);
            auto fb = c.prepare("SELECT sync_seq FROM track_feedback ORDER BY id");
            std::vector<std::int64_t> f;
            while (fb.step()) f.push_back(fb.i64(0));
            EXPECT_EQ(f, (std::vector<std::int64_t>{5, 6}));
            EXPECT_EQ(meta_get(c, "seq"), "6");
            // The open session is named already, numbered when it ends.
            c.exec("UPDATE play_sessions SET ended_at = 'e' WHERE id = 4");
        });
    }
    auto db = reopen();
    db->locked([&](sqlite::Connection& c) {
        EXPECT_EQ(meta_get(c, "seq"), "7");
        auto again = walk_sessions(c);
        ASSERT_EQ(again.size(), 4u);
        EXPECT_EQ(std::vector<Sent>(again.begin(), again.begin() + 3), sent);
        EXPECT_EQ(again[3].seq, 7);
        EXPECT_EQ(again[3].uuid, backfilled_sessions(c)->uuid_of(4));
    });
}

// A uuid of the range names its session for a peer's page and for the attach step; texts
// that merely look like one do not.
TEST(SyncSchema, BackfilledSessionsAreKnownByTheirUuids) {
    mavelin::test::TempDir dir;
    write_feedless_store(dir.path(), "(path, audio_hash) VALUES ('/a', 'h')");
    auto db = stats::create_stats_database(dir.path(), {.start_maintenance = false});
    db->locked([&](sqlite::Connection& c) {
        c.exec("INSERT INTO play_sessions (path, started_at, ended_at) VALUES ('/a', 's', 'e')");  // id 5
        const auto range = backfilled_sessions(c);
        ASSERT_TRUE(range);
        EXPECT_EQ(range->last, 4);
        const auto stored = c.query_text("SELECT uuid FROM play_sessions WHERE id = 5").value_or("");
        std::string upper = range->uuid_of(1);
        for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        std::string other_base = range->uuid_of(1);
        other_base[0] = other_base[0] == '0' ? '1' : '0';
        struct Case {
            std::string uuid;
            bool known;
        } cases[] = {
            {range->uuid_of(1), true},  {range->uuid_of(4), true},  // finished and open
            {stored, true},             {range->uuid_of(5), false},  // past the range: id 5 has its own
            {range->uuid_of(0), false}, {upper, false},
            {other_base, false},        {range->base, false},
            {"0123456789abcdef0123456789abcdef", false},
        };
        FeedRowWriter rows(c);
        for (const auto& k : cases) {
            // A random base of digits alone has no upper-case form: that case then names the
            // session itself.
            if (&k == &cases[5] && upper == range->uuid_of(1)) continue;
            EXPECT_EQ(rows.has_session(k.uuid), k.known) << k.uuid;
        }

        auto ctx = sync_context_new(c, "dev", [] { return 1'700'000'000'000ULL; });
        ChangeSet cs;
        cs.device_id = "b";
        const auto at = std::optional<std::string>("2023-01-01T00:00:00Z");
        cs.sessions = {SessionRow{range->uuid_of(2), "h", "b", "/p", *at, at, 1},
                       SessionRow{"fedcba9876543210fedcba9876543210", "h", "b", "/p", *at, at, 1}};
        EXPECT_EQ(apply_change_set(c, *ctx, cs).sessions, 1u);
        EXPECT_EQ(c.query_int("SELECT COUNT(*) FROM play_sessions WHERE origin_device = 'b'"), 1);
    });
}

// Stores whose sessions an earlier version back-filled, wholly or before its background
// pass ended, send the values stored in them.
TEST(SyncSchema, StoredNumbersAndUuidsWinOverTheComputedOnes) {
    for (bool finished : {true, false}) {
        SCOPED_TRACE(finished ? "back-fill finished" : "back-fill pending");
        mavelin::test::TempDir dir;
        write_feedless_store(dir.path(), "(path, audio_hash) VALUES ('/a', 'h')");
        const char* earlier = "UPDATE play_sessions SET uuid = printf('%032d', id), "
                              "sync_seq = CASE WHEN ended_at IS NOT NULL THEN 100 + id END";
        {
            auto db = stats::create_stats_database(
                dir.path(), {.start_maintenance = false, .build_query_structures = false, .defer_to_background = !finished});
            db->locked([&](sqlite::Connection& c) {
                c.exec(earlier);
                if (finished) c.exec("DELETE FROM sync_meta WHERE key = 'backfilled_sessions'");
            });
        }
        auto db = stats::create_stats_database(dir.path(), {.start_maintenance = false});
        db->locked([&](sqlite::Connection& c) {
            EXPECT_EQ(walk_sessions(c), (std::vector<Sent>{{101, std::string(31, '0') + "1"},
                                                            {102, std::string(31, '0') + "2"},
                                                            {103, std::string(31, '0') + "3"}}));
        });
    }
}

// Sessions played while their track had no hash are sent once it has one, above any
// reader's cursor and under the uuid they have always had.
TEST(SyncSchema, BackfilledSessionsOfATrackHashedLaterFollowTheCursor) {
    mavelin::test::TempDir dir;
    write_feedless_store(dir.path(), "(path) VALUES ('/a')");
    auto db = stats::create_stats_database(dir.path(), {.start_maintenance = false});
    db->locked([&](sqlite::Connection& c) {
        EXPECT_TRUE(walk_sessions(c).empty());
        const std::int64_t cursor = 6;  // as far as a reader may have come: every number handed out
        EXPECT_EQ(meta_get(c, "seq"), std::to_string(cursor));
        auto ctx = sync_context_new(c, "dev", [] { return 1'700'000'000'000ULL; });
        c.exec("UPDATE track_stats SET audio_hash = 'h'");
        on_hash_assigned(c, *ctx, "h");
        const auto range = backfilled_sessions(c);
        ASSERT_TRUE(range);
        auto after = build_change_set(c, "dev", cursor, 100);
        std::vector<std::string> uuids;
        for (const auto& r : after.sessions) uuids.push_back(r.uuid);
        EXPECT_EQ(uuids, (std::vector<std::string>{range->uuid_of(1), range->uuid_of(2), range->uuid_of(3)}));
        EXPECT_EQ(walk_sessions(c).size(), 3u);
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
        const auto range = backfilled_sessions(c);
        ASSERT_TRUE(range);
        const auto id5 = c.query_text("SELECT uuid FROM play_sessions WHERE id = 5").value_or("");
        EXPECT_EQ(walk_sessions(c), (std::vector<Sent>{{1, range->uuid_of(1)},
                                                        {2, range->uuid_of(2)},
                                                        {3, range->uuid_of(3)},
                                                        {7, id5},
                                                        {8, range->uuid_of(4)}}));
        EXPECT_EQ(seqs(c, "track_feedback"), (Seqs{5, 6}));
        EXPECT_EQ(final_seq_limit(c), std::nullopt);
        EXPECT_EQ(c.query_int("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('idx_sessions_uuid', "
                              "'idx_sessions_sync_seq', 'idx_feedback_uuid', 'idx_feedback_sync_seq')"),
                  4);
        const auto full = build_change_set(c, "dev", 0, 100);
        EXPECT_EQ(full.sessions.size(), 5u);
        EXPECT_EQ(full.feedback.size(), 2u);
        EXPECT_EQ(full.seq_to, 8);
        c.exec("INSERT INTO play_sessions (path, started_at, ended_at) VALUES ('/a', 's', 'e')");
        EXPECT_EQ(c.query_int("SELECT COUNT(*) FROM play_sessions WHERE id = 6 AND length(uuid) = 32 AND sync_seq = 9"), 1);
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

// The numbering of an older writer's rows is cut short after the rows took their numbers
// and before the feed's sequence was moved past them (a full disk, a stop): the next
// opening must not find the rows numbered and the sequence behind them, or the next plays
// would take numbers already given out, and a paired device past them would never read them.
TEST(SyncSchema, ANumberingCutShortLeavesNoRowAboveTheFeedSequence) {
    mavelin::test::TempDir dir;
    {
        auto db = stats::open_stats_db(dir.path(), {.start_maintenance = false});
        db->locked([&](sqlite::Connection& c) {
            c.exec("INSERT INTO track_stats (path) VALUES ('/a')");
            c.exec("INSERT INTO play_sessions (path, started_at, ended_at) VALUES ('/a', 's', 'e')");  // seq 1
            c.exec(
                "DROP TRIGGER trg_sync_session_inserted_closed;"
                "INSERT INTO play_sessions (path, started_at, ended_at, uuid) VALUES ('/a', 's', 'e', 'u2');"
                // The sequence takes no new value until the disk has room again.
                "CREATE TRIGGER full_disk BEFORE UPDATE ON sync_meta WHEN NEW.key = 'seq' "
                "BEGIN SELECT RAISE(FAIL, 'database or disk is full'); END;");
        });
    }
    {
        auto db = stats::create_stats_database(dir.path(), {.start_maintenance = false});
        db->locked([&](sqlite::Connection& c) { c.exec("DROP TRIGGER full_disk"); });
    }
    auto db = stats::create_stats_database(dir.path(), {.start_maintenance = false});
    db->locked([&](sqlite::Connection& c) {
        EXPECT_EQ(c.query_int("SELECT sync_seq FROM play_sessions WHERE id = 2"), 1 + 2);
        EXPECT_EQ(meta_get(c, "seq"), "3");
        c.exec("INSERT INTO play_sessions (path, started_at, ended_at) VALUES ('/a', 's', 'e'), ('/a', 's', 'e')");
        EXPECT_EQ(c.query_int("SELECT MIN(sync_seq) FROM play_sessions WHERE id > 2"), 3 + 1);
        EXPECT_EQ(c.query_int("SELECT COUNT(DISTINCT sync_seq) FROM play_sessions"), 4);
    });
}

// A copy of the store from before the feed (the backup the upgrade kept) put back on a
// device whose plays and thumbs a paired device holds already: the copy names them anew,
// and the paired device's pages bring them back under the names it knows. Taking those
// names here keeps the paired device from counting every earlier play and thumb twice.
TEST(SyncSchema, APutBackCopyFromBeforeTheFeedKeepsTheNamesItsPlaysHaveElsewhere) {
    mavelin::test::TempDir dir, copy;
    write_feedless_store(dir.path(), "(path, audio_hash) VALUES ('/a', 'h')");
    {
        auto c = sqlite::Connection::open((dir.path() / "stats.db").string());
        c.exec("UPDATE play_sessions SET started_at = '2024-01-0' || id || 'T10:00:00Z', "
               "ended_at = CASE WHEN ended_at IS NOT NULL THEN '2024-01-0' || id || 'T10:03:00Z' END;"
               "UPDATE track_feedback SET created_at = '2024-02-0' || id || 'T10:00:00Z'");
    }
    std::filesystem::copy_file(dir.path() / "stats.db", copy.path() / "stats.db");
    const auto wall = [] { return 1'720'000'000'000ULL; };
    test::Store peer("c");
    peer.add_track("/c.flac", "h");
    const std::vector<std::string> from_x = {"x"}, from_c = {"c"};
    *peer.wall = wall();
    auto push = [&](stats::StatsDatabase& db) {
        auto cs = db.locked([&](sqlite::Connection& c) { return build_change_set(c, "x", 0, 1000); });
        peer.with([&](sqlite::Connection& pc) { apply_change_set(pc, *peer.ctx, cs, from_x); });
    };
    push(*stats::create_stats_database(dir.path(), {.start_maintenance = false}));
    const auto plays = "SELECT COUNT(*) FROM play_sessions WHERE origin_device = 'x'";
    const auto thumbs = "SELECT COUNT(*) FROM track_feedback WHERE origin_device = 'x'";
    ASSERT_EQ(peer.count(plays), 3);
    ASSERT_EQ(peer.count(thumbs), 2);

    auto db = stats::create_stats_database(copy.path(), {.start_maintenance = false});
    auto ctx = db->locked([&](sqlite::Connection& c) { return sync_context_new(c, "x", wall); });
    db->locked([&](sqlite::Connection& c) {
        auto cs = peer.with([&](sqlite::Connection& pc) { return build_change_set(pc, "c", 0, 1000); });
        apply_change_set(c, *ctx, cs, from_c);
        // Nothing is taken twice here either.
        EXPECT_EQ(c.query_int("SELECT COUNT(*) FROM play_sessions"), 4);
        EXPECT_EQ(c.query_int("SELECT COUNT(*) FROM track_feedback"), 2);
    });
    push(*db);
    EXPECT_EQ(peer.count(plays), 3);
    EXPECT_EQ(peer.count(thumbs), 2);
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
