// What holds across processes: start-up's log lines, and a page applied by a process that
// is killed part-way.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "lib/sqlite/log_tie.hpp"
#include "settings/settings_database.hpp"
#include "stats/play_recording.hpp"
#include "stats/stats_database.hpp"
#include "support/temp_dir.hpp"
#include "sync/change_feed.hpp"
#include "sync/feed_store.hpp"
#include "sync/sync_context.hpp"
#include "sync/sync_hooks.hpp"

namespace mavelin::sync {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<sqlite::Database> open_store(const fs::path& dir) {
    return stats::open_stats_db(dir, stats::OpenStatsOptions{.start_maintenance = false});
}

// Runs `body` in a forked child with standard output and error into one pipe; the
// child's exit status and everything it wrote.
template <class F>
std::pair<int, std::string> in_child(F&& body) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        int rc = 0;
        try {
            body();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "child: %s\n", e.what());
            rc = 1;
        }
        std::fflush(nullptr);
        ::_exit(rc);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), out};
}

// One set-up of the sync on the store in `dir` with the wall clock `wall`, in a child of its
// own: its exit status and output.
std::pair<int, std::string> set_up_sync_in_child(const fs::path& dir, const HlcClock::WallClock& wall) {
    return in_child([&] {
        auto db = open_store(dir);
        db->locked([&](sqlite::Connection& c) { init_sync(c, settings::SettingsDatabase::open(dir), wall); });
    });
}

// init_sync installs its context for the whole process, so each start runs in a child of
// its own, as the program's start would.
TEST(InitSync, PrintsTheDeviceAndTheRebasedRows) {
    mavelin::test::TempDir dir;
    {
        auto db = open_store(dir.path());
        db->locked([](sqlite::Connection& c) {
            c.exec("INSERT INTO track_stats (path, audio_hash, play_count) VALUES ('/a.mp3', 'ha', 3), "
                   "('/b.mp3', 'hb', 2)");
        });
    }
    auto start = [&] {
        return in_child([&] {
            auto db = open_store(dir.path());
            auto settings = settings::SettingsDatabase::open(dir.path());
            db->locked([&](sqlite::Connection& c) { init_sync(c, settings); });
        });
    };

    auto [rc, first] = start();
    ASSERT_EQ(rc, 0) << first;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(first, m, std::regex("\\[sync\\] device ([0-9a-f]{32})\n"))) << first;
    const std::string id = m[1];
    EXPECT_EQ(first.find("rebased"), std::string::npos) << first;  // adoption wrote the rows already
    EXPECT_EQ(settings::SettingsDatabase::open(dir.path()).get_or_none(settings::kDeviceIdKey), id);

    // One key's count moved while the program was not running, the other key's track is gone:
    // one row written plus one deleted.
    {
        auto db = open_store(dir.path());
        db->locked([](sqlite::Connection& c) {
            c.exec("UPDATE track_stats SET play_count = 7 WHERE audio_hash = 'ha'");
            c.exec("DELETE FROM track_stats WHERE audio_hash = 'hb'");
        });
    }
    auto [rc2, second] = start();
    ASSERT_EQ(rc2, 0) << second;
    EXPECT_NE(second.find("[sync] rebased 2 own counter rows\n"), std::string::npos) << second;
    EXPECT_NE(second.find("[sync] device " + id + "\n"), std::string::npos) << second;
    EXPECT_LT(second.find("rebased"), second.find("[sync] device"));

    auto [rc3, third] = start();
    EXPECT_EQ(rc3, 0);
    EXPECT_EQ(third.find("rebased"), std::string::npos) << third;
}

// A track that gets its hash while no hook listens (the opening hashes the played tracks
// that have none) takes the plays that waited for it and the other device's counters at
// the next set-up, as a hash assigned later would.
TEST(InitSync, TracksHashedUnheardTakeTheirWaitingPlaysAndCounters) {
    mavelin::test::TempDir dir;
    const HlcClock::WallClock wall = [] { return std::uint64_t{1'717'200'000'000}; };
    auto start = [&] { return set_up_sync_in_child(dir.path(), wall); };
    {
        auto db = open_store(dir.path());
        db->locked([](sqlite::Connection& c) {
            c.exec("INSERT INTO track_stats (path, play_count) VALUES ('/mine.mp3', 2)");
        });
    }
    auto [rc, out] = start();
    ASSERT_EQ(rc, 0) << out;
    {
        auto db = open_store(dir.path());
        db->locked([&](sqlite::Connection& c) {
            auto ctx = sync_context_new(c, "a", wall);
            ChangeSet cs;
            cs.device_id = "b";
            cs.counters = {CounterRow{"hx", "b", 3, 0, 1, 400.0, "2024-01-01T00:00:00+00:00",
                                      "2024-01-02T00:00:00+00:00"}};
            cs.sessions = {SessionRow{"u1", "hx", "b", "/their.mp3", "2024-01-02T00:00:00+00:00",
                                      "2024-01-02T00:03:00+00:00", 180}};
            (void)apply_change_set(c, *ctx, cs, {});
            c.exec("UPDATE track_stats SET audio_hash = 'hx' WHERE path = '/mine.mp3'");
        });
    }
    auto [rc2, out2] = start();
    ASSERT_EQ(rc2, 0) << out2;
    auto db = open_store(dir.path());
    db->locked([](sqlite::Connection& c) {
        EXPECT_EQ(c.query_int("SELECT COUNT(*) FROM sync_pending"), 0);
        EXPECT_EQ(c.query_text("SELECT path || '|' || origin_device FROM play_sessions"), "/mine.mp3|b");
        EXPECT_EQ(c.query_text("SELECT play_count || '|' || complete_count FROM track_stats"), "5|1");
    });
}

// A rated and tagged track that gets its hash while no hook listens (the opening hashes the
// rated tracks that have none, an older console's maintenance hashed and merged) brings its
// rating and tags into the feed at the next set-up, as a hash assigned later would; a
// recording whose last rating was taken back has none to bring, and is not taken up again
// at every start.
TEST(InitSync, TracksHashedUnheardBringTheirRatingAndTags) {
    mavelin::test::TempDir dir;
    const HlcClock::WallClock wall = [] { return std::uint64_t{1'717'200'000'000}; };
    auto start = [&] { return set_up_sync_in_child(dir.path(), wall); };
    auto with_store = [&](auto&& f) {
        auto db = open_store(dir.path());
        return db->locked([&](sqlite::Connection& c) { return f(c); });
    };
    with_store([](sqlite::Connection& c) {
        c.exec("INSERT INTO track_stats (path, rating, rating_updated_at) VALUES "
               "('/mine.mp3', 4, '2024-03-01T10:00:00+00:00'), ('/old.mp3', 3, '2024-01-01T10:00:00+00:00'), "
               "('/new.mp3', 0, '2024-02-01T10:00:00+00:00')");
        c.exec("INSERT INTO track_tags (path, tag, created_at) VALUES ('/mine.mp3', 'live', '2024-03-01T10:00:00+00:00')");
        // Taken up again, its play would be renumbered at every start.
        c.exec("INSERT INTO play_sessions (path, started_at, ended_at, played_duration) VALUES "
               "('/old.mp3', '2024-01-01T10:00:00+00:00', '2024-01-01T10:03:00+00:00', 180)");
    });
    auto [rc, out] = start();
    ASSERT_EQ(rc, 0) << out;
    with_store([](sqlite::Connection& c) {
        c.exec("UPDATE track_stats SET audio_hash = 'hx' WHERE path = '/mine.mp3'");
        c.exec("UPDATE track_stats SET audio_hash = 'hy' WHERE path IN ('/old.mp3', '/new.mp3')");
    });
    auto [rc2, out2] = start();
    ASSERT_EQ(rc2, 0) << out2;
    const auto seq = with_store([](sqlite::Connection& c) {
        EXPECT_EQ(c.query_text("SELECT group_concat(track_key || '=' || rating) FROM sync_ratings"), "hx=4");
        EXPECT_EQ(c.query_text("SELECT group_concat(track_key || ':' || tag || ':' || deleted) FROM sync_tags"),
                  "hx:live:0");
        return c.query_text("SELECT value FROM sync_meta WHERE key = 'seq'");
    });
    auto [rc3, out3] = start();
    ASSERT_EQ(rc3, 0) << out3;
    EXPECT_EQ(with_store([](sqlite::Connection& c) { return c.query_text("SELECT value FROM sync_meta WHERE key = 'seq'"); }),
              seq);
}

// A played track whose file the opening hashes before the sync listens (the file was away
// when it was played, on a drive not yet mounted): its plays were numbered while no track key
// named them, so every page built meanwhile passed them over, and their numbers lie behind
// the paired devices' positions. The set-up after that opening numbers them anew, once.
TEST(InitSync, PlaysOfATrackHashedByTheOpeningReachThePairedDevices) {
    mavelin::test::TempDir dir;
    const HlcClock::WallClock wall = [] { return std::uint64_t{1'717'200'000'000}; };
    auto start = [&] { return set_up_sync_in_child(dir.path(), wall); };
    const auto song = (dir.path() / "song.mp3").string();
    auto with_store = [&](auto&& f) {
        auto db = open_store(dir.path());
        return db->locked([&](sqlite::Connection& c) { return f(c); });
    };
    with_store([&](sqlite::Connection& c) {
        c.prepare("INSERT INTO track_stats (path, play_count, total_play_time) VALUES (?1, 1, 180)").bind_all(song).run();
        // A track played later, whose rows carry a paired device's position past the play.
        c.exec("INSERT INTO track_stats (path, audio_hash, play_count) VALUES ('/later.mp3', 'hl', 1)");
        c.prepare("INSERT INTO play_sessions (path, started_at, ended_at, played_duration) VALUES "
                  "(?1, '2024-01-01T10:00:00+00:00', '2024-01-01T10:03:00+00:00', 180)")
            .bind_all(song)
            .run();
    });
    auto [rc, out] = start();
    ASSERT_EQ(rc, 0) << out;
    const auto device = settings::SettingsDatabase::open(dir.path()).get_or_none(settings::kDeviceIdKey).value_or("");
    ASSERT_FALSE(device.empty());
    // A paired device reads the whole feed: the play has no key yet and is not in it.
    const auto cursor = with_store([&](sqlite::Connection& c) {
        const auto page = build_change_set(c, device, 0, 500);
        EXPECT_TRUE(page.sessions.empty());
        EXPECT_EQ(page.counters.size(), 1u);
        return page.seq_to;
    });

    std::ofstream(song, std::ios::binary) << std::string(4096, 'x');
    auto [rc2, out2] = start();
    ASSERT_EQ(rc2, 0) << out2;
    const auto seq = with_store([&](sqlite::Connection& c) {
        EXPECT_EQ(c.query_int("SELECT COUNT(*) FROM track_stats WHERE audio_hash IS NOT NULL"), 2);
        const auto page = build_change_set(c, device, cursor, 500);
        EXPECT_EQ(page.sessions.size(), 1u);
        EXPECT_EQ(page.counters.size(), 1u);
        return c.query_text("SELECT value FROM sync_meta WHERE key = 'seq'");
    });
    // Once: the next start numbers nothing again.
    auto [rc3, out3] = start();
    ASSERT_EQ(rc3, 0) << out3;
    EXPECT_EQ(with_store([](sqlite::Connection& c) { return c.query_text("SELECT value FROM sync_meta WHERE key = 'seq'"); }),
              seq);
}

// A hook whose statement SQLite breaks off together with the writer's transaction (a disk
// that fills or vanishes in the middle): the play's own steps after the hook must not be
// committed one by one, or a start the caller is told failed is counted all the same, and
// an end leaves counters that no page ever carries.
TEST(SyncHooks, AHookThatEndsTheWritersTransactionFailsTheWholeWrite) {
    struct Case {
        const char* name;
        const char* trigger;  // on the feed table whose write ends the transaction
        std::function<void(stats::StatsDatabase&)> run;
        const char* stats;  // play_count|skip_count|total_play_time afterwards
        std::int64_t closed;
    } cases[] = {
        {"play start", "BEFORE UPDATE ON sync_counters",
         [](stats::StatsDatabase& db) { stats::start_play_session(db, stats::PlayStart{.path = "/a.mp3"}); }, "3|0|0.0",
         0},
        {"play end", "BEFORE UPDATE ON sync_counters",
         [](stats::StatsDatabase& db) { stats::finish_play(db, "/a.mp3", 30, 200, true, false); }, "4|0|0.0", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mavelin::test::TempDir dir;
        auto [rc, out] = in_child([&] {
            auto holder = open_store(dir.path());
            stats::StatsDatabase db(holder);
            auto settings = settings::SettingsDatabase::open(dir.path());
            db.locked([&](sqlite::Connection& conn) {
                conn.exec("INSERT INTO track_stats (path, audio_hash, play_count) VALUES ('/a.mp3', 'ha', 3)");
                init_sync(conn, settings);
            });
            if (std::string_view(c.name) == "play end") stats::start_play_session(db, stats::PlayStart{.path = "/a.mp3"});
            db.locked([&](sqlite::Connection& conn) {
                conn.exec(std::string("CREATE TEMP TRIGGER vanishing_disk ") + c.trigger +
                          " BEGIN SELECT RAISE(ROLLBACK, 'disk I/O error'); END");
            });
            bool failed = false;
            try {
                c.run(db);
            } catch (const std::exception& e) {
                failed = true;
                std::printf("write failed: %s\n", e.what());
            }
            if (!failed) throw std::runtime_error("the write reported success");
        });
        ASSERT_EQ(rc, 0) << out;
        EXPECT_NE(out.find("write failed: disk I/O error"), std::string::npos) << out;
        auto db = open_store(dir.path());
        db->locked([&](sqlite::Connection& conn) {
            EXPECT_EQ(conn.query_text("SELECT play_count || '|' || skip_count || '|' || total_play_time FROM "
                                      "track_stats"),
                      std::string(c.stats));
            EXPECT_EQ(conn.query_int("SELECT COUNT(*) FROM play_sessions WHERE ended_at IS NOT NULL"), c.closed);
        });
    }
}

// Every row of every table, in a fixed order: equal texts are equal stores. The log tie's
// row counts the store's checkpoints, which are no part of its content.
std::string store_text(sqlite::Connection& c) {
    std::vector<std::string> tables;
    {
        auto st = c.prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name <> ?1 ORDER BY name");
        st.bind(1, std::string(sqlite::kLogTieTable));
        while (st.step()) tables.push_back(st.text(0));
    }
    std::string out;
    for (const auto& t : tables) {
        std::string cols;
        auto info = c.prepare("SELECT name FROM pragma_table_info(" + sqlite::quote_literal(t) + ")");
        while (info.step()) cols += (cols.empty() ? "quote(\"" : " || ',' || quote(\"") + info.text(0) + "\")";
        if (cols.empty()) continue;
        out += t + ":\n" +
               c.query_text("SELECT group_concat(r, char(10)) FROM (SELECT " + cols + " AS r FROM \"" + t +
                            "\" ORDER BY 1)")
                   .value_or("") +
               "\n";
    }
    return out;
}

// A settings store that cannot be read at the moment (held by another program, damaged)
// may still hold this device's id: a new one would stand in for it, paired devices would
// meet a stranger and, once the stored one is read again, this run's plays would come back
// as another device's and be counted twice. Sync waits for the next start instead.
TEST(DeviceIdentity, AStoreThatCannotBeReadInventsNoNewIdentity) {
    mavelin::test::TempDir dir;
    const auto settings = settings::SettingsDatabase::open(dir.path());
    const auto id = load_or_create_device_id(settings);
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(load_or_create_device_id(settings), id);

    sqlite::Connection::open((dir.path() / "settings.db").string()).exec("DROP TABLE settings");
    EXPECT_THROW((void)load_or_create_device_id(settings), std::exception);
    auto db = open_store(dir.path() / "stats");
    EXPECT_THROW(
        (void)db->locked([&](sqlite::Connection& c) { return prepare_sync_context(c, settings); }),
        std::exception);
    // The set-up's form says so and leaves the context uninstalled.
    auto [rc, out] = in_child([&] {
        auto store = open_store(dir.path() / "stats");
        store->locked([&](sqlite::Connection& c) { init_sync(c, settings); });
        if (sync_context()) throw std::runtime_error("a context under an invented id");
    });
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("sync stays off"), std::string::npos) << out;
}

// The start-up's set-up in two parts, the second on another connection after the first
// answer, leaves the store as init_sync does; those that wait for the context get it once it
// is installed; a start that ends before the second part leaves it to the next start.
TEST(DeferredSyncSetUp, LeavesTheStoreAsInitSyncAndRunsAgainAfterAnEarlyEnd) {
    mavelin::test::TempDir dir;
    const fs::path original = dir.path() / "original";
    {
        auto db = open_store(original);
        db->locked([](sqlite::Connection& c) {
            c.exec("INSERT INTO track_stats (path, audio_hash, play_count, rating, rating_updated_at) VALUES "
                   "('/a.mp3', 'ha', 3, 4, '2024-02-01T00:00:00+00:00'), ('/b.mp3', 'hb', 2, 0, NULL), "
                   "('/c.mp3', 'hc', 5, 2, NULL)");
            c.exec("INSERT INTO sync_counters (track_key, device_id, plays, skips, completes, play_time, seq) VALUES "
                   "('ha', 'peer', 1, 0, 0, 60.0, 1)");
        });
        (void)load_or_create_device_id(settings::SettingsDatabase::open(original));
    }
    auto copy_of = [&](const std::string& name) {
        const auto to = dir.path() / name;
        fs::copy(original, to, fs::copy_options::recursive);
        return to;
    };
    const HlcClock::WallClock wall = [] { return std::uint64_t{1'717'200'000'000}; };
    // The feed's id, named by the set-up, is drawn at random each time.
    auto text_of = [&](const fs::path& store) {
        auto db = open_store(store);
        return std::regex_replace(db->locked([&](sqlite::Connection& c) { return store_text(c); }),
                                  std::regex("('feed_id:[^']*'),'[0-9a-f]+'"), "$1,<drawn>");
    };

    const auto at_once = copy_of("at-once");
    auto [rc, out] = in_child([&] {
        auto db = open_store(at_once);
        db->locked([&](sqlite::Connection& c) { init_sync(c, settings::SettingsDatabase::open(at_once), wall); });
    });
    ASSERT_EQ(rc, 0) << out;
    ASSERT_NE(text_of(at_once), text_of(original));

    const auto deferred = copy_of("deferred");
    auto [rc2, out2] = in_child([&] {
        auto db = open_store(deferred);
        auto ctx = db->locked(
            [&](sqlite::Connection& c) { return prepare_sync_context(c, settings::SettingsDatabase::open(deferred), wall); });
        expect_sync_context();
        if (sync_context()) throw std::runtime_error("installed before the set-up");
        std::shared_ptr<SyncContext> waited;
        std::thread waiter([&] { waited = sync_context_when_set(); });
        auto other = sqlite::Connection::open(stats::stats_db_file(deferred).string());
        define_sync_functions(other);
        complete_sync_setup(other, ctx);
        waiter.join();
        if (waited != ctx) throw std::runtime_error("the waiter did not get the context");
    });
    ASSERT_EQ(rc2, 0) << out2;
    EXPECT_EQ(text_of(deferred), text_of(at_once));

    // Ended between the first answer and the set-up: nothing adopted, no waiter left hanging;
    // the next start adopts.
    const auto ended = copy_of("ended");
    auto [rc3, out3] = in_child([&] {
        auto db = open_store(ended);
        (void)db->locked(
            [&](sqlite::Connection& c) { return prepare_sync_context(c, settings::SettingsDatabase::open(ended), wall); });
        expect_sync_context();
        abandon_expected_sync_context();
        if (sync_context_when_set()) throw std::runtime_error("a context without set-up");
    });
    ASSERT_EQ(rc3, 0) << out3;
    {
        auto db = open_store(ended);
        EXPECT_EQ(db->locked([](sqlite::Connection& c) {
            return c.query_int("SELECT COUNT(*) FROM sync_meta WHERE key LIKE 'adopted:%'").value_or(-1);
        }),
                  0);
    }
    auto [rc4, out4] = in_child([&] {
        auto db = open_store(ended);
        db->locked([&](sqlite::Connection& c) { init_sync(c, settings::SettingsDatabase::open(ended), wall); });
    });
    ASSERT_EQ(rc4, 0) << out4;
    EXPECT_EQ(text_of(ended), text_of(at_once));
}

TEST(AtomicApply, AKilledApplyLeavesTheStoreBeforeOrAfter) {
    mavelin::test::TempDir dir;
    const fs::path original = dir.path() / "original";
    {
        auto db = open_store(original);
        db->locked([](sqlite::Connection& c) {
            c.exec("BEGIN");
            for (int k = 0; k < 200; ++k)
                c.exec("INSERT INTO track_stats (path, audio_hash, play_count) VALUES ('/t" + std::to_string(k) +
                       ".mp3', 'h" + std::to_string(k) + "', 1)");
            c.exec("COMMIT");
        });
    }
    ChangeSet cs;
    cs.device_id = "b";
    cs.feed_id = "0123456789abcdef";
    cs.seq_to = 30000;
    for (int i = 0; i < 5000; ++i) {
        SessionRow r{"u" + std::to_string(i), "h" + std::to_string(i % 250), "b", "/theirs.mp3",
                     "2024-01-01T00:00:00+00:00", "2024-01-01T00:03:00+00:00", 180};
        cs.sessions.push_back(std::move(r));  // keys h200… have no track here: parked
    }
    for (int k = 0; k < 250; ++k) {
        cs.counters.push_back(CounterRow{"h" + std::to_string(k), "b", 80, 1, 70, 14400.0});
        cs.ratings.push_back(RatingRow{"h" + std::to_string(k), 4, "0000000009000-000000-b"});
    }

    auto copy_of = [&](const std::string& name) {
        const auto to = dir.path() / name;
        fs::copy(original, to, fs::copy_options::recursive);
        return to;
    };
    auto text_of = [&](const fs::path& store, std::string* integrity = nullptr) {
        auto db = open_store(store);
        return db->locked([&](sqlite::Connection& c) {
            if (integrity) *integrity = c.query_text("PRAGMA integrity_check").value_or("");
            return store_text(c);
        });
    };
    auto apply_in = [&](const fs::path& store) {
        auto db = open_store(store);
        db->locked([&](sqlite::Connection& c) {
            auto ctx = sync_context_new(c, "a", [] { return std::uint64_t{1'717'200'000'000}; });  // after the plays
            apply_change_set(c, *ctx, cs);
        });
    };

    const std::string before = text_of(original);
    const auto clean = copy_of("clean");
    const auto t0 = std::chrono::steady_clock::now();
    auto [rc, out] = in_child([&] { apply_in(clean); });
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_EQ(rc, 0) << out;
    const std::string after = text_of(clean);
    ASSERT_NE(before, after);

    std::mt19937 rng(7);
    int killed_midway = 0;
    for (int round = 0; round < 6; ++round) {
        const auto store = copy_of("killed" + std::to_string(round));
        const pid_t pid = ::fork();
        if (pid == 0) {
            try {
                apply_in(store);
            } catch (...) {
                ::_exit(1);
            }
            ::_exit(0);
        }
        const auto delay = std::chrono::duration_cast<std::chrono::microseconds>(took) * (rng() % 1000) / 1000;
        std::this_thread::sleep_for(delay);
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (WIFSIGNALED(status)) ++killed_midway;

        std::string integrity;
        const std::string now = text_of(store, &integrity);
        EXPECT_EQ(integrity, "ok") << "round " << round;
        EXPECT_TRUE(now == before || now == after) << "round " << round << " after " << delay.count() << " us";
    }
    EXPECT_GT(killed_midway, 0);
}

}  // namespace
}  // namespace mavelin::sync
