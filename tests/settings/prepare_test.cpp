#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>

#include <fmt/format.h>

#include "db_fixtures.hpp"
#include "core/atomic_file.hpp"
#include "library/library_database.hpp"
#include "settings/db_dir.hpp"
#include "settings/db_files.hpp"
#include "settings/db_guard.hpp"
#include "settings/db_seed.hpp"
#include "stats/query_indexes.hpp"
#include "stats/stats_database.hpp"
#include "support/private_network.hpp"
#include "support/test_app.hpp"

using namespace mavelin;
using namespace mavelin::settings;
using namespace mavelin::test::dbfix;
namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

namespace {

// A default folder, an earlier installation root, and the run of the preparation.
struct Start {
    TempDir dir;
    fs::path own = dir / "own";
    fs::path roaming = dir / "roaming";
    fs::path earlier = roaming / std::string(kEarlierAppIds[2]);
    PreparedDatabases result;
    Output output;

    PreparedDatabases run(std::optional<fs::path> env = std::nullopt, std::string_view version = "9.1.4") {
        output = capture([&] {
            result = prepare_databases(own, env, {roaming}, version);
            result.backup.complete();
        });
        return result;
    }
};

// Some megabytes of track rows in the store at `db`: big enough that a copy beside it counts
// on a small disk.
void add_long_rows(const fs::path& db) {
    auto c = sqlite::Connection::open(db.string(), {.pragmas = false});
    c.exec("BEGIN");
    for (int i = 0; i < 20000; ++i)
        c.prepare("INSERT INTO track_stats (path, play_count) VALUES (?1, 1)")
            .bind(1, "/music/" + std::string(160, 'x') + std::to_string(i) + ".flac")
            .run();
    c.exec("COMMIT");
}

// Whether the statistics store in `folder` opens; its error is the test's failure.
bool store_opens(const fs::path& folder) {
    try {
        auto store = stats::create_stats_database(folder, {.start_maintenance = false});
        return true;
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
        return false;
    }
}

}  // namespace

TEST(PrepareDatabases, FreshStartGivesTheOwnOriginWithNothingElse) {
    Start s;
    auto p = s.run();
    EXPECT_EQ(p.folder, s.own);
    EXPECT_EQ(p.source, "own");
    EXPECT_FALSE(p.existed);
    EXPECT_FALSE(p.imported);
    EXPECT_EQ(p.seeded, std::nullopt);
    EXPECT_EQ(p.seed_failed, std::nullopt);
    EXPECT_EQ(s.output.err, "");

    auto origin = make_db_origin(p, std::nullopt);
    json j = origin;
    EXPECT_EQ(j.dump(), json({{"source", "own"},
                              {"existed", false},
                              {"db_path", (s.own / "stats.db").string()},
                              {"track_count", 0},
                              {"seeded_from", nullptr},
                              {"seed_failed", nullptr},
                              {"imported", false},
                              {"set_aside", json::array()}})
                            .dump());
}

TEST(PrepareDatabases, GetDbOriginAnswersTheRecordOfTheStart) {
    test::TestApp app;
    auto missing = test::invoke(app, "get_db_origin");
    EXPECT_FALSE(missing.ok);

    PreparedDatabases p{.folder = "/data/\xFF", .seeded = "org.x", .seed_failed = std::nullopt, .source = "seeded",
                        .imported = true, .existed = true};
    app.state().manage(std::make_shared<DbOrigin>(make_db_origin(p, 42u)));
    auto a = test::invoke(app, "get_db_origin");
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.value()["db_path"], "/data/\xEF\xBF\xBD/stats.db");  // not valid Unicode: U+FFFD
    EXPECT_EQ(a.value()["track_count"], 42);
    EXPECT_EQ(a.value()["seeded_from"], "org.x");
    EXPECT_EQ(a.value()["imported"], true);
    EXPECT_EQ(a.value().begin().key(), "source");
}

TEST(PrepareDatabases, ForeignFoldersGetCleanupImportAndBackupButNoSnapshotOrSeeding) {
    for (bool use_env : {true, false}) {
        SCOPED_TRACE(use_env ? "env" : "override");
        Start s;
        fs::path folder = s.dir / "chosen";
        fs::create_directories(folder);
        if (!use_env) write_file(s.own / "db_path_override.txt", folder.string() + "\n");
        write_file(folder / "library.db.seed-tmp", "leftover");
        fs::create_directories(folder / "odd.seed-tmp");  // a folder of that name is left alone
        make_stats(folder / "import.db", 3);
        ASSERT_TRUE(backup_database_file(folder / "import.db", folder / "stats.db.import-pending").ok());
        // A snapshot and an earlier installation that must not be used here.
        write_file(folder / "backup" / "stats-snapshot.db.gz", gzip(file_bytes_of_db(folder / "import.db")));
        make_stats(s.earlier / "stats.db", 9);

        auto p = use_env ? s.run(folder) : s.run();
        EXPECT_EQ(p.source, use_env ? "env" : "override");
        EXPECT_EQ(p.folder, folder);
        EXPECT_FALSE(fs::exists(folder / "library.db.seed-tmp"));
        EXPECT_TRUE(fs::is_directory(folder / "odd.seed-tmp"));
        EXPECT_TRUE(contains(s.output.err, "Removing seeding leftover " + (folder / "library.db.seed-tmp").string()));
        EXPECT_TRUE(p.imported);
        EXPECT_TRUE(p.existed);
        EXPECT_TRUE(fs::exists(folder / "stats.db.backup-v9.1.4"));
        EXPECT_EQ(count(folder / "stats.db", "SELECT count(*) FROM track_stats"), 3);
        EXPECT_FALSE(fs::exists(folder / "seeded_from.txt"));
        EXPECT_EQ(p.seeded, std::nullopt);
    }
}

// The import was answered with "the restart applies it": a start that cannot apply it says
// so in the start's record, which the window shows, and the old statistics stay in use.
TEST(PrepareDatabases, AnImportThatCannotBeAppliedIsReportedToTheUser) {
    Start s;
    make_stats(s.own / "stats.db", 2);
    write_file(s.own / "stats.db.import-pending", "SQLite format 3 but nothing of a database after it");
    auto p = s.run();
    EXPECT_FALSE(p.imported);
    EXPECT_TRUE(fs::exists(s.own / "stats.db.import-pending"));
    EXPECT_EQ(count(s.own / "stats.db", "SELECT count(*) FROM track_stats"), 2);
    const auto origin = make_db_origin(p, 2u);
    ASSERT_EQ(origin.set_aside.size(), 1u);
    const auto& line = origin.set_aside.front();
    EXPECT_TRUE(line.starts_with("Der Datenbank-Import wurde nicht angewendet (")) << line;
    EXPECT_TRUE(contains(line, "is not a usable statistics database")) << line;
    EXPECT_TRUE(line.ends_with("). Er bleibt vorgemerkt und wird beim nächsten Start erneut versucht.")) << line;

    // Applied, or nothing pending: no such line.
    std::filesystem::remove(s.own / "stats.db.import-pending");
    EXPECT_TRUE(make_db_origin(s.run(), 2u).set_aside.empty());
}

// A data folder on a disk that is not mounted yet when the program starts with the session:
// the own folder is used, and the user hears so instead of finding their statistics gone
// and their plays going elsewhere.
TEST(PrepareDatabases, ARedirectToAFolderThatIsNotThereIsReportedToTheUser) {
    Start s;
    const auto away = s.dir / "usb" / "mavelin";
    write_file(s.own / "db_path_override.txt", away.string() + "\n");
    auto p = s.run();
    EXPECT_EQ(p.source, "own");
    EXPECT_EQ(p.folder, s.own);
    EXPECT_EQ(make_db_origin(p, 0u).set_aside,
              std::vector<std::string>{"Der gewählte Datenordner " + away.string() + " ist nicht erreichbar; verwendet wird " +
                                       s.own.string() + "."});

    fs::create_directories(away);
    p = s.run();
    EXPECT_EQ(p.source, "override");
    EXPECT_TRUE(make_db_origin(p, 0u).set_aside.empty());
}

TEST(PrepareDatabases, PreMigrationBackupOncePerVersion) {
    Start s;
    make_stats(s.own / "stats.db", 4);
    s.run({}, "9.1.4");
    EXPECT_TRUE(contains(s.output.out, "Pre-migration backup written: " + (s.own / "stats.db.backup-v9.1.4").string()));

    make_stats(s.own / "stats.db", 0);  // no change of content is needed for the test
    s.run({}, "9.1.4");
    EXPECT_FALSE(contains(s.output.out, "Pre-migration backup"));

    s.run({}, "9.2.0");
    std::vector<std::string> backups;
    for (const auto& n : names_in(s.own))
        if (n.starts_with("stats.db.backup-v")) backups.push_back(n);
    EXPECT_EQ(backups, (std::vector<std::string>{"stats.db.backup-v9.1.4", "stats.db.backup-v9.2.0"}));
    EXPECT_EQ(count(s.own / "stats.db.backup-v9.2.0", "SELECT count(*) FROM track_stats"), 4);
}

// A copy that took the room the opening needs would end this start on a full disk, and
// every later one while the copy stays: on a disk that has room for the copy but not for
// it and the opening's own writes, the backup gives way and the store opens.
TEST(PrepareDatabases, NoBackupThatWouldLeaveTheOpeningNoRoom) {
    MAVELIN_IN_PRIVATE_NETWORK();
    Start s;
    fs::create_directories(s.own);
    ASSERT_EQ(::mount("tmpfs", s.own.c_str(), "tmpfs", 0, "size=16m"), 0) << std::strerror(errno);
    make_stats(s.own / "stats.db", 0);
    add_long_rows(s.own / "stats.db");
    const auto size = fs::file_size(s.own / "stats.db");
    ASSERT_GT(size, std::uintmax_t{4} << 20);
    s.run();
    const bool backup = fs::exists(s.own / "stats.db.backup-v9.1.4");
    const auto err = s.output.err;
    const bool opened = store_opens(s.own);
    ASSERT_EQ(::umount2(s.own.c_str(), MNT_DETACH), 0) << std::strerror(errno);
    EXPECT_FALSE(backup);
    EXPECT_TRUE(contains(err, "Pre-migration backup FAILED (continuing): no room for a copy of")) << err;
    EXPECT_TRUE(opened);
}

namespace {

// The kinds of store a backup is taken of: a file in WAL mode is held as it is while the
// opening writes its log, a file in rollback mode is copied before the opening, and a log
// with frames at the start goes into the file before it is held.
enum class StoreKind { wal, rollback, log_with_frames };

struct KindCase {
    const char* name;
    StoreKind kind;
};
constexpr KindCase kKinds[] = {
    {"wal", StoreKind::wal}, {"rollback", StoreKind::rollback}, {"log with frames", StoreKind::log_with_frames}};

// Four tracks in a file of the earliest schema, of the given kind; for a log with frames the
// fourth is in the log alone.
void make_store(const fs::path& db, StoreKind kind) {
    make_stats(db, kind == StoreKind::log_with_frames ? 3 : 4);
    if (kind == StoreKind::rollback)
        sqlite::Connection::open(db.string(), {.pragmas = false}).exec("PRAGMA journal_mode = DELETE");
    if (kind == StoreKind::log_with_frames) {
        auto c = sqlite::Connection::open(db.string(), {.keep_log_on_close = true});
        c.exec("PRAGMA wal_autocheckpoint = 0; INSERT INTO track_stats (path, play_count) VALUES ('/music/3.flac', 3)");
    }
}

// Runs `body` in a child process that ends with `std::_Exit`, as a stopped program ends:
// `body` calls it where the program stops, leaving what it opened unclosed. True when the
// child ended so.
template <class F>
bool in_stopped_program(F&& body) {
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        body();
        std::_Exit(0);
    }
    int status = 0;
    return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// The backup holds the store as it was before the opening changed it, byte for byte; the
// opening's first change waits only for what keeps it so across a stop: the copy itself (a
// file in rollback mode) or the mark of the held file. Its line comes later (the first
// answers do not wait for its check), and a held file takes the log only once the copy is
// on the disk, the last connection's closing included.
TEST(PrepareDatabases, TheBackupIsTheStoreAsItWasBeforeTheOpeningChangesIt) {
    for (const auto& c : kKinds) {
        SCOPED_TRACE(c.name);
        Start s;
        make_store(s.own / "stats.db", c.kind);
        const bool held = c.kind != StoreKind::rollback;
        const auto before = test::read_file(s.own / "stats.db");
        const auto backup = s.own / "stats.db.backup-v9.1.4";
        const auto mark = s.own / std::string(kBackupMarkFile);
        PreparedDatabases p;
        auto o = capture([&] { p = prepare_databases(s.own, std::nullopt, {s.roaming}, "9.1.4"); });
        EXPECT_FALSE(contains(o.out, "Pre-migration backup"));
        EXPECT_FALSE(fs::exists(backup));
        // The file as it stands once the log's frames are in it.
        const auto as_held = test::read_file(s.own / "stats.db");
        int calls = 0;
        {
            auto db = stats::create_stats_database(s.own, {.start_maintenance = false, .before_changes = [&] {
                                                               ++calls;
                                                               p.backup.ready_for_changes();
                                                               EXPECT_EQ(fs::exists(mark), held);
                                                               EXPECT_EQ(fs::exists(backup), !held);
                                                               if (!held) {
                                                                   EXPECT_EQ(test::read_file(backup), before);
                                                               }
                                                           }});
            db->locked([](sqlite::Connection& c) { c.exec("INSERT INTO track_stats (path) VALUES ('/after.flac')"); });
            // Another connection's checkpoint (the background build's, another program's).
            sqlite::Connection::open((s.own / "stats.db").string()).exec("PRAGMA wal_checkpoint(PASSIVE)");
        }
        EXPECT_EQ(calls, 1);
        if (held) {
            EXPECT_EQ(test::read_file(s.own / "stats.db"), as_held);
        }
        o = capture([&] { p.backup.complete(); });
        EXPECT_TRUE(contains(o.out, "Pre-migration backup written: " + backup.string())) << o.out << o.err;
        o = capture([&] { p.backup.complete(); });
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(test::read_file(backup), c.kind == StoreKind::log_with_frames ? as_held : before);
        EXPECT_FALSE(fs::exists(mark));
        EXPECT_FALSE(fs::exists(files::with_suffix(backup, ".tmp")));
        EXPECT_EQ(count(backup, "SELECT count(*) FROM track_stats"), 4);
        EXPECT_EQ(count(backup, "SELECT count(*) FROM pragma_table_info('track_stats') WHERE name = 'audio_hash'"), 0);
        EXPECT_EQ(count(s.own / "stats.db", "SELECT count(*) FROM track_stats"), 5);
        // Let go: the file takes what the log holds.
        sqlite::Connection::open((s.own / "stats.db").string()).exec("PRAGMA wal_checkpoint(TRUNCATE)");
        EXPECT_NE(test::read_file(s.own / "stats.db"), as_held);
    }
}

// A start that stops before its backup is on the disk, and before the opening changed
// anything, loses only the backup: the store is as it was, and the next start, the store
// still due its migrations, takes the copy again.
TEST(PrepareDatabases, ABackupCutShortIsTakenAgainAtTheNextStart) {
    for (const auto& c : kKinds) {
        SCOPED_TRACE(c.name);
        Start s;
        make_store(s.own / "stats.db", c.kind);
        const auto backup = s.own / "stats.db.backup-v9.1.4";
        ASSERT_TRUE(in_stopped_program([&] {
            [[maybe_unused]] auto p = prepare_databases(s.own, std::nullopt, {s.roaming}, "9.1.4");
            std::_Exit(0);
        }));
        EXPECT_FALSE(fs::exists(backup));
        EXPECT_EQ(count(s.own / "stats.db", "SELECT count(*) FROM track_stats"), 4);

        s.run();
        EXPECT_TRUE(contains(s.output.out, "Pre-migration backup written: " + backup.string())) << s.output.out;
        EXPECT_FALSE(fs::exists(files::with_suffix(backup, ".tmp")));
        EXPECT_EQ(count(backup, "SELECT count(*) FROM track_stats"), 4);
    }
}

// The same for the copy a stopped start left to the next one, when the disk has filled
// meanwhile: the mark goes, the copy is not taken, and the store opens.
TEST(PrepareDatabases, NoCopyOfACutShortBackupThatWouldLeaveTheOpeningNoRoom) {
    MAVELIN_IN_PRIVATE_NETWORK();
    Start s;
    fs::create_directories(s.own);
    ASSERT_EQ(::mount("tmpfs", s.own.c_str(), "tmpfs", 0, "size=64m"), 0) << std::strerror(errno);
    make_store(s.own / "stats.db", StoreKind::wal);
    add_long_rows(s.own / "stats.db");
    const bool stopped = in_stopped_program([&] {
        auto p = prepare_databases(s.own, std::nullopt, {s.roaming}, "9.1.4");
        auto db = stats::create_stats_database(
            s.own, {.start_maintenance = false, .before_changes = [&] { p.backup.ready_for_changes(); }});
        std::_Exit(0);
    });
    const bool marked = fs::exists(s.own / std::string(kBackupMarkFile));
    // The disk fills up to a little more than the store's file.
    const auto room = fs::space(s.own).available;
    const auto store = fs::file_size(s.own / "stats.db");
    write_file(s.own / "filler", std::string(room - store - (store / 2), '\0'));
    s.run();
    const bool backup = fs::exists(s.own / "stats.db.backup-v9.1.4");
    const bool mark_left = fs::exists(s.own / std::string(kBackupMarkFile));
    const auto err = s.output.err;
    ASSERT_EQ(::umount2(s.own.c_str(), MNT_DETACH), 0) << std::strerror(errno);
    ASSERT_TRUE(stopped);
    ASSERT_TRUE(marked);
    EXPECT_FALSE(backup);
    EXPECT_FALSE(mark_left);
    EXPECT_TRUE(contains(err, "Pre-migration backup not taken: no room for a copy of")) << err;
}

// The program ends after the opening changed the held store and before the copy is on the
// disk, killed, after another connection's checkpoint, or with its connection closed: no
// checkpoint has reached the file, and the next start copies it, before anything opens it,
// as the backup; the store opens with the opening's changes.
TEST(PrepareDatabases, AStopBeforeTheHeldCopyIsOnTheDiskLeavesItToTheNextStart) {
    enum class End { killed, checkpointed, closed };
    for (const auto end : {End::killed, End::checkpointed, End::closed}) {
        SCOPED_TRACE(static_cast<int>(end));
        const bool closed = end == End::closed;
        Start s;
        make_store(s.own / "stats.db", StoreKind::wal);
        const auto before = test::read_file(s.own / "stats.db");
        const auto backup = s.own / "stats.db.backup-v9.1.4";
        ASSERT_TRUE(in_stopped_program([&] {
            auto p = prepare_databases(s.own, std::nullopt, {s.roaming}, "9.1.4");
            {
                auto db = stats::create_stats_database(
                    s.own, {.start_maintenance = false, .before_changes = [&] { p.backup.ready_for_changes(); }});
                db->locked([](sqlite::Connection& c) { c.exec("INSERT INTO track_stats (path) VALUES ('/after.flac')"); });
                if (end == End::checkpointed)
                    sqlite::Connection::open((s.own / "stats.db").string()).exec("PRAGMA wal_checkpoint(PASSIVE)");
                if (!closed) std::_Exit(0);
            }
            std::_Exit(0);
        }));
        EXPECT_FALSE(fs::exists(backup));
        EXPECT_TRUE(fs::exists(s.own / std::string(kBackupMarkFile)));
        EXPECT_EQ(test::read_file(s.own / "stats.db"), before);

        s.run();
        EXPECT_TRUE(contains(s.output.out, "Pre-migration backup written: " + backup.string())) << s.output.out;
        EXPECT_EQ(test::read_file(backup), before);
        EXPECT_FALSE(fs::exists(s.own / std::string(kBackupMarkFile)));
        EXPECT_FALSE(fs::exists(files::with_suffix(backup, ".tmp")));
        EXPECT_EQ(count(s.own / "stats.db", "SELECT count(*) FROM track_stats"), 5);
        EXPECT_EQ(count(s.own / "stats.db", "SELECT count(*) FROM pragma_table_info('track_stats') WHERE name = 'audio_hash'"),
                  1);
    }
}

// A mark whose store has been written since (another program folded the log into it), or
// that names no backup of the store, gives no backup: it is removed with a line, and what
// it names is not touched.
TEST(PrepareDatabases, AMarkThatNoLongerHoldsGivesNoBackup) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& folder)> after_stop;
        std::string line;
    };
    const Case cases[] = {
        {"written since",
         [](const fs::path& folder) {
             sqlite::Connection::open((folder / "stats.db").string()).exec("PRAGMA wal_checkpoint(TRUNCATE)");
         },
         "was written to after its opening began"},
        {"names another file",
         [](const fs::path& folder) {
             write_file(folder / std::string(kBackupMarkFile),
                        "target ../elsewhere\ndev 1\nino 2\nsize 3\nmtime_ns 4\n");
         },
         "does not name one"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Start s;
        make_store(s.own / "stats.db", StoreKind::wal);
        ASSERT_TRUE(in_stopped_program([&] {
            auto p = prepare_databases(s.own, std::nullopt, {s.roaming}, "9.1.4");
            auto db = stats::create_stats_database(
                s.own, {.start_maintenance = false, .before_changes = [&] { p.backup.ready_for_changes(); }});
            std::_Exit(0);
        }));
        c.after_stop(s.own);
        s.run();
        EXPECT_TRUE(contains(s.output.err, "Pre-migration backup not taken: ")) << s.output.err;
        EXPECT_TRUE(contains(s.output.err, c.line)) << s.output.err;
        for (const auto& n : names_in(s.own)) EXPECT_FALSE(n.starts_with("stats.db.backup")) << n;
        EXPECT_FALSE(fs::exists(s.dir / "elsewhere"));
    }
}

// A held copy that cannot be written is reported as failed, and lets the file go: the
// store takes its log as before.
TEST(PrepareDatabases, AHeldCopyThatFailsLetsTheFileGo) {
    Start s;
    make_store(s.own / "stats.db", StoreKind::wal);
    fs::create_directories(s.own / "stats.db.backup-v9.1.4.tmp");
    auto p = s.run();
    EXPECT_TRUE(contains(s.output.err, "Pre-migration backup FAILED (continuing): ")) << s.output.err;
    EXPECT_FALSE(fs::exists(s.own / "stats.db.backup-v9.1.4"));
    EXPECT_FALSE(fs::exists(s.own / std::string(kBackupMarkFile)));
    const auto before = test::read_file(s.own / "stats.db");
    {
        auto db = stats::create_stats_database(s.own, {.start_maintenance = false,
                                                       .before_changes = [&] { p.backup.ready_for_changes(); }});
    }
    EXPECT_NE(test::read_file(s.own / "stats.db"), before);
}

// A store this version's opening would leave as it is (schema, repairs and feed current)
// is not copied; one object missing and the copy is taken before the opening adds it.
TEST(PrepareDatabases, NoBackupOfAStoreTheOpeningLeavesAsItIs) {
    Start s;
    (void)stats::open_stats_db(s.own, {.start_maintenance = false});
    s.run({}, "9.2.0");
    EXPECT_FALSE(fs::exists(s.own / "stats.db.backup-v9.2.0"));
    EXPECT_FALSE(contains(s.output.out, "Pre-migration backup"));
    sqlite::Connection::open((s.own / "stats.db").string()).exec("DROP INDEX idx_sessions_sync_seq");
    s.run({}, "9.2.0");
    EXPECT_TRUE(fs::exists(s.own / "stats.db.backup-v9.2.0"));
    EXPECT_TRUE(contains(s.output.out, "Pre-migration backup written: "));
}

// A store whose tables are current but whose rows an earlier version left to be rewritten
// (album artists known only from its plays at 5, a paired device's times with their own
// offset at 5 and 6) is copied before the background build rewrites them: the copy keeps
// the rows as they were, the store gets them rewritten, and the next start copies nothing.
TEST(PrepareDatabases, AStoreWhoseRowsAreStillToBeRewrittenIsCopiedFirst) {
    struct Case {
        int version;
        const char* album_artist;  // of the track once the build is done
    };
    const std::string kTrack = "SELECT IFNULL(album_artist, '-') || ' ' || first_played FROM track_stats";
    const std::string kPlay = "SELECT started_at FROM play_sessions";
    auto text = [](const fs::path& db, const std::string& sql) {
        auto c = sqlite::Connection::open(db.string(), {.read_only = true, .create = false, .pragmas = false});
        return c.query_text(sql).value_or("?");
    };
    for (const auto& c : {Case{5, "Die Band"}, Case{6, "-"}}) {
        SCOPED_TRACE(c.version);
        Start s;
        const auto db = s.own / "stats.db";
        (void)stats::open_stats_db(s.own, {.start_maintenance = false});
        {
            auto conn = sqlite::Connection::open(db.string());
            conn.exec("INSERT INTO track_stats (path, play_count, first_played) "
                      "VALUES ('/m/a.flac', 1, '2024-05-31T01:30:00+02:00')");
            conn.exec("INSERT INTO play_sessions (path, started_at, ended_at, album_artist) VALUES ('/m/a.flac', "
                      "'2024-05-31T01:30:00+02:00', '2024-05-31T01:33:00+02:00', 'Die Band')");
            conn.exec(fmt::format("PRAGMA user_version = {}", c.version));
        }
        const auto backup = s.own / "stats.db.backup-v9.2.0";
        PreparedDatabases p;
        auto o = capture([&] { p = prepare_databases(s.own, std::nullopt, {s.roaming}, "9.2.0"); });
        {
            const stats::OpenStatsOptions deferred{.start_maintenance = false,
                                                   .build_query_structures = false,
                                                   .defer_to_background = true,
                                                   .before_changes = [&] { p.backup.ready_for_changes(); }};
            std::shared_ptr<stats::StatsDatabase> store;
            o = capture([&] {
                store = stats::create_stats_database(s.own, deferred);
                stats::QueryStructureBuild::start(stats::stats_db_file(s.own), store)->wait();
            });
            EXPECT_TRUE(contains(o.out, "UTC form (user_version 7)")) << o.out << o.err;
            o = capture([&] { p.backup.complete(); });
        }
        EXPECT_TRUE(contains(o.out, "Pre-migration backup written: " + backup.string())) << o.out << o.err;
        ASSERT_TRUE(fs::exists(backup));
        EXPECT_EQ(count(backup, "PRAGMA user_version"), c.version);
        EXPECT_EQ(text(backup, kTrack), "- 2024-05-31T01:30:00+02:00");
        EXPECT_EQ(text(backup, kPlay), "2024-05-31T01:30:00+02:00");
        EXPECT_EQ(count(db, "PRAGMA user_version"), 7);
        EXPECT_EQ(text(db, kTrack), std::string(c.album_artist) + " 2024-05-30T23:30:00+00:00");
        EXPECT_EQ(text(db, kPlay), "2024-05-30T23:30:00+00:00");

        // Rewritten, the store is current: a later version takes no copy of it.
        s.run({}, "9.3.0");
        EXPECT_FALSE(fs::exists(s.own / "stats.db.backup-v9.3.0"));
        EXPECT_FALSE(contains(s.output.out, "Pre-migration backup"));
    }
}

TEST(PrepareDatabases, ABrokenStatsDatabaseIsLoggedAndKept) {
    Start s;
    write_file(s.own / "stats.db", std::string(8192, 'x'));
    auto p = s.run();
    EXPECT_TRUE(contains(s.output.err, "Pre-migration backup not taken: " + (s.own / "stats.db").string() +
                                           " does not read whole (check: file is not a database)"))
        << s.output.err;
    EXPECT_FALSE(fs::exists(s.own / "stats.db.backup-v9.1.4"));
    EXPECT_FALSE(fs::exists(s.own / "stats.db.backup-v9.1.4.tmp"));
    EXPECT_EQ(test::read_file(s.own / "stats.db"), std::string(8192, 'x'));
    EXPECT_TRUE(p.existed);
}

// A store cut short still has a readable schema, and a copy of its pages would be taken as
// it is: a backup that holds the damage under the name of a good one.
TEST(PrepareDatabases, NoBackupOfAStoreThatDoesNotReadWhole) {
    Start s;
    make_stats(s.own / "stats.db", 3000);
    fs::resize_file(s.own / "stats.db", fs::file_size(s.own / "stats.db") / 2);
    const auto cut = test::read_file(s.own / "stats.db");
    s.run();
    EXPECT_TRUE(contains(s.output.err, "Pre-migration backup not taken: ")) << s.output.err;
    for (const auto& n : names_in(s.own)) EXPECT_FALSE(n.starts_with("stats.db.backup-v")) << n;
    EXPECT_EQ(test::read_file(s.own / "stats.db"), cut);
}

// The check of the copy's pages may end after the copy has its name: a copy that fails it
// is removed from that name then, and the line names the store.
TEST(PrepareDatabases, ACopyThatFailsItsCheckAfterItsRenameIsRemoved) {
    Start s;
    make_stats(s.own / "stats.db", 3000);
    {
        // A page of the table's rows overwritten: the schema reads, the copy is taken.
        auto bytes = test::read_file(s.own / "stats.db");
        const auto page = bytes.size() / 4096 / 2 * 4096;
        bytes.replace(page, 4096, std::string(4096, 'x'));
        write_file(s.own / "stats.db", bytes);
    }
    PreparedDatabases p;
    auto o = capture([&] {
        p = prepare_databases(s.own, std::nullopt, {s.roaming}, "9.1.4");
        p.backup.make_durable();
    });
    EXPECT_TRUE(fs::exists(s.own / "stats.db.backup-v9.1.4")) << o.err;
    o = capture([&] { p.backup.complete(); });
    EXPECT_TRUE(contains(o.err, "Pre-migration backup not taken: " + (s.own / "stats.db").string())) << o.err << o.out;
    for (const auto& n : names_in(s.own)) EXPECT_FALSE(n.starts_with("stats.db.backup-v")) << n;
}

// The retry after a failed seeding: which first-start databases count as unused.
TEST(PrepareDatabases, SeedingRetry) {
    struct Case {
        const char* name;
        int stats_rows;
        int library_tracks;
        int library_folders;
        std::vector<std::pair<std::string, std::string>> settings;
        bool stats_garbage = false;
        bool want_reseeded;
        bool want_marker;
        std::string want_err;
        // What a first start on a full disk leaves: the store's file, without a schema.
        bool stats_unwritten = false;
    };
    const Case cases[] = {
        {"statistics rows mean in use", 3, 0, 0, {}, false, false, false, "Seeding retry skipped: the new database is in use"},
        // The failure notice promises the retry for as long as nothing was rated or played:
        // a music folder added or a setting changed meanwhile does not cost the user the
        // earlier installation's history.
        {"a scanned library is no use of the statistics", 0, 5, 0, {}, false, true, false, ""},
        {"an added folder is no use of the statistics", 0, 0, 1, {}, false, true, false, ""},
        {"a changed setting is no use of the statistics", 0, 0, 0, {{"language", "en"}}, false, true, false, ""},
        {"an unknown setting is no use of the statistics", 0, 0, 0, {{"audio_extensions", "mp3"}}, false, true, false, ""},
        {"defaults and bookkeeping keys are unused", 0, 0, 0,
         {{"language", "de"}, {"sync.device_id", "d1"}, {"firstrun.acknowledged", "true"}}, false, true, false, ""},
        {"an unreadable count keeps everything", 0, 0, 0, {}, true, false, true, "Seeding retry skipped: could not count"},
        {"a store left without a schema holds no statistics", 0, 0, 0, {}, false, true, false, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Start s;
        if (c.stats_garbage)
            write_file(s.own / "stats.db", std::string(4096, 'g'));
        else if (c.stats_unwritten)
            write_file(s.own / "stats.db", "");
        else
            make_stats(s.own / "stats.db", c.stats_rows);
        make_library(s.own / "library.db", c.library_tracks, c.library_folders);
        make_settings(s.own / "settings.db", {});
        for (const auto& [k, v] : c.settings) make_settings(s.own / "settings.db", {{k, v}});
        write_file(s.own / "seed_failed.txt", "old: failure\n");
        make_stats(s.earlier / "stats.db", 7);

        auto p = s.run();
        if (c.want_reseeded) {
            EXPECT_EQ(p.source, "seeded");
            EXPECT_EQ(p.seeded, std::string(kEarlierAppIds[2]));
            EXPECT_EQ(count(s.own / "stats.db", "SELECT count(*) FROM track_stats"), 7);
            EXPECT_FALSE(fs::exists(s.own / "library.db"));
            EXPECT_FALSE(fs::exists(s.own / "settings.db"));
            EXPECT_TRUE(contains(s.output.out, "Retrying seeding: removing the empty first-start databases"));
        } else {
            EXPECT_EQ(p.source, "own");
            EXPECT_TRUE(fs::exists(s.own / "library.db"));
            EXPECT_TRUE(fs::exists(s.own / "settings.db"));
            if (!c.stats_garbage)
                EXPECT_EQ(count(s.own / "stats.db", "SELECT count(*) FROM track_stats"), c.stats_rows);
            else
                EXPECT_EQ(test::read_file(s.own / "stats.db"), std::string(4096, 'g'));
        }
        EXPECT_FALSE(any_name_ends_with(s.own, ".seed-old"));
        EXPECT_EQ(fs::exists(s.own / "seed_failed.txt"), c.want_marker);
        if (!c.want_err.empty()) {
            EXPECT_TRUE(contains(s.output.err, c.want_err)) << s.output.err;
        }
    }
}

TEST(PrepareDatabases, AFailedSeedingRetryPutsTheFolderOwnFilesBack) {
    Start s;
    make_stats(s.own / "stats.db", 0);
    make_library(s.own / "library.db");
    make_settings(s.own / "settings.db", {{"sync.device_id", "mine"}});
    write_file(s.own / "seed_failed.txt", "old: failure\n");
    // The earlier installation's stats.db cannot be copied.
    write_file(s.earlier / "stats.db", std::string(4096, 'b'));

    auto p = s.run();
    EXPECT_EQ(p.source, "own");
    ASSERT_TRUE(p.seed_failed.has_value());
    EXPECT_TRUE(p.seed_failed->starts_with(std::string(kEarlierAppIds[2]) + ": stats.db: ")) << *p.seed_failed;
    EXPECT_EQ(test::read_file(s.own / "seed_failed.txt"), *p.seed_failed + "\n");
    EXPECT_TRUE(contains(s.output.err, "Seeding failed, next start tries again: " + *p.seed_failed));
    EXPECT_EQ(count(s.own / "stats.db", "SELECT count(*) FROM track_stats"), 0);
    EXPECT_EQ(setting(s.own / "settings.db", "sync.device_id"), "mine");
    EXPECT_TRUE(fs::exists(s.own / "library.db"));
    EXPECT_FALSE(any_name_ends_with(s.own, ".seed-old"));
    EXPECT_FALSE(any_name_ends_with(s.own, ".seed-tmp"));
    EXPECT_TRUE(p.existed);
}

TEST(PrepareDatabases, SeedingClearsTheMarkerAndNotNeededKeepsIt) {
    Start s;
    write_file(s.own / "seed_failed.txt", "x: y\n");
    make_stats(s.earlier / "stats.db", 2);
    auto p = s.run();
    EXPECT_EQ(p.source, "seeded");
    EXPECT_FALSE(fs::exists(s.own / "seed_failed.txt"));
    EXPECT_TRUE(p.existed);

    Start t;
    write_file(t.own / "seed_failed.txt", "x: y\n");
    auto q = t.run();  // no earlier installation at all
    EXPECT_EQ(q.source, "own");
    EXPECT_TRUE(fs::exists(t.own / "seed_failed.txt"));
}

TEST(PrepareDatabases, InterruptedSeedingLeftoversAreCleanedOrPutBack) {
    Start s;
    fs::create_directories(s.own);
    write_file(s.own / "stats.db.seed-tmp", "partial");
    make_library(s.own / "library.db.seed-old", 2);  // set aside, never moved back
    // Its name is taken, and stats.db is there, so no copy of an unfinished seeding took it:
    // left alone.
    make_stats(s.own / "stats.db", 0);
    make_settings(s.own / "settings.db", {});
    write_file(s.own / "settings.db.seed-old", "older");
    s.run();
    EXPECT_FALSE(fs::exists(s.own / "stats.db.seed-tmp"));
    EXPECT_EQ(count(s.own / "library.db", "SELECT count(*) FROM library_tracks"), 2);
    EXPECT_TRUE(fs::exists(s.own / "settings.db.seed-old"));
}

// A seeding stopped (a kill, a power cut) after its copy of library.db had taken the name of
// the folder's own file and before stats.db, which goes last, had: the next start puts the
// folder back as it was and seeds again, whether the folder's own databases were the empty
// ones of a first start (a retry) or a library in use. Left as it was, the copy counted as
// use, the retry was dropped and the history never came over; or the set-aside name was
// taken and every later seeding failed.
TEST(PrepareDatabases, ASeedingStoppedWhileMovingIntoPlaceIsDoneAgainAtTheNextStart) {
    struct Case {
        const char* what;
        int own_tracks;
        bool retry;
    };
    for (const Case& c : {Case{"a retry on the first start's databases", 0, true},
                          Case{"the folder's own library in use", 3, false}}) {
        SCOPED_TRACE(c.what);
        Start s;
        make_stats(s.earlier / "stats.db", 7);
        make_library(s.earlier / "library.db", 5);
        make_settings(s.earlier / "settings.db", {{"language", "en"}});
        if (c.retry) {
            make_stats(s.own / ("stats.db" + std::string(files::kSetAsideSuffix)), 0);
            make_settings(s.own / ("settings.db" + std::string(files::kSetAsideSuffix)), {{"language", "de"}});
            write_file(s.own / "seed_failed.txt", "old: failure\n");
        }
        make_library(s.own / ("library.db" + std::string(files::kSetAsideSuffix)), c.own_tracks);
        // What the stopped seeding had done: its copy of library.db in place, the others staged.
        make_library(s.own / "library.db", 5);
        make_settings(s.own / ("settings.db" + std::string(files::kStagingSuffix)), {{"language", "en"}});
        make_stats(s.own / ("stats.db" + std::string(files::kStagingSuffix)), 7);

        auto p = s.run();
        EXPECT_EQ(p.source, "seeded") << s.output.err;
        EXPECT_EQ(count(s.own / "stats.db", "SELECT count(*) FROM track_stats"), 7);
        EXPECT_EQ(count(s.own / "library.db", "SELECT count(*) FROM library_tracks"), 5);
        EXPECT_EQ(setting(s.own / "settings.db", "language"), "en");
        EXPECT_FALSE(fs::exists(s.own / "seed_failed.txt"));
        EXPECT_FALSE(any_name_ends_with(s.own, files::kSetAsideSuffix));
        EXPECT_FALSE(any_name_ends_with(s.own, files::kStagingSuffix));
        // The earlier installation still has everything.
        EXPECT_EQ(count(s.earlier / "library.db", "SELECT count(*) FROM library_tracks"), 5);
    }
}

// A copy that runs out of room (the seeding's staging copy on a disk that something else
// filled meanwhile) leaves nothing of itself: SQLite's journal of the copy stayed behind, a
// file no later start removed, taking room on a disk that had none to spare.
TEST(PrepareDatabases, ACopyOutOfRoomLeavesNothingOfItself) {
    MAVELIN_IN_PRIVATE_NETWORK();
    Start s;
    make_stats(s.earlier / "stats.db", 0);
    add_long_rows(s.earlier / "stats.db");
    fs::create_directories(s.own);
    ASSERT_EQ(::mount("tmpfs", s.own.c_str(), "tmpfs", 0, "size=2m"), 0) << std::strerror(errno);
    ASSERT_GT(fs::file_size(s.earlier / "stats.db"), std::uintmax_t{2} << 20);
    const auto staging = s.own / ("stats.db" + std::string(files::kStagingSuffix));
    auto r = vacuum_into_copy(s.earlier / "stats.db", staging);
    files::remove_quietly(staging);
    const auto names = names_in(s.own);
    ASSERT_EQ(::umount2(s.own.c_str(), MNT_DETACH), 0) << std::strerror(errno);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "database or disk is full");
    EXPECT_EQ(names, std::vector<std::string>{});
}

// Copies of the earlier stores that fit on the new folder's disk but leave too little for
// their opening (an older schema's steps go through the log) ended the start, and every
// later one, with a full disk. The seeding now fails up front and says why; the start
// goes on with a new store, and a later start with room seeds.
TEST(PrepareDatabases, NoSeedingThatWouldLeaveTheOpeningNoRoom) {
    MAVELIN_IN_PRIVATE_NETWORK();
    Start s;
    make_stats(s.earlier / "stats.db", 0);
    add_long_rows(s.earlier / "stats.db");
    const auto size = fs::file_size(s.earlier / "stats.db");
    fs::create_directories(s.own);
    const auto option = "size=" + std::to_string(size / 1024 + 600) + "k";
    ASSERT_EQ(::mount("tmpfs", s.own.c_str(), "tmpfs", 0, option.c_str()), 0) << std::strerror(errno);
    auto p = s.run();
    const bool opened = store_opens(s.own);
    ASSERT_EQ(::umount2(s.own.c_str(), MNT_DETACH), 0) << std::strerror(errno);
    EXPECT_TRUE(opened);
    EXPECT_EQ(p.source, "own");
    ASSERT_TRUE(p.seed_failed.has_value());
    EXPECT_TRUE(p.seed_failed->starts_with(std::string(kEarlierAppIds[2]) + ": no room for a copy of " +
                                           (s.earlier / "stats.db").string()))
        << *p.seed_failed;
}

TEST(PrepareDatabases, ARetryThatFindsNoEarlierInstallationKeepsTheFirstStartDatabases) {
    Start s;
    make_stats(s.own / "stats.db", 0);
    make_settings(s.own / "settings.db", {{"sync.device_id", "mine"}});
    write_file(s.own / "seed_failed.txt", "old: failure\n");
    auto p = s.run();
    EXPECT_EQ(p.source, "own");
    EXPECT_TRUE(p.existed);
    EXPECT_EQ(setting(s.own / "settings.db", "sync.device_id"), "mine");
    EXPECT_TRUE(fs::exists(s.own / "seed_failed.txt"));
    EXPECT_FALSE(any_name_ends_with(s.own, ".seed-old"));
}

// Whatever the stores, their logs and the program's other files tell of a person's
// listening stays theirs: a data folder the start creates is 0700, the files in it 0600,
// whatever the umask lets through. A folder that exists keeps the mode its owner chose.
TEST(PrepareDatabases, ANewDataFolderAndTheFilesInItAreTheOwnersAlone) {
    const mode_t old_umask = ::umask(022);
    Start s;
    const fs::path moved = s.dir / "elsewhere" / "stats";
    for (const auto& [env, folder] : {std::pair{std::optional<fs::path>{}, s.own}, std::pair{std::optional{moved}, moved}}) {
        SCOPED_TRACE(folder.string());
        ASSERT_EQ(s.run(env).folder, folder);
        EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms(0700));
        auto lock = DataFolderLock::acquire(folder);
        ASSERT_TRUE(lock.ok()) << lock.error();
        auto stats_db = stats::create_stats_database(folder, {.start_maintenance = false, .build_query_structures = false});
        auto library_db = library::open_library_db(folder);
        auto settings_db = SettingsDatabase::open(folder);
        settings_db.set("k", "v");
        ASSERT_FALSE(write_file_atomically(folder / "scrobble_queue_lastfm.json", "[]"));
        ASSERT_FALSE(files::write_bytes(s.own / std::string(kOverrideFile), moved.string()));
        for (const char* name : {"stats.db", "stats.db-wal", "stats.db-shm", "library.db", "library.db-wal",
                                 "settings.db", "settings.db-wal", "mavelin.lock", "scrobble_queue_lastfm.json"})
            EXPECT_TRUE(fs::exists(folder / name)) << name;
        for (const auto& e : fs::recursive_directory_iterator(folder))
            EXPECT_EQ(e.symlink_status().permissions() & fs::perms::all, fs::perms(e.is_directory() ? 0700 : 0600))
                << e.path();
        EXPECT_EQ(fs::status(s.own / std::string(kOverrideFile)).permissions() & fs::perms::all, fs::perms(0600));
        fs::remove(s.own / std::string(kOverrideFile));
    }
    // An existing folder is its owner's business.
    fs::permissions(s.own, fs::perms(0750));
    s.run();
    EXPECT_EQ(fs::status(s.own).permissions() & fs::perms::all, fs::perms(0750));
    ::umask(old_umask);
}

namespace {

// A statistics store in `folder` with `clean` rows in its file and `in_log` more that a
// killed program left in its log only.
void store_with_rows_in_log(const fs::path& folder, int clean, int in_log) {
    stats::create_stats_database(folder, {.start_maintenance = false, .build_query_structures = false});
    const auto insert = [](sqlite::Connection& c, int i) {
        c.prepare("INSERT INTO track_stats (path, play_count) VALUES (?1, 1)").bind(1, "/old/" + std::to_string(i)).run();
    };
    {
        auto c = store_connection(folder / "stats.db");
        for (int i = 0; i < clean; ++i) insert(c, i);
    }
    killed_after([&] {
        auto c = store_connection(folder / "stats.db");
        c.set_autocheckpoint(0);
        for (int i = clean; i < clean + in_log; ++i) insert(c, i);
        die_by_sigkill();
    });
    ASSERT_TRUE(fs::exists(folder / "stats.db-wal"));
}

// An import of `rows` rows staged in `folder`.
void stage_import(const fs::path& scratch, const fs::path& folder, int rows) {
    make_stats(scratch / "import.db", rows);
    fs::copy_file(scratch / "import.db", folder / kPendingImport);
}

}  // namespace

// The state an import interrupted between the file's rename and its log's leaves (as an
// earlier version could): the next start puts the log back with its file, never beside the
// import, and the import opens.
TEST(PendingImport, ALogLeftWithoutItsFileGoesBackToItAndNotBesideTheImport) {
    Start s;
    store_with_rows_in_log(s.own, 10, 6);
    const auto kept = s.own / "stats.db.replaced-20260101-000000";
    fs::rename(s.own / "stats.db", kept);
    fs::remove(s.own / "stats.db-shm");
    stage_import(s.dir.path(), s.own, 2);

    s.run();
    EXPECT_TRUE(contains(s.output.err, "without its database moved to " + kept.string() + "-wal")) << s.output.err;
    EXPECT_FALSE(fs::exists(s.own / "stats.db-wal"));
    auto store = stats::create_stats_database(s.own, {.start_maintenance = false, .build_query_structures = false});
    store.reset();
    EXPECT_EQ(count(s.own / "stats.db", "SELECT count(*) FROM track_stats"), 2);
    for (const auto& n : names_in(s.own)) EXPECT_EQ(n.find(".unusable-"), std::string::npos) << n;
    EXPECT_EQ(count(kept, "SELECT count(*) FROM track_stats"), 16);
}

// A seeding retry stopped after its copy of stats.db had taken the name of the first start's
// file, which it had set aside with its log: that log stays aside with its file, since
// beside the copy it would stand for the copy's pages (a first start that was killed has
// all of its store in the log). Stopped while it put the file back, before its log, the log
// still follows the file.
TEST(PrepareDatabases, ALogSetAsideBySeedingGoesBackOnlyWithItsOwnFile) {
    struct Case {
        const char* what;
        bool copy_took_the_name;
        std::int64_t tracks, starts;  // what stats.db holds afterwards
    };
    for (const Case& c : {Case{"the copy took the name", true, 7, 0}, Case{"the file alone was put back", false, 0, 1}}) {
        SCOPED_TRACE(c.what);
        Start s;
        killed_after([&] {
            auto store = stats::create_stats_database(
                s.own, {.start_maintenance = false, .build_query_structures = false, .defer_to_background = true});
            store->locked([](sqlite::Connection& conn) {
                conn.exec("INSERT INTO app_focus_events (event_type, at) VALUES ('start', '2026-01-01T00:00:00Z')");
            });
            die_by_sigkill();
        });
        const auto db = s.own / "stats.db";
        const auto aside = [](const fs::path& p) { return fs::path(p.string() + std::string(files::kSetAsideSuffix)); };
        const auto log_aside = aside(fs::path(db.string() + "-wal"));
        ASSERT_FALSE(files::set_aside(db));
        ASSERT_TRUE(fs::exists(log_aside));
        const auto log_bytes = test::read_file(log_aside);
        if (c.copy_took_the_name) {
            make_stats(s.dir / "earlier.db", 7);
            ASSERT_TRUE(vacuum_into_copy(s.dir / "earlier.db", db).ok());
        } else {
            fs::rename(aside(db), db);
        }

        s.run();
        auto store = stats::create_stats_database(s.own, {.start_maintenance = false, .build_query_structures = false});
        store->locked([&](sqlite::Connection& conn) {
            EXPECT_EQ(conn.query_int("SELECT count(*) FROM track_stats"), c.tracks);
            EXPECT_EQ(conn.query_int("SELECT count(*) FROM app_focus_events"), c.starts);
        });
        if (c.copy_took_the_name) {
            ASSERT_TRUE(fs::exists(log_aside));
            EXPECT_EQ(test::read_file(log_aside), log_bytes);
            EXPECT_TRUE(fs::exists(aside(db)));
        } else {
            EXPECT_FALSE(any_name_ends_with(s.own, files::kSetAsideSuffix));
        }
    }
}

// Another program that reads the store and closes it (the console, a backup tool) takes the
// last connection's part when it finds no other process's lock on the file: it copies the
// log into the file and deletes it, and what this program's connections write from then on
// goes to a log nobody else sees. The copy of the held file for the backup must not let go
// of the locks the store's connections hold on it.
TEST(PrepareDatabases, TheHeldCopyKeepsTheStoreLockedForOtherPrograms) {
    Start s;
    make_store(s.own / "stats.db", StoreKind::wal);
    auto p = prepare_databases(s.own, std::nullopt, {s.roaming}, "9.1.4");
    auto db = stats::create_stats_database(
        s.own, {.start_maintenance = false, .before_changes = [&] { p.backup.ready_for_changes(); }});
    ASSERT_FALSE(fs::exists(s.own / "stats.db.backup-v9.1.4"));
    p.backup.complete();
    ASSERT_TRUE(fs::exists(s.own / "stats.db.backup-v9.1.4"));
    // What another process's closing tries: a write lock on the range every connection
    // holds a read lock on while it is open. An open-file-description probe sees the
    // locks of this process too; its descriptor stays open until the store is closed.
    const int probe_fd = ::open((s.own / "stats.db").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probe_fd, 0);
    constexpr off_t kSharedFirst = 0x40000000 + 2;
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = kSharedFirst;
    probe.l_len = 510;
    ASSERT_EQ(::fcntl(probe_fd, F_OFD_GETLK, &probe), 0) << std::strerror(errno);
    EXPECT_NE(probe.l_type, F_UNLCK) << "no lock of the open store's connections is left on its file";
    // The store still answers and writes as before.
    db->locked([](sqlite::Connection& c) { c.exec("INSERT INTO track_stats (path) VALUES ('/after.flac')"); });
    db.reset();
    ::close(probe_fd);
    EXPECT_EQ(count(s.own / "stats.db", "SELECT count(*) FROM track_stats WHERE path = '/after.flac'"), 1);
}

// A store the data folder links to (on another disk, in a synced folder) takes a restored
// backup in the file the link names, its earlier content kept beside it, and the link stays:
// the history goes on being written where the user put it. A store that then does not open
// goes aside there too, and the earlier content comes back to the linked file.
TEST(PendingImport, AStoreReachedThroughALinkTakesTheImportInTheFileItNames) {
    MAVELIN_IN_PRIVATE_NETWORK();
    for (const bool other_disk : {false, true}) {
        SCOPED_TRACE(other_disk ? "on another disk" : "on the same disk");
        Start s;
        const auto elsewhere = s.dir / "elsewhere";
        fs::create_directories(elsewhere);
        if (other_disk) {
            ASSERT_EQ(::mount("tmpfs", elsewhere.c_str(), "tmpfs", 0, "size=16m"), 0) << std::strerror(errno);
        }
        make_stats(elsewhere / "stats.db", 5);
        fs::create_directories(s.own);
        fs::create_symlink(elsewhere / "stats.db", s.own / "stats.db");
        stage_import(s.dir.path(), s.own, 2);

        auto r = s.run();
        EXPECT_TRUE(r.imported) << s.output.err;
        ASSERT_TRUE(fs::is_symlink(fs::symlink_status(s.own / "stats.db")));
        EXPECT_EQ(fs::read_symlink(s.own / "stats.db"), elsewhere / "stats.db");
        EXPECT_EQ(count(elsewhere / "stats.db", "SELECT count(*) FROM track_stats"), 2);
        EXPECT_FALSE(fs::exists(s.own / kPendingImport));
        ASSERT_EQ(r.placed.size(), 1u);
        ASSERT_TRUE(r.placed[0].previous);
        EXPECT_EQ(r.placed[0].previous->parent_path(), elsewhere);
        EXPECT_EQ(count(*r.placed[0].previous, "SELECT count(*) FROM track_stats"), 5);
        for (const auto& n : names_in(s.own)) EXPECT_FALSE(n.starts_with("stats.db.replaced-")) << n;
        for (const auto& n : names_in(elsewhere)) EXPECT_EQ(n.find(".import-tmp"), std::string::npos) << n;
        EXPECT_TRUE(store_opens(s.own));

        undo_placed_database(s.own, r.placed[0], "test");
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(s.own / "stats.db")));
        EXPECT_EQ(count(elsewhere / "stats.db", "SELECT count(*) FROM track_stats"), 5);
        bool aside = false;
        for (const auto& n : names_in(elsewhere)) aside = aside || n.starts_with("stats.db.unusable-");
        EXPECT_TRUE(aside);
        if (other_disk) ::umount2(elsewhere.c_str(), MNT_DETACH);
    }
}
