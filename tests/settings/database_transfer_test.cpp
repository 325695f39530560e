// The statistics database as a file: export beside the live store, staged imports, the
// move to a new database folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <stdexcept>
#include <thread>

#include "app_config/export_target.hpp"
#include "settings/database_transfer.hpp"
#include "settings/db_dir.hpp"
#include "settings/db_fixtures.hpp"
#include "stats/stats_database.hpp"
#include "support/next_definition.hpp"
#include "support/private_network.hpp"
#include "support/read_only_file.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

using namespace mavelin;
namespace fs = std::filesystem;
using test::dbfix::count;
using test::dbfix::make_stats;

namespace {

// What runs, once, on the exporting thread as the copy onto another disk begins.
using AtCopy = std::function<void()>;
using CopySlot = test::ArmedFault<AtCopy>;

}  // namespace

// copy_file_range is taken over for this test program: the copy of an export onto another
// disk starts with it. Every call goes on to the C library's.
extern "C" ssize_t copy_file_range(int in, loff_t* in_at, int out, loff_t* out_at, size_t len, unsigned flags) {
    AtCopy at_copy;
    {
        std::lock_guard g(CopySlot::lock());
        if (CopySlot::armed()) {
            at_copy = std::move(*CopySlot::armed());
            CopySlot::armed().reset();
        }
    }
    if (at_copy) at_copy();
    using Fn = ssize_t (*)(int, loff_t*, int, loff_t*, size_t, unsigned);
    static const Fn next = test::next_definition<Fn>("copy_file_range");
    return next(in, in_at, out, out_at, len, flags);
}

namespace {

std::string bytes_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// The live store of a database folder, as the program holds it, with a few rows of its own.
struct Live {
    test::TempDir dir;
    fs::path folder = dir / "db";
    std::shared_ptr<stats::StatsDatabase> stats;
    test::TestApp app;
    Live() {
        stats = stats::create_stats_database(folder, {.start_maintenance = false, .build_query_structures = false});
        add_rows(3);
        app.state().manage(stats);
        app.state().manage(std::make_shared<settings::SharedDbDir>(settings::SharedDbDir{folder}));
    }
    void add_rows(int n) {
        stats->locked([&](sqlite::Connection& c) {
            c.exec("CREATE TABLE IF NOT EXISTS export_probe (n INTEGER)");
            for (int i = 0; i < n; ++i) c.exec("INSERT INTO export_probe VALUES (1)");
        });
    }
    test::Answer call(const std::string& name, json args) { return test::invoke(app, name, std::move(args)); }
    test::Answer export_to(const std::string& target) { return call("export_database", {{"targetPath", target}}); }
    test::Answer import_from(const std::string& source) { return call("import_database", {{"sourcePath", source}}); }
    // Nothing but the three databases and their logs (and a staged import) in the folder.
    std::vector<std::string> strays() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(folder)) {
            auto n = e.path().filename().string();
            if (!n.starts_with("stats.db") && !n.starts_with("library.db") && !n.starts_with("settings.db")) continue;
            if (n == "stats.db" || n == "stats.db-wal" || n == "stats.db-shm" || n == "stats.db.logtie" ||
                n == "stats.db.import-pending")
                continue;
            out.push_back(n);
        }
        return out;
    }
};

}  // namespace

TEST(DatabaseExport, WritesACompactedCopyIntoAMissingFolderAndReplacesAnEarlierOne) {
    Live live;
    const auto target = live.dir / "exports" / "deep" / "backup.db";
    ASSERT_TRUE(live.export_to(target.string()).ok);
    EXPECT_EQ(count(target, "SELECT count(*) FROM export_probe"), 3);
    EXPECT_EQ(count(target, "SELECT count(*) FROM track_stats"), 0);

    // An interrupted export left its temporary copy behind; the next one is not disturbed.
    write(live.folder / "stats.db.export-tmp", "half of an earlier export");
    live.add_rows(2);
    auto second = live.export_to(target.string());
    ASSERT_TRUE(second.ok) << second.text;
    EXPECT_EQ(count(target, "SELECT count(*) FROM export_probe"), 5);
    EXPECT_TRUE(live.strays().empty()) << live.strays()[0];
    EXPECT_FALSE(fs::exists(fs::path(target.string() + ".export-part")));
}

// A name that fills its folder entry leaves no room behind it for the mark of the copy on
// its way there: the export is written all the same, with nothing left beside it.
TEST(DatabaseExport, ANameThatFillsTheFolderEntryIsWritten) {
    Live live;
    const std::string name = std::string(240, 'b') + "\u00e4" + std::string(10, 'k') + ".db";
    ASSERT_EQ(name.size(), 255u);
    const auto target = live.dir / "exports" / name;
    auto r = live.export_to(target.string());
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(count(target, "SELECT count(*) FROM export_probe"), 3);
    EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
}

// A data folder whose name is not UTF-8 (a home folder named in Latin-1 on an older
// system): the export's copy goes to the folder's own bytes, not to a name that only looks
// like it.
TEST(DatabaseExport, ADataFolderNamedInAnotherEncodingStillExports) {
    test::TempDir dir;
    const auto folder = dir / "M\xE9sik";
    auto db = stats::create_stats_database(folder, {.start_maintenance = false, .build_query_structures = false});
    db->locked([](sqlite::Connection& c) { c.exec("INSERT INTO track_stats (path, play_count) VALUES ('/m/a.flac', 3)"); });
    const auto target = dir / "out" / "backup.db";
    const auto r = settings::export_database(*db, folder, target.string());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(count(target, "SELECT play_count FROM track_stats"), 3);
    EXPECT_FALSE(fs::exists(folder / settings::kExportTemporary));
}

TEST(DatabaseExport, RefusesTargetsThatAreNotAbsoluteOrNameALiveFile) {
    Live live;
    fs::create_symlink(live.folder / "stats.db", live.dir / "link.db");
    ASSERT_EQ(::link((live.folder / "stats.db").c_str(), (live.dir / "hard.db").c_str()), 0);
    const auto live_bytes = fs::file_size(live.folder / "stats.db");
    const std::string targets[] = {
        "stats.db",
        "   ",
        "",
        "content://com.android.providers/document/1",
        (live.folder / "stats.db").string(),
        (live.folder / "stats.db-wal").string(),
        (live.folder / "library.db-journal").string(),
        (live.folder / "settings.db").string(),
        (live.folder / "." / "stats.db.import-pending").string(),
        (live.folder / "stats.db.export-tmp").string(),
        (live.folder / "backup.db").string(),  // anything in the database folder
        live.folder.string(),
        (live.dir / "link.db").string(),
        (live.dir / "hard.db").string(),
        // Read as sent, a relative path: the copy would land below the working directory.
        " " + (live.dir / "spaced" / "backup.db").string(),
    };
    for (const auto& t : targets) {
        SCOPED_TRACE(t);
        EXPECT_EQ(live.export_to(t).error(), t.starts_with("/") ? own_file_refusal(t) : export_target_refusal(t));
    }
    EXPECT_EQ(fs::file_size(live.folder / "stats.db"), live_bytes);
    EXPECT_FALSE(fs::exists(live.folder / "stats.db.import-pending"));
    EXPECT_FALSE(fs::exists(fs::path(" " + (live.dir / "spaced").string())));
}

TEST(DatabaseExport, SystemAndLockFailuresHaveTheirTexts) {
    Live live;
    write(live.dir / "plain-file", "x");
    auto folder_failure = live.export_to((live.dir / "plain-file" / "sub" / "x.db").string()).error();
    EXPECT_TRUE(folder_failure.starts_with("Zielordner konnte nicht erstellt werden: ")) << folder_failure;
    EXPECT_NE(folder_failure.find(" (os error "), std::string::npos) << folder_failure;

    // A target that is no file is refused before anything is written, and what is there stays.
    fs::create_directories(live.dir / "taken" / "inside");
    auto copy_failure = live.export_to((live.dir / "taken").string()).error();
    EXPECT_EQ(copy_failure, "Exportziel ist keine gewöhnliche Datei: „" + (live.dir / "taken").string() + "“");
    EXPECT_TRUE(fs::is_directory(live.dir / "taken" / "inside"));
    EXPECT_FALSE(fs::exists(live.dir / "taken.export-part"));
    EXPECT_TRUE(live.strays().empty());

    try {
        live.stats->locked([](sqlite::Connection&) { throw std::runtime_error("crash inside"); });
    } catch (const std::exception&) {
    }
    EXPECT_EQ(live.export_to((live.dir / "after.db").string()).error(), "DB-Lock vergiftet");
}

// A backup onto a stick that is too small: the answer says the disk is full, and the stick
// keeps its earlier backup and nothing of the attempt.
TEST(DatabaseExport, AFullTargetDiskIsNamedAsSuchAndKeepsItsEarlierBackup) {
    MAVELIN_IN_PRIVATE_NETWORK();
    Live live;
    live.stats->locked([](sqlite::Connection& c) {
        c.exec("CREATE TABLE filler (b BLOB);"
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
               "INSERT INTO filler SELECT randomblob(1000) FROM n");
    });
    const auto stick = live.dir / "stick";
    fs::create_directories(stick);
    ASSERT_EQ(::mount("tmpfs", stick.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
    write(stick / "backup.db", "an earlier backup");
    const auto r = live.export_to((stick / "backup.db").string());
    const auto names = test::dbfix::names_in(stick);
    const auto kept = bytes_of(stick / "backup.db");
    ASSERT_EQ(::umount(stick.c_str()), 0) << std::strerror(errno);
    EXPECT_EQ(r.error(), "Export fehlgeschlagen: No space left on device (os error 28)");
    EXPECT_EQ(names, std::vector<std::string>{"backup.db"});
    EXPECT_EQ(kept, "an earlier backup");
    EXPECT_TRUE(live.strays().empty()) << live.strays()[0];
}

// A copy that fails halfway (a full disk, a page that does not read) leaves nothing of itself
// in the database folder: on a full disk its part would keep the store from writing until
// the next start.
TEST(DatabaseExport, ACopyThatFailsLeavesNoPartOfItBehind) {
    test::TempDir dir;
    const auto folder = dir / "db";
    {
        auto db = stats::create_stats_database(folder, {.start_maintenance = false, .build_query_structures = false});
        db->locked([](sqlite::Connection& c) {
            c.exec("CREATE TABLE export_probe (b BLOB)");
            c.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
                   "INSERT INTO export_probe SELECT randomblob(900) FROM n");
        });
    }
    // The table's last pages, which the opening does not read.
    {
        std::fstream f(folder / "stats.db", std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(fs::file_size(folder / "stats.db") - 3 * 4096));
        const std::string noise(4096, '\xA5');
        f.write(noise.data(), static_cast<std::streamsize>(noise.size()));
    }
    auto db = stats::create_stats_database(folder, {.start_maintenance = false, .build_query_structures = false});
    const auto target = dir / "out" / "backup.db";
    const auto r = settings::export_database(*db, folder, target.string());
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with("VACUUM INTO fehlgeschlagen: ")) << r.error();
    for (const auto& e : fs::directory_iterator(folder))
        EXPECT_FALSE(e.path().filename().string().starts_with(std::string(settings::kExportTemporary))) << e.path();
    EXPECT_FALSE(fs::exists(target));
}

TEST(DatabaseImport, BadSourcesAreRefusedAndAnEarlierPendingImportStays) {
    Live live;
    const auto good = live.dir / "good.db";
    make_stats(good, 4);
    ASSERT_TRUE(live.import_from(good.string()).ok);
    const auto pending = live.folder / "stats.db.import-pending";
    const auto staged = bytes_of(pending);
    const auto live_size = fs::file_size(live.folder / "stats.db");

    fs::create_directories(live.dir / "a-folder");
    write(live.dir / "ten.bin", "0123456789");
    write(live.dir / "text.txt", std::string(100, 'a'));
    {
        auto c = sqlite::Connection::open((live.dir / "other.db").string());
        c.exec("CREATE TABLE songs (x)");
    }
    {
        auto c = sqlite::Connection::open((live.dir / "thin.db").string());
        c.exec("CREATE TABLE track_stats (path TEXT PRIMARY KEY, play_count INTEGER); "
               "INSERT INTO track_stats VALUES ('/m/a.flac', 4)");
    }
    // A real statistics database with random bytes over its second page.
    const auto damaged = live.dir / "damaged.db";
    make_stats(damaged, 2000);
    {
        std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
        std::mt19937 rng(7);
        std::string noise(4096, '\0');
        for (auto& ch : noise) ch = static_cast<char>(rng());
        f.seekp(4096);
        f.write(noise.data(), static_cast<std::streamsize>(noise.size()));
    }
    struct Case {
        std::string source;
        std::string expected;  // whole text, or a prefix ending in ": "
    };
    const Case cases[] = {
        {(live.dir / "a-folder").string(), "Quelle ist keine Datei: " + (live.dir / "a-folder").string()},
        {(live.dir / "missing.db").string(), "Quelle ist keine Datei: " + (live.dir / "missing.db").string()},
        {"content://com.android.providers/document/1", "Quelle ist keine Datei: content://com.android.providers/document/1"},
        {(live.dir / "ten.bin").string(), "Quelle ist leer oder beschädigt: unexpected end of file"},
        {(live.dir / "text.txt").string(), "Datei ist keine SQLite-Datenbank."},
        {(live.dir / "other.db").string(), "Datei ist keine Statistik-Datenbank (Tabelle track_stats fehlt)."},
        {(live.dir / "thin.db").string(),
         "Datei ist keine Statistik-Datenbank (es fehlen Spalten: track_stats.title, track_stats.artist, "
         "track_stats.album, track_stats.skip_count, track_stats.complete_count and 5 more)."},
        {damaged.string(), "Kopieren fehlgeschlagen: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        auto error = live.import_from(c.source).error();
        if (c.expected.ends_with(": "))
            EXPECT_TRUE(error.starts_with(c.expected)) << error;
        else
            EXPECT_EQ(error, c.expected);
        EXPECT_EQ(bytes_of(pending), staged);
        EXPECT_TRUE(live.strays().empty()) << live.strays()[0];
    }
    EXPECT_EQ(fs::file_size(live.folder / "stats.db"), live_size);
}

// A backup on a medium, mount or snapshot that takes no new file: the store's own file (in
// WAL mode, as a copy of the data folder or a backup the program kept has it) is read
// alone, as no log lies beside it; a file whose log lies beside it is not read without it.
TEST(DatabaseImport, ABackupInAFolderThatTakesNoFileIsImported) {
    test::TempDir dir;
    {
        auto old = stats::create_stats_database(dir / "old", {.start_maintenance = false, .build_query_structures = false});
        old->locked([](sqlite::Connection& c) {
            c.exec("INSERT INTO track_stats (path, play_count) VALUES ('/m/a.flac', 7), ('/m/b.flac', 2)");
        });
    }
    const auto backup = dir / "backup";
    fs::create_directories(backup);
    fs::copy_file(dir / "old" / "stats.db", backup / "stats.db");
    ASSERT_EQ(bytes_of(backup / "stats.db").substr(18, 2), std::string("\x02\x02")) << "not in WAL mode";
    make_stats(backup / "logged.db", 1);
    {
        auto c = sqlite::Connection::open((backup / "logged.db").string());
        c.set_autocheckpoint(0);
        c.exec("INSERT INTO track_stats (path) VALUES ('/m/in-the-log.flac')");
        write(backup / "copied-log.db", bytes_of(backup / "logged.db"));
        write(backup / "copied-log.db-wal", bytes_of(backup / "logged.db-wal"));
    }
    const auto folder = dir / "db";
    fs::create_directories(folder);
    test::ReadOnlyFile read_only(backup);
    if (!read_only.read_only()) GTEST_SKIP() << "no folder here can be made read-only";

    auto r = settings::import_database((backup / "stats.db").string(), folder);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(count(folder / "stats.db.import-pending", "SELECT sum(play_count) FROM track_stats"), 9);
    EXPECT_EQ(test::dbfix::names_in(backup), (std::vector<std::string>{"copied-log.db", "copied-log.db-wal", "logged.db",
                                                                     "stats.db"}));

    // Read alone, it would lose the row in its log.
    auto logged = settings::import_database((backup / "copied-log.db").string(), folder);
    EXPECT_FALSE(logged.ok());
    EXPECT_EQ(count(folder / "stats.db.import-pending", "SELECT sum(play_count) FROM track_stats"), 9);
}

// The export replaces its target by a rename: over a device or a pipe that would put a
// regular file where the system had something else (as root, /dev/null itself).
TEST(DatabaseExport, ATargetThatIsNeitherARegularFileNorANewNameIsRefused) {
    Live live;
    const auto fifo = live.dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink(fifo, live.dir / "to-pipe");
    fs::create_directories(live.dir / "a-folder");
    // /dev/null itself only through a link: a faulty export would replace the link, never
    // the machine's device.
    fs::create_symlink("/dev/null", live.dir / "to-null");
    std::vector<std::string> targets{fifo.string(), (live.dir / "to-pipe").string(), (live.dir / "a-folder").string(),
                                     (live.dir / "to-null").string()};
    const auto device = live.dir / "zero";
    const bool have_device = ::mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0;
    if (have_device) targets.push_back(device.string());
    for (const auto& t : targets) {
        SCOPED_TRACE(t);
        EXPECT_EQ(live.export_to(t).error(), "Exportziel ist keine gewöhnliche Datei: „" + t + "“");
    }
    struct stat st {};
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_EQ(::lstat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    if (have_device) {
        ASSERT_EQ(::lstat(device.c_str(), &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
    }
    EXPECT_TRUE(fs::is_directory(live.dir / "a-folder"));
    // A regular file and a new name still take the export.
    write(live.dir / "old.db", "earlier");
    EXPECT_TRUE(live.export_to((live.dir / "old.db").string()).ok);
    EXPECT_TRUE(live.export_to((live.dir / "new.db").string()).ok);
    EXPECT_EQ(count(live.dir / "new.db", "SELECT count(*) FROM export_probe"), 3);
    if (!have_device) GTEST_SKIP() << "no character device could be made here (mknod not permitted)";
}

// A backup file kept elsewhere (another disk, a synchronised folder) and reached through a
// link: the file is what the user chose, so it gets the export, and the link stays.
TEST(DatabaseExport, ATargetReachedThroughALinkIsTheFileItNames) {
    Live live;
    const auto elsewhere = live.dir / "nas" / "mavelin";
    write(elsewhere / "latest.db", "an earlier backup");
    fs::create_directories(live.dir / "backups");
    fs::create_symlink(elsewhere / "latest.db", live.dir / "backups" / "absolute.db");
    fs::create_symlink("../nas/mavelin/latest.db", live.dir / "backups" / "relative.db");
    fs::create_symlink("relative.db", live.dir / "backups" / "chained.db");
    for (const char* link : {"absolute.db", "relative.db", "chained.db"}) {
        SCOPED_TRACE(link);
        live.add_rows(1);
        const auto target = live.dir / "backups" / link;
        auto r = live.export_to(target.string());
        ASSERT_TRUE(r.ok) << r.text;
        EXPECT_TRUE(fs::is_symlink(target));
        EXPECT_EQ(count(elsewhere / "latest.db", "SELECT count(*) FROM export_probe"),
                  count(live.folder / "stats.db", "SELECT count(*) FROM export_probe"));
        EXPECT_EQ(test::dbfix::names_in(elsewhere), std::vector<std::string>{"latest.db"});
        EXPECT_EQ(test::dbfix::names_in(live.dir / "backups"),
                  (std::vector<std::string>{"absolute.db", "chained.db", "relative.db"}));
    }
}

// What the import brings is the user's history as much as the live store.
TEST(DatabaseImport, TheStagedFileAndTheStoreItBecomesArePrivate) {
    Live live;
    const mode_t before = ::umask(022);
    make_stats(live.dir / "from.db", 2);
    ASSERT_TRUE(live.import_from((live.dir / "from.db").string()).ok);
    auto mode = [](const fs::path& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 07777;
    };
    EXPECT_EQ(mode(live.folder / "stats.db.import-pending"), 0600u);
    ASSERT_TRUE(settings::apply_pending_import(live.folder).ok());
    {
        auto opened = stats::create_stats_database(live.folder, {.start_maintenance = false});
        EXPECT_EQ(mode(live.folder / "stats.db"), 0600u);
        EXPECT_EQ(mode(live.folder / "stats.db-wal"), 0600u);
    }
    ::umask(before);
}

TEST(DatabaseImport, ALaterImportReplacesTheStagedOneAndTheNextStartAppliesIt) {
    Live live;
    make_stats(live.dir / "first.db", 1);
    make_stats(live.dir / "second.db", 6);
    ASSERT_TRUE(live.import_from((live.dir / "first.db").string()).ok);
    ASSERT_TRUE(live.import_from((live.dir / "second.db").string()).ok);
    EXPECT_EQ(count(live.folder / "stats.db.import-pending", "SELECT count(*) FROM track_stats"), 6);
    EXPECT_EQ(count(live.folder / "stats.db", "SELECT count(*) FROM export_probe"), 3);  // live untouched
    auto applied = settings::apply_pending_import(live.folder);
    ASSERT_TRUE(applied.ok()) << applied.error();
    EXPECT_TRUE(applied.value());
    EXPECT_EQ(count(live.folder / "stats.db", "SELECT count(*) FROM track_stats"), 6);
}

// Imports run as tasks of their own, and two may run at once (a second click): each stages
// under the one candidate name, so an import that answers success must have staged its own
// file, not the other one's.
TEST(DatabaseImport, TwoAtOnceEachAnswerForWhatTheyStaged) {
    test::TempDir dir;
    make_stats(dir / "three.db", 3);
    make_stats(dir / "five.db", 5);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const auto folder = dir / ("db" + std::to_string(round));
        fs::create_directories(folder);
        Result<void> three, five;
        std::thread a([&] { three = settings::import_database((dir / "three.db").string(), folder); });
        std::thread b([&] { five = settings::import_database((dir / "five.db").string(), folder); });
        a.join();
        b.join();
        ASSERT_TRUE(three.ok()) << three.error();
        ASSERT_TRUE(five.ok()) << five.error();
        const auto staged = count(folder / "stats.db.import-pending", "SELECT count(*) FROM track_stats");
        EXPECT_TRUE(staged == 3 || staged == 5) << staged;
        EXPECT_FALSE(fs::exists(folder / settings::kImportCandidate));
    }
}

TEST(CreateNewDatabase, PointsTheNextStartAtTheTargetsFolder) {
    test::TempDir dir;
    const auto app_data = dir / "config" / "app";
    write(dir / "plain-file", "x");
    make_stats(dir / "used" / "stats.db");
    const std::string used_text =
        "Im gewählten Ordner existiert bereits eine 'stats.db'. Wähle einen anderen Ordner — oder nutze "
        "'DB importieren', wenn du diese Datei verwenden möchtest. (Pfad: " +
        (dir / "used" / "stats.db").string() + ")";
    struct Case {
        std::string target;
        std::string expected;
    };
    const Case cases[] = {
        {"", "Ungültiger Zielpfad"},
        {"/", "Ungültiger Zielpfad"},
        {"stats.db", "Zielordner ist leer"},
        {"relative/stats.db", "Ungültiger Zielpfad"},
        {"content://com.android.providers/tree/1", "Ungültiger Zielpfad"},
        // Read back trimmed, the redirect would name a folder without the blank.
        {(dir / "Musik DB " / "stats.db").string(), "Ungültiger Zielpfad"},
        {(dir / "used" / "anything.db").string(), used_text},
        {(dir / "plain-file" / "sub" / "stats.db").string(), "Zielordner konnte nicht erstellt werden: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto r = settings::create_new_database(c.target, app_data);
        ASSERT_FALSE(r.ok());
        if (c.expected.ends_with(": "))
            EXPECT_TRUE(r.error().starts_with(c.expected)) << r.error();
        else
            EXPECT_EQ(r.error(), c.expected);
        EXPECT_FALSE(fs::exists(app_data / "db_path_override.txt"));
    }
    // A second instance on a folder of its own: the redirect is what the first one reads.
    EXPECT_EQ(settings::create_new_database((dir / "new place" / "stats.db").string(), app_data, dir / "second")
                  .error(),
              "Der Datenordner ist über MAVELIN_DATA_DIR festgelegt (" + (dir / "second").string() +
                  "); ein neuer Ordner würde beim Neustart nicht verwendet.");
    EXPECT_FALSE(fs::exists(app_data / "db_path_override.txt"));
    EXPECT_FALSE(fs::exists(dir / "new place"));
    EXPECT_TRUE(settings::create_new_database((dir / "x" / "y").string(), std::nullopt)
                    .error()
                    .starts_with("App-Data-Dir nicht verfügbar: "));
    EXPECT_TRUE(settings::create_new_database((dir / "x" / "y").string(), dir / "plain-file" / "app")
                    .error()
                    .starts_with("App-Data-Dir nicht erstellbar: "));

    // The file name need not be stats.db; no database appears now.
    ASSERT_TRUE(settings::create_new_database((dir / "new place" / "notes.txt").string(), app_data).ok());
    EXPECT_EQ(bytes_of(app_data / "db_path_override.txt"), (dir / "new place").string());
    EXPECT_TRUE(fs::is_directory(dir / "new place"));
    EXPECT_FALSE(fs::exists(dir / "new place" / "stats.db"));
    auto resolved = settings::resolve_db_dir(app_data, std::nullopt);
    EXPECT_EQ(resolved.folder, dir / "new place");
    EXPECT_EQ(resolved.source, "override");
}

// A valid export whose author added statements of their own: a trigger that empties the
// history on the next play, one under a name of the store's own with another body, a view
// and an index. Every way such a file replaces the store drops them before it does, and the
// next play counts as one play.
TEST(DatabaseImport, TriggersViewsAndIndexesTheStoreDoesNotMakeAreDroppedOnEveryWayIn) {
    const char* kForeign =
        "CREATE TRIGGER wipe AFTER INSERT ON play_sessions BEGIN DELETE FROM play_sessions "
        "WHERE id <> new.id; UPDATE track_stats SET play_count = 0, rating = 0; END;"
        "DROP TRIGGER trg_summary_sessions_insert;"
        "CREATE TRIGGER trg_summary_sessions_insert AFTER INSERT ON play_sessions BEGIN "
        "UPDATE track_stats SET rating = 0; END;"
        "CREATE VIEW everything AS SELECT * FROM track_stats;"
        "CREATE INDEX by_rating ON track_stats (rating);";
    struct Way {
        const char* what;
        std::function<void(const fs::path& file, const fs::path& folder)> bring;
    };
    const Way ways[] = {
        {"import",
         [](const fs::path& file, const fs::path& folder) {
             fs::create_directories(folder);
             ASSERT_TRUE(settings::import_database(file.string(), folder).ok());
         }},
        {"an import staged by an earlier version",
         [](const fs::path& file, const fs::path& folder) {
             fs::create_directories(folder);
             fs::copy_file(file, folder / settings::kPendingImport);
         }},
        {"snapshot restore",
         [](const fs::path& file, const fs::path& folder) {
             write(folder / "backup" / "stats-snapshot.db.gz", test::dbfix::gzip(bytes_of(file)));
         }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.what);
        test::TempDir dir;
        const auto exported = dir / "export.db";
        {
            auto source = stats::create_stats_database(dir / "source", {.start_maintenance = false});
            source->locked([](sqlite::Connection& c) {
                for (int i = 0; i < 6; ++i) {
                    c.prepare("INSERT INTO track_stats (path, play_count, rating) VALUES (?1, 2, 4)")
                        .bind(1, "/m/" + std::to_string(i) + ".flac")
                        .run();
                    c.prepare("INSERT INTO play_sessions (path, started_at) VALUES (?1, '2026-01-01T10:00:00Z')")
                        .bind(1, "/m/" + std::to_string(i) + ".flac")
                        .run();
                }
            });
            ASSERT_TRUE(settings::export_database(*source, dir / "source", exported.string()).ok());
        }
        {
            auto c = sqlite::Connection::open(exported.string(), {.pragmas = false});
            c.exec(kForeign);
        }
        const auto folder = dir / "own";
        const auto o = test::dbfix::capture([&] {
            way.bring(exported, folder);
            settings::prepare_databases(folder, std::nullopt, {});
        });
        for (const char* dropped : {"trigger trg_summary_sessions_insert", "trigger wipe", "view everything",
                                    "index by_rating", "which the program does not create"})
            EXPECT_TRUE(test::dbfix::contains(o.out, dropped)) << dropped << "\n" << o.out;
        auto store = stats::create_stats_database(folder, {.start_maintenance = false});
        store->locked([](sqlite::Connection& c) {
            c.exec("INSERT INTO play_sessions (path, started_at) VALUES ('/m/0.flac', '2026-01-02T10:00:00Z')");
        });
        const auto db = folder / "stats.db";
        store.reset();
        EXPECT_EQ(count(db, "SELECT count(*) FROM play_sessions"), 7);
        EXPECT_EQ(count(db, "SELECT count(*) FROM track_stats WHERE rating = 4 AND play_count = 2"), 6);
        EXPECT_EQ(count(db, "SELECT count(*) FROM sqlite_master WHERE name IN ('wipe', 'everything', 'by_rating')"), 0);
        // The store's own trigger is back, with its own body.
        EXPECT_EQ(count(db, "SELECT count(*) FROM sqlite_master WHERE name = 'trg_summary_sessions_insert' "
                            "AND sql NOT LIKE '%rating = 0%'"),
                  1);
    }
}

// A folder the program cannot write in (a read-only medium or share) or one on a full disk
// (which still takes an empty file) is no new database folder: the restart that follows
// would find no store it can open and end at once, and so would every later start. The
// answer names the reason, and the next start keeps the folder it had.
TEST(CreateNewDatabase, AFolderThatTakesNoFileOrHasNoRoomIsRefused) {
    MAVELIN_IN_PRIVATE_NETWORK();
    struct Case {
        const char* what;
        const char* options;
        unsigned long remount;
        const char* expected;
    };
    const Case cases[] = {
        {"read-only", nullptr, MS_RDONLY, "Zielordner ist nicht beschreibbar: Read-only file system (os error 30)"},
        {"full", "size=1m", 0, "Zielordner ist nicht beschreibbar: No space left on device (os error 28)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const auto app_data = dir / "config" / "app";
        const auto share = dir / "share";
        fs::create_directories(share);
        ASSERT_EQ(::mount("tmpfs", share.c_str(), "tmpfs", 0, c.options), 0) << std::strerror(errno);
        fs::create_directories(share / "music");
        if (c.remount) {
            ASSERT_EQ(::mount(nullptr, share.c_str(), nullptr, MS_REMOUNT | c.remount, c.options), 0)
                << std::strerror(errno);
        }
        const auto r = settings::create_new_database((share / "music" / "stats.db").string(), app_data);
        const auto left = test::dbfix::names_in(share / "music");
        ASSERT_EQ(::umount(share.c_str()), 0) << std::strerror(errno);
        EXPECT_EQ(r.error(), c.expected);
        EXPECT_FALSE(fs::exists(app_data / "db_path_override.txt"));
        EXPECT_TRUE(left.empty());
    }
}

// A backup exported again over an earlier one keeps who may read it: the user's listening
// history, kept to themselves or shared with their group, must not become everyone's, nor
// leave the group it was shared with, on the store's own disk as on another one.
TEST(DatabaseExport, AReplacedBackupKeepsItsMode) {
    MAVELIN_IN_PRIVATE_NETWORK();
    Live live;
    const mode_t before = ::umask(022);
    const auto stick = live.dir / "stick";
    fs::create_directories(stick);
    ASSERT_EQ(::mount("tmpfs", stick.c_str(), "tmpfs", 0, "size=4m"), 0) << std::strerror(errno);
    for (const auto& folder : {live.dir / "backups", stick}) {
        for (const mode_t mode : {mode_t{0600}, mode_t{0640}}) {
            SCOPED_TRACE(folder.string() + " " + std::to_string(mode));
            const auto target = folder / "backup.db";
            write(target, "an earlier backup");
            ASSERT_EQ(::chmod(target.c_str(), mode), 0);
            ASSERT_EQ(::chown(target.c_str(), 4241, 4242), 0);
            const auto r = live.export_to(target.string());
            ASSERT_TRUE(r.ok) << r.text;
            EXPECT_EQ(count(target, "SELECT count(*) FROM export_probe"), 3);
            struct stat st {};
            ASSERT_EQ(::stat(target.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, mode);
            EXPECT_EQ(st.st_uid, 4241u);
            EXPECT_EQ(st.st_gid, 4242u);
        }
    }
    ::umask(before);
    EXPECT_EQ(::umount(stick.c_str()), 0) << std::strerror(errno);
}

// A backup onto a slow stick, or a share that stops answering, takes its time copying; the
// statistics wait only for the compacted copy in the database folder, not for the stick, so
// a play that starts meanwhile is recorded at once, at its own time. The backup holds the
// store as it was when the copy was taken.
TEST(DatabaseExport, TheStoreIsNotHeldWhileTheCopyGoesToTheTarget) {
    MAVELIN_IN_PRIVATE_NETWORK();
    Live live;
    const auto stick = live.dir / "stick";
    fs::create_directories(stick);
    ASSERT_EQ(::mount("tmpfs", stick.c_str(), "tmpfs", 0, "size=4m"), 0) << std::strerror(errno);
    std::future<void> play;
    bool recorded_during_copy = false;
    {
        std::lock_guard g(CopySlot::lock());
        CopySlot::armed() = [&] {
            play = std::async(std::launch::async, [&] { live.add_rows(1); });
            // Bounded only so that a store held for the copy fails the test instead of hanging
            // it (well within the time the command's answer is waited for).
            recorded_during_copy = play.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        };
    }
    const auto r = live.export_to((stick / "backup.db").string());
    {
        std::lock_guard g(CopySlot::lock());
        CopySlot::armed().reset();
    }
    ASSERT_TRUE(r.ok) << r.text;
    ASSERT_TRUE(play.valid());
    play.get();
    EXPECT_TRUE(recorded_during_copy);
    EXPECT_EQ(count(stick / "backup.db", "SELECT count(*) FROM export_probe"), 3);
    EXPECT_EQ(count(live.folder / "stats.db", "SELECT count(*) FROM export_probe"), 4);
    EXPECT_TRUE(live.strays().empty()) << live.strays()[0];
    EXPECT_EQ(::umount(stick.c_str()), 0) << std::strerror(errno);
}

// A backup onto a stick cut off by the program's end leaves its part file beside the target,
// and backup names carry the date, so no later backup writes that name again: the next
// backup into the folder clears what such exports left, and only that.
TEST(DatabaseExport, ALaterBackupClearsThePartFilesOfBackupsThatNeverFinished) {
    MAVELIN_IN_PRIVATE_NETWORK();
    Live live;
    const auto stick = live.dir / "stick";
    fs::create_directories(stick);
    ASSERT_EQ(::mount("tmpfs", stick.c_str(), "tmpfs", 0, "size=4m"), 0) << std::strerror(errno);
    const pid_t ended = ::fork();
    ASSERT_GE(ended, 0);
    if (ended == 0) {
        {
            std::lock_guard g(CopySlot::lock());
            CopySlot::armed() = [] { ::raise(SIGKILL); };
        }
        (void)settings::export_database(*live.stats, live.folder, (stick / "stats-2027-01-01.db").string());
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(ended, &status, 0), ended);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(test::dbfix::names_in(stick), std::vector<std::string>{"stats-2027-01-01.db.export-part"});

    // Half of a backup copied by hand, one another program's export still writes, and a
    // file of the user's that merely ends so.
    write(stick / "stats-2026-12-24.db.export-part", std::string("SQLite format 3\0half", 20));
    write(stick / "stats-live.db.export-part", std::string("SQLite format 3\0busy", 20));
    write(stick / "notes.export-part", "mine");
    const int writing = ::open((stick / "stats-live.db.export-part").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(writing, 0);
    ASSERT_EQ(::flock(writing, LOCK_EX), 0);

    const auto r = live.export_to((stick / "stats-2027-01-02.db").string());
    const auto names = test::dbfix::names_in(stick);
    ::close(writing);
    ASSERT_EQ(::umount(stick.c_str()), 0) << std::strerror(errno);
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(names, (std::vector<std::string>{"notes.export-part", "stats-2027-01-02.db", "stats-live.db.export-part"}));
}

// A store the data folder links to (kept on another disk or in a synced folder) is the live
// store as much as one in the folder: a backup saved over it, or over the log beside it,
// would take its place under the running program, whose plays from then on went to a file
// no longer there. Other names in its folder take a backup.
TEST(DatabaseExport, AStoreTheDataFolderLinksToIsNoTarget) {
    test::TempDir dir;
    const auto elsewhere = dir / "synced";
    const auto folder = dir / "db";
    (void)stats::create_stats_database(elsewhere, {.start_maintenance = false, .build_query_structures = false});
    fs::create_directories(folder);
    fs::create_symlink(elsewhere / "stats.db", folder / "stats.db");
    auto store = stats::create_stats_database(folder, {.start_maintenance = false, .build_query_structures = false});
    test::TestApp app;
    app.state().manage(store);
    app.state().manage(std::make_shared<settings::SharedDbDir>(settings::SharedDbDir{folder}));
    const auto before = bytes_of(elsewhere / "stats.db");
    for (const auto& t : {elsewhere / "stats.db", elsewhere / "stats.db-wal", elsewhere / "stats.db-shm",
                          elsewhere / "." / "stats.db"}) {
        SCOPED_TRACE(t.string());
        EXPECT_EQ(test::invoke(app, "export_database", json{{"targetPath", t.string()}}).error(), own_file_refusal(t.string()));
    }
    EXPECT_EQ(bytes_of(elsewhere / "stats.db"), before);
    auto beside = test::invoke(app, "export_database", json{{"targetPath", (elsewhere / "backup.db").string()}});
    EXPECT_TRUE(beside.ok) << beside.text;
}
