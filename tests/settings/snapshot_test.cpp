#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <functional>

#include "db_fixtures.hpp"
#include "settings/backup_snapshot.hpp"
#include "settings/db_dir.hpp"
#include "settings/db_seed.hpp"
#include "settings/secret_keys.hpp"
#include "stats/stats_database.hpp"

using namespace mavelin;
using namespace mavelin::settings;
using namespace mavelin::test::dbfix;
namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

namespace {

// Writes `db` (built by `make`) gzip-compressed as the folder's snapshot of that name.
template <class F>
void put_snapshot(const TempDir& dir, std::string_view snapshot, F&& make) {
    auto scratch = dir / "scratch.db";
    fs::remove(scratch);
    make(scratch);
    write_file(dir / "backup" / std::string(snapshot), gzip(file_bytes_of_db(scratch)));
    fs::remove(scratch);
}

// No file of this process grows beyond 4 KiB while it lives: a full disk, as far as the
// unpacking of a snapshot can tell.
struct FullDisk {
    rlimit before{};
    void (*handler)(int) = SIG_DFL;
    FullDisk() {
        ::getrlimit(RLIMIT_FSIZE, &before);
        handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = before;
        small.rlim_cur = 4096;
        ::setrlimit(RLIMIT_FSIZE, &small);
    }
    ~FullDisk() {
        ::setrlimit(RLIMIT_FSIZE, &before);
        std::signal(SIGXFSZ, handler);
    }
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;
};

void expect_no_temp(const TempDir& dir) {
    for (std::string_view s : {"", "-journal", "-wal", "-shm"})
        EXPECT_FALSE(fs::exists(dir / (".backup-restore.tmp" + std::string(s)))) << s;
}

}  // namespace

TEST(SnapshotRestore, NothingHappensWhileBothDatabasesExist) {
    TempDir dir;
    make_stats(dir / "stats.db", 1);
    make_settings(dir / "settings.db", {{"a", "b"}});
    write_file(dir / "backup" / "stats-snapshot.db.gz", "not even gzip");
    write_file(dir / "backup" / "settings-snapshot.db.gz", "not even gzip");
    Result<bool> r = true;
    auto o = capture([&] { r = restore_backup_snapshot(dir.path()); });
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r.value());
    EXPECT_EQ(o.out + o.err, "");
}

TEST(SnapshotRestore, SettingsAreRestoredWithoutDeviceAndSecretKeys) {
    TempDir dir;
    make_stats(dir / "stats.db", 1);
    put_snapshot(dir, "settings-snapshot.db.gz", [](const fs::path& p) {
        make_settings(p, {{"apikeys.discogs", "k"},
                          {"apikeys.", "k2"},
                          {"sync.device_id", "other-device"},
                          {"sync.peers", "[]"},
                          // The old device's name and the state of its own credential store.
                          {"sync.device_name", "Pixel von Anna"},
                          {"secrets.namespace_migrated", "1"},
                          {"firstrun.acknowledged", "true"},
                          {"peer.x.fallback", "tok"},
                          {"apikeys.anthropic", "sk-snapshot-secret-4711"},
                          // The scrobbling accounts, which their clients keep in the keychain.
                          {"lastfm.config", R"({"session_key":"lfm-session-secret-77"})"},
                          {"listenbrainz.token", "lb-token-secret-88"},
                          {"defaultVolume", "0.4"}});
    });
    Result<bool> r = true;
    capture([&] { r = restore_backup_snapshot(dir.path()); });
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r.value());  // the statistics were not restored
    EXPECT_EQ(count(dir / "settings.db", "SELECT count(*) FROM settings"), 1);
    EXPECT_EQ(setting(dir / "settings.db", "defaultVolume"), "0.4");
    // A scrubbed value is gone from the file, not only from the table.
    for (std::string_view secret : {"sk-snapshot-secret-4711", "lfm-session-secret-77", "lb-token-secret-88"})
        EXPECT_FALSE(contains(test::read_file(dir / "settings.db"), secret)) << secret;
    EXPECT_TRUE(fs::exists(dir / "backup" / "settings-snapshot.db.gz"));  // never changed
    expect_no_temp(dir);
}

TEST(SnapshotRestore, BadSnapshotsNeverTakeTheDatabaseName) {
    TempDir dir;
    make_stats(dir / "plain.db", 2);
    const std::string plain = file_bytes_of_db(dir / "plain.db");

    struct Case {
        const char* name;
        std::string snapshot;  // the file's bytes
        std::string want_prefix;
    };
    std::string no_table;
    {
        auto c = sqlite::Connection::open((dir / "other.db").string(), {.pragmas = false});
        c.exec("CREATE TABLE something_else (x)");
    }
    no_table = gzip(test::read_file(dir / "other.db"));
    // The table is there and the file is sound, but every start would fail on its columns.
    {
        auto c = sqlite::Connection::open((dir / "thin.db").string(), {.pragmas = false});
        c.exec("CREATE TABLE track_stats (path TEXT PRIMARY KEY); INSERT INTO track_stats VALUES ('/m/a.flac')");
    }
    const std::string thin = gzip(test::read_file(dir / "thin.db"));
    std::string truncated = gzip(plain);
    truncated.resize(truncated.size() / 2);
    const Case cases[] = {
        {"uncompressed database", plain, "gunzip: "},
        {"empty file", "", "gunzip: unexpected end of file"},
        {"truncated gzip", truncated, "gunzip: "},
        {"gzip of text", gzip("hello, this is not a database file at all, not even close......."), ""},
        {"required table missing", no_table, "no track_stats table"},
        {"columns missing", thin, "missing columns: track_stats.title, track_stats.artist, track_stats.album, "
                                  "track_stats.play_count, track_stats.skip_count and 6 more"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / "backup" / "stats-snapshot.db.gz", c.snapshot);
        auto r = restore_snapshot_file(dir.path(), "stats.db", "backup/stats-snapshot.db.gz", "track_stats");
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.error().starts_with(c.want_prefix)) << r.error();
        EXPECT_FALSE(fs::exists(dir / "stats.db"));
        expect_no_temp(dir);
    }
}

// A settings table without its value column passes for a table but fails every read.
TEST(SnapshotRestore, ASettingsSnapshotWithoutTheValueColumnIsRefused) {
    TempDir dir;
    make_stats(dir / "stats.db", 1);
    {
        auto c = sqlite::Connection::open((dir / "thin.db").string(), {.pragmas = false});
        c.exec("CREATE TABLE settings (key TEXT PRIMARY KEY); INSERT INTO settings VALUES ('defaultVolume')");
    }
    write_file(dir / "backup" / "settings-snapshot.db.gz", gzip(test::read_file(dir / "thin.db")));
    Result<bool> r = true;
    auto o = capture([&] { r = restore_backup_snapshot(dir.path()); });
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(contains(o.err, "Settings snapshot not restored: missing columns: settings.value")) << o.err;
    EXPECT_FALSE(fs::exists(dir / "settings.db"));
    expect_no_temp(dir);
}

TEST(SnapshotRestore, ADamagedDatabaseFailsTheQuickCheck) {
    TempDir dir;
    auto p = dir / "big.db";
    {
        auto c = sqlite::Connection::open(p.string(), {.pragmas = false});
        c.exec(std::string("PRAGMA page_size = 4096; ") + kEarliestTrackStats + "; ALTER TABLE track_stats ADD pad TEXT");
        for (int i = 0; i < 400; ++i)
            c.prepare("INSERT INTO track_stats (path, pad) VALUES (?1, ?2)")
                .bind_all(std::to_string(i), std::string(300, 'p'))
                .run();
    }
    std::string bytes = test::read_file(p);
    ASSERT_GT(bytes.size(), 4096u * 6);
    // Scribble over the b-tree header of a page in the middle of the table.
    for (std::size_t i = 0; i < 12; ++i) bytes[4096 * 4 + i] = '\x7f';
    write_file(dir / "backup" / "stats-snapshot.db.gz", gzip(bytes));
    auto r = restore_snapshot_file(dir.path(), "stats.db", "backup/stats-snapshot.db.gz", "track_stats");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with("damaged: ")) << r.error();
    EXPECT_FALSE(fs::exists(dir / "stats.db"));
    expect_no_temp(dir);
}

TEST(SnapshotRestore, TheUnpackedSizeIsCapped) {
    TempDir dir;
    make_stats(dir / "s.db", 50);
    const std::string db = file_bytes_of_db(dir / "s.db");
    write_file(dir / "backup" / "stats-snapshot.db.gz", gzip(db));
    auto r = restore_snapshot_file(dir.path(), "stats.db", "backup/stats-snapshot.db.gz", "track_stats", db.size() - 1);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with("gunzip: unpacked size exceeds the limit")) << r.error();
    expect_no_temp(dir);
    EXPECT_FALSE(fs::exists(dir / "stats.db"));
    // Refused once, the snapshot is kept under another name and the next start does not
    // unpack it again.
    EXPECT_FALSE(fs::exists(dir / "backup" / "stats-snapshot.db.gz"));
    std::vector<std::string> refused;
    for (const auto& n : names_in(dir / "backup"))
        if (n.starts_with("stats-snapshot.db.gz.refused-")) refused.push_back(n);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(test::read_file(dir / "backup" / refused[0]), gzip(db));
    EXPECT_NE(r.error().find((dir / "backup" / refused[0]).string()), std::string::npos) << r.error();
    auto again = restore_snapshot_file(dir.path(), "stats.db", "backup/stats-snapshot.db.gz", "track_stats", db.size() - 1);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_FALSE(again.value());

    // Exactly at the limit is fine; a snapshot split into gzip members unpacks whole.
    write_file(dir / "backup" / "stats-snapshot.db.gz", gzip(db.substr(0, 1000)) + gzip(db.substr(1000)));
    auto ok = restore_snapshot_file(dir.path(), "stats.db", "backup/stats-snapshot.db.gz", "track_stats", db.size());
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_TRUE(ok.value());
    EXPECT_EQ(count(dir / "stats.db", "SELECT count(*) FROM track_stats"), 50);
}

// A failure of this folder (here: a file size limit standing in for a full disk) is no fault
// of the snapshot: it stays in place, and the start after the disk has room restores it, over
// the empty store that the failed start went on with, but never over one that has been used.
TEST(SnapshotRestore, ASnapshotThatCouldNotBeWrittenOutIsTriedAgain) {
    TempDir dir;
    make_stats(dir / "s.db", 50);
    const std::string db = file_bytes_of_db(dir / "s.db");
    ASSERT_GT(db.size(), 8192u);
    write_file(dir / "backup" / "stats-snapshot.db.gz", gzip(db));

    const auto restore_on_a_full_disk = [&] {
        FullDisk full_disk;
        return restore_snapshot_file(dir.path(), "stats.db", "backup/stats-snapshot.db.gz", "track_stats");
    };
    const auto restore = [&] {
        return restore_snapshot_file(dir.path(), "stats.db", "backup/stats-snapshot.db.gz", "track_stats");
    };

    auto r = restore_on_a_full_disk();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with("gunzip: ")) << r.error();
    EXPECT_FALSE(fs::exists(dir / "stats.db"));
    expect_no_temp(dir);
    EXPECT_EQ(names_in(dir / "backup"), std::vector<std::string>{"stats-snapshot.db.gz"});

    // The start went on and its store was created empty, with a log beside it.
    make_stats(dir / "stats.db");
    {
        auto c = sqlite::Connection::open((dir / "stats.db").string());
        c.exec("CREATE TABLE IF NOT EXISTS app_events (kind TEXT); INSERT INTO app_events VALUES ('start')");
    }
    auto again = restore();
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_TRUE(again.value());
    EXPECT_EQ(count(dir / "stats.db", "SELECT count(*) FROM track_stats"), 50);
    expect_no_temp(dir);
    // Restored once, it is not restored again.
    auto third = restore();
    ASSERT_TRUE(third.ok()) << third.error();
    EXPECT_FALSE(third.value());

    // A store that holds plays by the next start is the user's: it stays. The user was told
    // that this start would try the snapshot again, so it says that it did not.
    fs::remove(dir / "stats.db");
    for (std::string_view side : {"-wal", "-shm"}) fs::remove(dir / ("stats.db" + std::string(side)));
    ASSERT_FALSE(restore_on_a_full_disk().ok());
    make_stats(dir / "stats.db", 2);
    auto used = restore();
    ASSERT_FALSE(used.ok());
    EXPECT_TRUE(contains(used.error(), "already holds 2 tracks")) << used.error();
    EXPECT_TRUE(contains(used.error(), (dir / "backup" / "stats-snapshot.db.gz").string())) << used.error();
    EXPECT_EQ(count(dir / "stats.db", "SELECT count(*) FROM track_stats"), 2);
    EXPECT_EQ(names_in(dir / "backup"), std::vector<std::string>{"stats-snapshot.db.gz"});
    // Said once: the next start leaves both as they are without a word.
    auto said = restore();
    ASSERT_TRUE(said.ok()) << said.error();
    EXPECT_FALSE(said.value());
    // Also once it is emptied later on.
    {
        auto c = sqlite::Connection::open((dir / "stats.db").string());
        c.exec("DELETE FROM track_stats");
    }
    auto emptied = restore();
    ASSERT_TRUE(emptied.ok()) << emptied.error();
    EXPECT_FALSE(emptied.value());
    EXPECT_EQ(count(dir / "stats.db", "SELECT count(*) FROM track_stats"), 0);
}

// The start that could not unpack the snapshot may not have got its new store written
// either (the disk was full for it too): what it left holds no tracks, and the next start
// restores the snapshot over it.
TEST(SnapshotRestore, AStoreTheFullDiskLeftUnwrittenTakesTheSnapshotAtTheNextStart) {
    const struct {
        const char* what;
        std::function<void(const fs::path&)> leave;
        bool restored = true;
    } cases[] = {
        {"a file of no bytes", [](const fs::path& db) { write_file(db, ""); }},
        {"a database without tables",
         [](const fs::path& db) {
             auto c = sqlite::Connection::open(db.string(), {.pragmas = false});
             c.exec("PRAGMA user_version = 1");
         }},
        // Put there since by someone else: not a store of ours that holds nothing.
        {"another program's database",
         [](const fs::path& db) {
             auto c = sqlite::Connection::open(db.string(), {.pragmas = false});
             c.exec("CREATE TABLE notes (text TEXT); INSERT INTO notes VALUES ('keep')");
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        make_stats(dir / "s.db", 5);
        write_file(dir / "backup" / "stats-snapshot.db.gz", gzip(file_bytes_of_db(dir / "s.db")));
        {
            FullDisk full_disk;
            ASSERT_FALSE(restore_snapshot_file(dir.path(), "stats.db", "backup/stats-snapshot.db.gz", "track_stats").ok());
        }
        c.leave(dir / "stats.db");
        auto r = restore_snapshot_file(dir.path(), "stats.db", "backup/stats-snapshot.db.gz", "track_stats");
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r.value(), c.restored);
        if (c.restored) {
            EXPECT_EQ(count(dir / "stats.db", "SELECT count(*) FROM track_stats"), 5);
            EXPECT_FALSE(fs::exists(dir / "stats.db.restore-pending"));
        } else {
            EXPECT_EQ(count(dir / "stats.db", "SELECT count(*) FROM notes"), 1);
        }
    }
}

TEST(SnapshotRestore, ARestoredStatisticsSnapshotSkipsSeeding) {
    TempDir dir;
    auto own = dir / "own";
    {
        auto scratch = dir / "snap.db";
        make_stats(scratch, 3);
        write_file(own / "backup" / "stats-snapshot.db.gz", gzip(file_bytes_of_db(scratch)));
    }
    make_stats(dir / "roaming" / std::string(kEarlierAppIds[0]) / "stats.db", 8);
    write_file(own / "stats.db-wal", "stale log of a database that is gone");

    PreparedDatabases p;
    auto o = capture([&] {
        p = prepare_databases(own, std::nullopt, {dir / "roaming"}, "9.1.4");
        p.backup.complete();
    });
    EXPECT_EQ(p.source, "restored");
    EXPECT_TRUE(p.existed);
    EXPECT_EQ(p.seeded, std::nullopt);
    EXPECT_TRUE(contains(o.out, "[Mavelin v9] Statistics restored from the Android backup"));
    EXPECT_FALSE(fs::exists(own / "stats.db-wal"));
    EXPECT_EQ(count(own / "stats.db", "SELECT count(*) FROM track_stats"), 3);
    EXPECT_TRUE(fs::exists(own / "stats.db.backup-v9.1.4"));

    // A broken statistics snapshot is reported and seeding goes on.
    TempDir other;
    auto own2 = other / "own";
    write_file(own2 / "backup" / "stats-snapshot.db.gz", "garbage");
    make_stats(other / "roaming" / std::string(kEarlierAppIds[0]) / "stats.db", 8);
    o = capture([&] {
        p = prepare_databases(own2, std::nullopt, {other / "roaming"}, "9.1.4");
        p.backup.complete();
    });
    EXPECT_TRUE(contains(o.err, "[Mavelin v9] Backup snapshot not restored: gunzip: ")) << o.err;
    EXPECT_EQ(p.source, "seeded");
    // The user, who expected the history back, is told that it did not come.
    ASSERT_EQ(p.notices.size(), 1u);
    EXPECT_TRUE(p.notices[0].starts_with("Die Statistik aus der Android-Sicherung wurde nicht wiederhergestellt (gunzip: "))
        << p.notices[0];
    EXPECT_TRUE(p.notices[0].ends_with(").")) << p.notices[0];

    // So is the settings snapshot's failure; a snapshot that is not there is no news.
    TempDir third;
    write_file(third / "backup" / "settings-snapshot.db.gz", gzip("no database"));
    capture([&] { p = prepare_databases(third.path(), std::nullopt, {}, "9.1.4"); });
    ASSERT_EQ(p.notices.size(), 1u);
    EXPECT_TRUE(p.notices[0].starts_with("Die Einstellungen aus der Android-Sicherung wurden nicht wiederhergestellt ("))
        << p.notices[0];
    TempDir none;
    capture([&] { p = prepare_databases(none.path(), std::nullopt, {}, "9.1.4"); });
    EXPECT_TRUE(p.notices.empty());
}

TEST(SecretKeys, PrefixesAreExactAndCaseSensitive) {
    struct Case {
        std::string_view key;
        bool secret;
    };
    const Case cases[] = {
        {"apikeys.discogs", true}, {"remote_api.token", true}, {"subsonic_server.password", true},
        {"source.plex", true},     {"peer.", true},            {"test-secret.x", true},
        {"apikeys", false},        {"peer", false},            {"APIKEYS.discogs", false},
        {"sync.peers", false},     {"lastfm.config", false},   {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_secret_key(c.key), c.secret) << c.key;
}

// What a start restored is what it may take back: a restored file that the store then
// cannot open is moved aside under a dated name and the store begins anew.
TEST(SnapshotRestore, ARestoredFileThatFailsToOpenIsMovedAsideForANewStore) {
    TempDir dir;
    auto own = dir / "own";
    put_snapshot(dir, "settings-snapshot.db.gz", [](const fs::path& p) { make_settings(p, {{"defaultVolume", "0.4"}}); });
    fs::create_directories(own / "backup");
    fs::rename(dir / "backup" / "settings-snapshot.db.gz", own / "backup" / "settings-snapshot.db.gz");
    make_stats(own / "stats.db", 1);

    PreparedDatabases p;
    capture([&] { p = prepare_databases(own, std::nullopt, {}, "9.1.4"); });
    ASSERT_EQ(p.placed.size(), 1u);
    EXPECT_EQ(p.placed[0].name, "settings.db");
    EXPECT_EQ(p.placed[0].how, PlacedDatabase::How::restored);
    ASSERT_EQ(setting(own / "settings.db", "defaultVolume"), "0.4");

    std::string line;
    auto o = capture([&] { line = undo_placed_database(own, p.placed[0], "file is not a database"); });
    EXPECT_TRUE(line.starts_with("Die wiederhergestellte settings.db ließ sich nicht öffnen (file is not a database) und "
                                 "liegt jetzt unter " +
                                 (own / "settings.db.unusable-").string()))
        << line;
    EXPECT_TRUE(line.ends_with(". Begonnen wird mit einer neuen.")) << line;
    EXPECT_TRUE(contains(o.err, "[Mavelin v9] " + line));
    EXPECT_FALSE(fs::exists(own / "settings.db"));
    std::size_t aside = 0;
    for (const auto& n : names_in(own)) aside += n.starts_with("settings.db.unusable-") ? 1 : 0;
    EXPECT_EQ(aside, 1u);
    EXPECT_TRUE(fs::exists(own / "backup" / "settings-snapshot.db.gz"));  // the snapshot is never changed
}

// The device that wrote the snapshot need not have overwritten what it deleted: a secret it
// replaced long ago still stands in the file's free space, beside the one the restore scrubs.
TEST(SnapshotRestore, ARestoredSettingsFileHoldsNoSecretOfTheSnapshotsPast) {
    // A copy of a file in WAL mode says so in its header: its scrub goes through a log.
    for (std::string_view mode : {"DELETE", "WAL"}) {
        SCOPED_TRACE(mode);
        TempDir dir;
        make_stats(dir / "stats.db", 1);
        {
            auto c = sqlite::Connection::open((dir / "scratch.db").string(), {.pragmas = false});
            c.exec("PRAGMA secure_delete = OFF; CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
            const auto put = [&](std::string_view k, std::string_view v) {
                c.prepare("INSERT OR REPLACE INTO settings VALUES (?1, ?2)").bind_all(k, v).run();
            };
            put("defaultVolume", "0.4");
            put("remote_api.token", "tok-old-secret-0815");
            put("remote_api.token", "tok-new-secret-4711");
            put("source.plex.config", R"({"token":"plex-old-secret-1234"})");
            c.exec("DELETE FROM settings WHERE key = 'source.plex.config'");
            c.exec("PRAGMA journal_mode = " + std::string(mode));
        }
        write_file(dir / "backup" / "settings-snapshot.db.gz", gzip(test::read_file(dir / "scratch.db")));
        Result<bool> r = true;
        capture([&] { r = restore_backup_snapshot(dir.path()); });
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(setting(dir / "settings.db", "defaultVolume"), "0.4");
        EXPECT_EQ(count(dir / "settings.db", "SELECT count(*) FROM settings"), 1);
        for (std::string_view file : {"settings.db", "settings.db-wal", "settings.db-journal"}) {
            if (!fs::exists(dir / std::string(file))) continue;
            const auto bytes = test::read_file(dir / std::string(file));
            for (std::string_view secret : {"tok-old-secret-0815", "tok-new-secret-4711", "plex-old-secret-1234"})
                EXPECT_FALSE(contains(bytes, secret)) << file << ": " << secret;
        }
        expect_no_temp(dir);
    }
}

// The whole way: a start on a full disk goes on with a new statistics store; the next start,
// with room again, has the user's history back.
TEST(SnapshotRestore, TheStartAfterAFullDiskRestoresTheStatistics) {
    TempDir dir;
    auto own = dir / "own";
    make_stats(dir / "s.db", 50);
    write_file(own / "backup" / "stats-snapshot.db.gz", gzip(file_bytes_of_db(dir / "s.db")));

    PreparedDatabases p;
    capture([&] {
        FullDisk full_disk;
        p = prepare_databases(own, std::nullopt, {}, "9.1.4");
        p.backup.complete();
    });
    EXPECT_EQ(p.source, "own");
    ASSERT_EQ(p.notices.size(), 1u);
    EXPECT_FALSE(fs::exists(own / "stats.db"));
    (void)stats::create_stats_database(own, {.start_maintenance = false, .build_query_structures = false});

    capture([&] {
        p = prepare_databases(own, std::nullopt, {}, "9.1.4");
        p.backup.complete();
    });
    EXPECT_EQ(p.source, "restored");
    EXPECT_TRUE(p.notices.empty());
    EXPECT_EQ(count(own / "stats.db", "SELECT count(*) FROM track_stats"), 50);
    EXPECT_FALSE(fs::exists(own / "stats.db.restore-pending"));
    EXPECT_TRUE(fs::exists(own / "backup" / "stats-snapshot.db.gz"));
}

// Played into before the next start, the store stays, and the start that was to bring the
// history back tells the user it did not, once.
TEST(SnapshotRestore, TheStartAfterAFullDiskSaysWhyItLeavesAPlayedStoreAlone) {
    TempDir dir;
    auto own = dir / "own";
    make_stats(dir / "s.db", 50);
    write_file(own / "backup" / "stats-snapshot.db.gz", gzip(file_bytes_of_db(dir / "s.db")));
    const auto start = [&] {
        PreparedDatabases p;
        capture([&] {
            p = prepare_databases(own, std::nullopt, {}, "9.1.4");
            p.backup.complete();
        });
        return p;
    };

    PreparedDatabases p;
    capture([&] {
        FullDisk full_disk;
        p = prepare_databases(own, std::nullopt, {}, "9.1.4");
        p.backup.complete();
    });
    ASSERT_EQ(p.notices.size(), 1u);
    EXPECT_TRUE(contains(p.notices[0], "the next start tries it again")) << p.notices[0];
    {
        auto db = stats::create_stats_database(own, {.start_maintenance = false, .build_query_structures = false});
        db->locked([](sqlite::Connection& c) { c.exec("INSERT INTO track_stats (path, play_count) VALUES ('/m/a.flac', 1)"); });
    }

    p = start();
    EXPECT_EQ(p.source, "own");
    ASSERT_EQ(p.notices.size(), 1u);
    EXPECT_TRUE(p.notices[0].starts_with("Die Statistik aus der Android-Sicherung wurde nicht wiederhergestellt (")) << p.notices[0];
    EXPECT_TRUE(contains(p.notices[0], "already holds 1 track and")) << p.notices[0];
    EXPECT_EQ(count(own / "stats.db", "SELECT count(*) FROM track_stats"), 1);
    EXPECT_TRUE(fs::exists(own / "backup" / "stats-snapshot.db.gz"));

    p = start();
    EXPECT_TRUE(p.notices.empty());
    EXPECT_EQ(count(own / "stats.db", "SELECT count(*) FROM track_stats"), 1);
}

// A check that fails for this machine's reasons (the disk does not read, here a folder where
// the unpacked file's journal would be) says nothing against the snapshot: it stays where it
// is, the error says so, and the next start restores it.
TEST(SnapshotRestore, ACheckThatFailsForTheMachinesReasonsKeepsTheSnapshot) {
    TempDir dir;
    make_stats(dir / "s.db", 5);
    const std::string snapshot = gzip(file_bytes_of_db(dir / "s.db"));
    write_file(dir / "backup" / "stats-snapshot.db.gz", snapshot);
    fs::create_directories(dir / ".backup-restore.tmp-journal" / "in-the-way");

    auto r = restore_snapshot_file(dir.path(), "stats.db", "backup/stats-snapshot.db.gz", "track_stats");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(contains(r.error(), "the snapshot stays in place")) << r.error();
    EXPECT_FALSE(fs::exists(dir / "stats.db"));
    EXPECT_FALSE(fs::exists(dir / ".backup-restore.tmp"));
    EXPECT_EQ(names_in(dir / "backup"), std::vector<std::string>{"stats-snapshot.db.gz"});
    EXPECT_EQ(test::read_file(dir / "backup" / "stats-snapshot.db.gz"), snapshot);

    fs::remove_all(dir / ".backup-restore.tmp-journal");
    auto again = restore_snapshot_file(dir.path(), "stats.db", "backup/stats-snapshot.db.gz", "track_stats");
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_TRUE(again.value());
    EXPECT_EQ(count(dir / "stats.db", "SELECT count(*) FROM track_stats"), 5);
}
