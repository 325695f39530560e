/*
 * These tests pin down how the program picks its data folder and how it copies and swaps the
 * database files inside it. The folder and file tests build their own temporary folder, fill it
 * through the fixtures, call the function under test and then check what it returned, what it left
 * on disk and what it printed. The import tests prepare their pending file with
 * backup_database_file, so a broken copy shows up there as well. Row counts differ between the
 * databases of one test, so a count tells which of them ended up under a name.
 */
#include <gtest/gtest.h>

#include "db_fixtures.hpp"
#include "settings/db_dir.hpp"
#include "support/test_app.hpp"

using namespace mavelin;
using namespace mavelin::settings;
using namespace mavelin::test::dbfix;
namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;


// Empty text and a null value must both give nullopt and not an empty path, which would otherwise
// pass for a chosen folder. The first guards sit in blocks of their own so that each is destroyed
// before the next one sets the same variable.
TEST(DataDirOverride, EmptyCountsAsAbsent) {
    {
        test::EnvGuard env("MAVELIN_DATA_DIR", "");
        EXPECT_EQ(data_dir_override(), std::nullopt);
    }
    {
        test::EnvGuard env("MAVELIN_DATA_DIR", nullptr);
        EXPECT_EQ(data_dir_override(), std::nullopt);
    }
    {
        test::EnvGuard env("MAVELIN_DATA_DIR", "/srv/mavelin");
        EXPECT_EQ(data_dir_override(), fs::path("/srv/mavelin"));
    }
    // A relative one names the folder below where this start was made, and is announced,
    // locked and shown (the welcome notice's path) as that folder, not as the bare text.
    test::EnvGuard env("MAVELIN_DATA_DIR", "music-stats/db");
    // The expected path is built from the working directory at this moment, so the test holds
    // wherever it is started from.
    EXPECT_EQ(data_dir_override(), fs::current_path() / "music-stats/db");
}

// The order under test is environment, then redirect file, then the default folder. A redirect
// that can't be used never stops the start: it falls back to the default folder, with a message
// unless it holds only blanks.
TEST(ResolveDbDir, RulesInOrder) {
    TempDir dir;
    const auto def = dir / "own";
    const auto other = dir / "elsewhere";
    fs::create_directories(other);
    write_file(dir / "a-file", "x");

    // want_out and want_err are looked for as parts of the output, because the full lines carry
    // temporary paths. An empty want_err is stricter: nothing at all may be printed to stderr.
    struct Case {
        const char* name;
        std::optional<std::string> override_file;  // content of db_path_override.txt
        bool env = false;
        std::string want_source;
        fs::path want_folder;
        std::string want_out, want_err;
    };
    // The first case supplies a usable redirect as well, so it shows precedence and not just that
    // the environment works. The zeroed cases use the count constructor because a literal would
    // end at its first zero byte. In the case zeroed after its folder, the text before the zeros
    // names a real folder, so code that stopped at the first zero would wrongly answer "override".
    const Case cases[] = {
        {"env wins and is created", other.string(), true, "env", dir / "env" / "new", "Using MAVELIN_DATA_DIR: ", ""},
        {"redirect with a line break", other.string() + "\n", false, "override", other,
         "Using user-overridden database dir: " + other.string(), ""},
        {"redirect of blanks is ignored silently", std::string(" \t\r\n"), false, "own", def, "Using own database dir: ", ""},
        {"redirect naming a file", (dir / "a-file").string(), false, "own", def, "Using own database dir: ",
         "db_path_override.txt points to '" + (dir / "a-file").string() + "' which is not a directory; ignoring."},
        {"dangling redirect", (dir / "gone").string(), false, "own", def, "Using own database dir: ",
         "which is not a directory; ignoring."},
        {"redirect that is not UTF-8", std::string("/tmp/\xFF\xFE"), false, "own", def, "Using own database dir: ",
         "db_path_override.txt is not UTF-8 text; ignoring."},
        {"zeroed redirect", std::string(64, '\0'), false, "own", def, "Using own database dir: ",
         "db_path_override.txt does not hold the path of a folder; ignoring."},
        {"redirect zeroed after its folder", other.string() + std::string(64, '\0'), false, "own", def,
         "Using own database dir: ", "db_path_override.txt does not hold the path of a folder; ignoring."},
        {"no redirect", std::nullopt, false, "own", def, "Using own database dir: ", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both folders go before each round, so no redirect file survives into the next case, "no
        // redirect" above all. It also means an env folder that exists afterwards was made by
        // resolve_db_dir.
        fs::remove_all(def);
        fs::remove_all(dir / "env");
        if (c.override_file) write_file(def / "db_path_override.txt", *c.override_file);
        std::optional<fs::path> env;
        // Neither "env" nor "new" exists here, so the missing parent has to be created too.
        if (c.env) env = dir / "env" / "new";
        ResolvedDbDir r;
        auto o = capture([&] { r = resolve_db_dir(def, env); });
        EXPECT_EQ(r.source, c.want_source);
        EXPECT_EQ(r.folder, c.want_folder);
        EXPECT_TRUE(fs::is_directory(r.folder));
        EXPECT_TRUE(contains(o.out, c.want_out)) << o.out;
        if (c.want_err.empty())
            EXPECT_EQ(o.err, "");
        else
            EXPECT_TRUE(contains(o.err, c.want_err)) << o.err;
    }
}

// The desktop program and the console start from different working directories; a
// relative redirect must lead both to the same folder, the one beside the redirect file.
TEST(ResolveDbDir, RelativeRedirectIsReadFromTheDefaultFolder) {
    TempDir dir;
    const auto def = dir / "own";
    fs::create_directories(dir / "elsewhere");
    fs::create_directories(def / "sub");
    fs::create_directories(dir / "far" / "away");
    // The working directory belongs to the whole process, so it must be put back even when the
    // test ends early. Being declared after dir, this object is destroyed first, and the process
    // has left the temporary folder by the time dir goes.
    struct Cwd {
        fs::path before = fs::current_path();
        ~Cwd() { fs::current_path(before); }
    } restore;
    // Seen from far/away, "../elsewhere" would mean far/elsewhere, which doesn't exist, so a
    // redirect read against the working directory fails here. With def as the working directory
    // both readings agree.
    for (const auto& cwd : {dir / "far" / "away", def}) {
        SCOPED_TRACE(cwd.string());
        fs::current_path(cwd);
        // Paths compare by their text, so the folder must come back as def/../elsewhere with the
        // ".." still in it. The line break after the first text must be trimmed before joining.
        for (const auto& [text, want] : {std::pair<std::string, fs::path>{"../elsewhere\r\n", def / "../elsewhere"},
                                         {"sub", def / "sub"}}) {
            write_file(def / "db_path_override.txt", text);
            ResolvedDbDir r;
            auto o = capture([&] { r = resolve_db_dir(def, std::nullopt); });
            EXPECT_EQ(r.source, "override") << o.err;
            EXPECT_EQ(r.folder, want);
            EXPECT_TRUE(contains(o.out, "Using user-overridden database dir: " + want.string())) << o.out;
        }
    }
}

// A home folder that takes no new folder (read-only, or a file where a folder should be):
// the start ends, and the line it ends with must name the cause, not the missing lock file
// or store that follows from it.
TEST(ResolveDbDir, FolderThatCannotBeMadeSaysWhy) {
    // A regular file stands where the home folder should be. Creating anything below it fails for
    // root too, which a folder with read-only permissions would not guarantee.
    TempDir dir;
    write_file(dir / "home", "not a folder");
    const auto def = dir / "home" / ".config" / "com.mavelin.v9";
    const auto env = dir / "home" / "elsewhere";
    // The empty optional tests the default folder, with several levels missing, and the other the
    // environment's folder. In both the folder is still returned though it could not be made.
    for (const auto& override_dir : {std::optional<fs::path>{}, std::optional<fs::path>{env}}) {
        const auto folder = override_dir ? env : def;
        SCOPED_TRACE(folder.string());
        ResolvedDbDir r;
        auto o = capture([&] { r = resolve_db_dir(def, override_dir); });
        EXPECT_EQ(r.folder, folder);
        EXPECT_TRUE(contains(o.err, "The data folder " + folder.string() + " cannot be created: Not a directory"))
            << o.err;
    }
}

// On Linux a folder can be opened for reading and only the read itself fails, so a successful open
// does not prove that there is text.
TEST(ResolveDbDir, UnreadableRedirectIsLoggedAndIgnored) {
    TempDir dir;
    fs::create_directories(dir / "db_path_override.txt");  // a folder cannot be read as text
    ResolvedDbDir r;
    auto o = capture([&] { r = resolve_db_dir(dir.path(), std::nullopt); });
    EXPECT_EQ(r.source, "own");
    EXPECT_TRUE(contains(o.err, "db_path_override.txt could not be read")) << o.err;
}

TEST(VacuumIntoCopy, CopiesContentStillInTheWriteAheadLog) {
    TempDir dir;
    auto src = dir / "live.db";
    auto live = sqlite::Connection::open(src.string());
    // With automatic checkpoints off, the three rows stay in the log. The connection has to stay
    // open during the copy, since closing the last one normally folds the log into the file and
    // removes it. The size check below confirms that the log really holds something.
    live.exec("PRAGMA wal_autocheckpoint = 0; CREATE TABLE t (x); INSERT INTO t VALUES (1), (2), (3)");
    ASSERT_GT(fs::file_size(dir / "live.db-wal"), 0u);

    auto dst = dir / "it's a copy.db";  // the destination is bound, not spliced into SQL
    ASSERT_TRUE(vacuum_into_copy(src, dst).ok());
    EXPECT_EQ(count(dst, "SELECT count(*) FROM t"), 3);

    // A missing source must be an error. Creating it on opening would give a successful copy of an
    // empty database.
    auto missing = vacuum_into_copy(dir / "nope.db", dir / "x.db");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "unable to open database file");
}

// The copy goes by way of the target's name plus ".tmp", so that name is checked after a refusal,
// a failure and a success alike.
TEST(BackupDatabaseFile, RefusesAnExistingTargetAndLeavesNoTemporaryFile) {
    TempDir dir;
    make_stats(dir / "stats.db", 2);
    write_file(dir / "target.db", "keep me");
    auto r = backup_database_file(dir / "stats.db", dir / "target.db");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), (dir / "target.db").string() + " already exists");
    EXPECT_EQ(test::read_file(dir / "target.db"), "keep me");
    EXPECT_FALSE(fs::exists(dir / "target.db.tmp"));

    // A source that is no database: an error and no file of either name.
    write_file(dir / "junk.db", std::string(4096, 'j'));
    // The junk fills 4096 bytes because SQLite takes a file of no bytes for a valid empty
    // database, and the failure would not occur.
    auto bad = backup_database_file(dir / "junk.db", dir / "out.db");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "file is not a database");
    EXPECT_FALSE(fs::exists(dir / "out.db"));
    EXPECT_FALSE(fs::exists(dir / "out.db.tmp"));

    ASSERT_TRUE(backup_database_file(dir / "stats.db", dir / "good.db").ok());
    EXPECT_EQ(count(dir / "good.db", "SELECT count(*) FROM track_stats"), 2);
    EXPECT_FALSE(fs::exists(dir / "good.db.tmp"));
}

// The pre-migration backup's way: the file as it is, with what only the write-ahead log
// holds, whether or not another connection has the database open at that moment.
TEST(BackupDatabaseFile, AsIsCopiesTheWriteAheadLogAloneOrWithTheFileInUse) {
    TempDir dir;
    {
        // Both files are copied while this connection is open; once the block ends, its close may
        // merge and delete the log.
        auto live = sqlite::Connection::open((dir / "live.db").string());
        live.exec("PRAGMA wal_autocheckpoint = 0; CREATE TABLE t (x); INSERT INTO t VALUES (1), (2), (3)");
        // What a process that ended without closing leaves: the file and its log.
        fs::copy_file(dir / "live.db", dir / "crashed.db");
        fs::copy_file(dir / "live.db-wal", dir / "crashed.db-wal");
    }
    ASSERT_GT(fs::file_size(dir / "crashed.db-wal"), 0u);
    ASSERT_TRUE(backup_database_file(dir / "crashed.db", dir / "alone.db", CopyKind::as_is).ok());
    EXPECT_EQ(count(dir / "alone.db", "SELECT count(*) FROM t"), 3);
    // The source is counted as well: copying must not cost it the rows that were only in its log.
    EXPECT_EQ(count(dir / "crashed.db", "SELECT count(*) FROM t"), 3);
    EXPECT_FALSE(fs::exists(dir / "alone.db.tmp"));

    // Held open (the console program, say), with rows in its log: copied all the same, and
    // the other connection goes on writing.
    auto other = sqlite::Connection::open((dir / "crashed.db").string());
    // The checkpoint setting belongs to a connection and is not stored in the file, so it is given
    // again here to keep row 4 in the log.
    other.exec("PRAGMA wal_autocheckpoint = 0; INSERT INTO t VALUES (4)");
    ASSERT_TRUE(backup_database_file(dir / "crashed.db", dir / "in-use.db", CopyKind::as_is).ok());
    EXPECT_EQ(count(dir / "in-use.db", "SELECT count(*) FROM t"), 4);
    // This write would fail if the copy had left a lock behind. The count is then 4 + 1 = 5.
    other.exec("INSERT INTO t VALUES (5)");
    EXPECT_EQ(other.query_int("SELECT count(*) FROM t"), 5);

    auto bad = backup_database_file(dir / "nope.db", dir / "x.db", CopyKind::as_is);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "unable to open database file");
    EXPECT_FALSE(fs::exists(dir / "x.db"));
    EXPECT_FALSE(fs::exists(dir / "x.db.tmp"));
}

TEST(PendingImport, Cases) {
    struct Case {
        const char* name;
        bool has_stats;
        bool pending_is_database;
        bool want_applied;
        bool want_error;
    };
    const Case cases[] = {
        {"without stats.db the pending file becomes it", false, true, true, false},
        {"an existing stats.db is kept aside", true, true, true, false},
        {"a corrupt pending import leaves everything in place", true, false, false, true},
        {"a pending import without the columns a start reads leaves everything in place", true, false, false, true},
        {"nothing pending", true, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (c.has_stats) make_stats(dir / "stats.db", 1);
        // The case names steer the setup: "nothing pending" skips the pending file, and a name
        // containing "columns" selects the thin table below. Rewording a name can change what its
        // case tests.
        bool pending = std::string_view(c.name) != "nothing pending";
        if (pending) {
            if (c.pending_is_database) {
                make_stats(dir / "import.db", 5);
                ASSERT_TRUE(backup_database_file(dir / "import.db", dir / "stats.db.import-pending").ok());
            } else if (std::string_view(c.name).find("columns") != std::string_view::npos) {
                // This is a valid SQLite file, so the refusal has to come from looking at its
                // columns. The connection closes at the end of this branch, before the import
                // runs.
                auto thin = sqlite::Connection::open((dir / "stats.db.import-pending").string(), {.pragmas = false});
                thin.exec("CREATE TABLE track_stats (path TEXT PRIMARY KEY)");
            } else {
                write_file(dir / "stats.db.import-pending", "this is not SQLite, just text that got there");
            }
            // This log doesn't belong to the pending file and must be gone afterwards, whether the
            // import is applied or refused.
            write_file(dir / "stats.db.import-pending-wal", "stale");
        }
        // The result has three outcomes: true when an import was applied, false when none was
        // pending, and an error when the pending file was refused.
        Result<bool> r = false;
        auto o = capture([&] { r = apply_pending_import(dir.path()); });
        EXPECT_EQ(r.ok(), !c.want_error) << (r.ok() ? "" : r.error());
        if (r.ok()) {
            EXPECT_EQ(r.value(), c.want_applied);
        }
        EXPECT_FALSE(fs::exists(dir / "stats.db.import-pending-wal"));

        bool kept = false;
        for (const auto& n : names_in(dir.path())) kept = kept || n.starts_with("stats.db.replaced-");
        if (c.want_applied) {
            EXPECT_EQ(count(dir / "stats.db", "SELECT count(*) FROM track_stats"), 5);
            EXPECT_FALSE(fs::exists(dir / "stats.db.import-pending"));
            EXPECT_EQ(kept, c.has_stats);
            EXPECT_TRUE(contains(o.out, "Import applied: " + (dir / "stats.db").string()));
        } else {
            // The current database may be set aside only once the pending file has proved usable,
            // so a refusal leaves no replaced copy and stats.db still has its one row.
            EXPECT_FALSE(kept);
            if (c.has_stats) {
                EXPECT_EQ(count(dir / "stats.db", "SELECT count(*) FROM track_stats"), 1);
            }
        }
        if (c.want_error) {
            EXPECT_TRUE(fs::exists(dir / "stats.db.import-pending"));  // tried again next start
            EXPECT_TRUE(contains(r.error(), "is not a usable statistics database")) << r.error();
        }
    }
}

// The previous database is kept as one file, the rows of its log copied in: no stop between
// two renames can part the file from its log.
TEST(PendingImport, KeptDatabaseHoldsTheRowsOfItsWriteAheadLog) {
    TempDir dir;
    make_stats(dir / "import.db", 2);
    ASSERT_TRUE(backup_database_file(dir / "import.db", dir / "stats.db.import-pending").ok());
    {
        // A live connection that never checkpointed: its rows exist only in the log.
        auto live = sqlite::Connection::open((dir / "stats.db").string());
        // This table has just a path column and the import must still go through: the columns
        // demanded of a pending file are not demanded of the database it replaces.
        live.exec("PRAGMA wal_autocheckpoint = 0; CREATE TABLE track_stats (path TEXT); INSERT INTO track_stats VALUES ('/a')");
        fs::copy_file(dir / "stats.db", dir / "snap.db");
        fs::copy_file(dir / "stats.db-wal", dir / "snap.db-wal");
    }
    // Put back the state of a crash: the database with its unmerged log.
    fs::remove(dir / "stats.db");
    // SQLite finds a log by the database's name plus "-wal", so both files must be renamed alike
    // or the rows in the log would not be seen.
    fs::rename(dir / "snap.db", dir / "stats.db");
    fs::rename(dir / "snap.db-wal", dir / "stats.db-wal");

    Result<bool> r = false;
    capture([&] { r = apply_pending_import(dir.path()); });
    ASSERT_TRUE(r.ok() && r.value());
    fs::path kept;
    // Side files share the prefix and are skipped, so that kept names the database itself.
    for (const auto& n : names_in(dir.path()))
        if (n.starts_with("stats.db.replaced-") && !n.ends_with("-wal") && !n.ends_with("-shm")) kept = dir / n;
    ASSERT_FALSE(kept.empty());
    EXPECT_FALSE(fs::exists(kept.string() + "-wal"));
    EXPECT_FALSE(fs::exists(dir / "stats.db-wal"));
    // An immutable open makes SQLite ignore any log, so the one row counted must be in the kept
    // file itself.
    auto alone = sqlite::Connection::open(kept.string(), {.immutable = true});
    EXPECT_EQ(alone.query_int("SELECT count(*) FROM track_stats"), 1);
    EXPECT_EQ(count(dir / "stats.db", "SELECT count(*) FROM track_stats"), 2);
}

// Two imports within one second: each keeps the database it replaced, under its own name.
TEST(PendingImport, ImportsInOneSecondKeepEachPreviousDatabase) {
    // Traced through: stats.db starts with 1 row, the first import replaces it with 2 and the
    // second with 3. The kept files must therefore hold 1 and 2 rows, in that order.
    TempDir dir;
    make_stats(dir / "stats.db", 1);
    std::vector<fs::path> kept;
    for (int rows : {2, 3}) {
        // Each round needs its own source file: make_stats numbers its paths from 0, so a second
        // call on the same file would collide with the primary key.
        make_stats(dir / ("import" + std::to_string(rows) + ".db"), rows);
        // backup_database_file refuses an existing target, so this also relies on the previous
        // import having taken its pending file away.
        ASSERT_TRUE(backup_database_file(dir / ("import" + std::to_string(rows) + ".db"), dir / "stats.db.import-pending").ok());
        std::optional<fs::path> previous;
        Result<bool> r = false;
        capture([&] { r = apply_pending_import(dir.path(), &previous); });
        ASSERT_TRUE(r.ok() && r.value());
        ASSERT_TRUE(previous.has_value());
        kept.push_back(*previous);
    }
    // Equal names would mean that the second import had written over the database kept by the
    // first.
    ASSERT_NE(kept[0], kept[1]);
    EXPECT_EQ(count(kept[0], "SELECT count(*) FROM track_stats"), 1);
    EXPECT_EQ(count(kept[1], "SELECT count(*) FROM track_stats"), 2);
    EXPECT_EQ(count(dir / "stats.db", "SELECT count(*) FROM track_stats"), 3);
}
