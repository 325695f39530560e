// The database folder between runs: a write-ahead log that belongs to another database is
// moved aside while a store's own log is kept, leftovers of interrupted copies go, and a
// second program on the same folder finds it locked.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <optional>

#include "db_fixtures.hpp"
#include "lib/sqlite/log_tie.hpp"
#include "library/library_database.hpp"
#include "platform/folders.hpp"
#include "settings/db_dir.hpp"
#include "settings/db_guard.hpp"
#include "settings/settings_database.hpp"
#include "stats/stats_database.hpp"
#include "support/child_process.hpp"

using namespace mavelin;
using namespace mavelin::settings;
using namespace mavelin::test::dbfix;
namespace fs = std::filesystem;
using test::TempDir;

namespace {

struct Store {
    const char* name;
    const char* core_table;
    std::function<void(const fs::path& folder)> open;   // the store's own opening, closed again
    std::function<std::string(int i)> insert;          // one more row of the core table
};

const Store kStores[] = {
    {"stats.db", "track_stats",
     [](const fs::path& f) { stats::create_stats_database(f, {.start_maintenance = false, .build_query_structures = false}); },
     [](int i) { return "INSERT INTO track_stats (path) VALUES ('/m/" + std::to_string(i) + ".flac')"; }},
    {"library.db", "library_tracks", [](const fs::path& f) { library::open_library_db(f); },
     [](int i) {
         return "INSERT INTO library_tracks (path, file_size, date_added, date_modified) VALUES ('/m/" +
                std::to_string(i) + ".flac', 1, 'x', 'x')";
     }},
    {"settings.db", "settings", [](const fs::path& f) { SettingsDatabase::open(f); },
     [](int i) { return "INSERT INTO settings VALUES ('probe." + std::to_string(i) + "', 'v')"; }},
};

// Runs `sql` on `db` and dies before any checkpoint: the rows stay in the log only.
// `tied`: through a connection of this version; otherwise as an earlier version's, which
// kept no mark.
void write_into_log_only(const fs::path& db, const std::string& sql, bool tied = true) {
    killed_after([&] {
        auto c = tied ? store_connection(db) : sqlite::Connection::open(db.string());
        c.set_autocheckpoint(0);
        c.exec(sql);
        die_by_sigkill();
    });
}

// A valid log of an unrelated database, as a copy might put beside a store.
std::string unrelated_log(const fs::path& scratch) {
    const auto db = scratch / "unrelated.db";
    std::string sql = "CREATE TABLE notes (x TEXT);";
    for (int i = 0; i < 40; ++i) sql += "INSERT INTO notes VALUES ('" + std::string(200, 'n') + "');";
    write_into_log_only(db, sql, false);
    return test::read_file(db.string() + "-wal");
}

// The statements that make the store's schema, as its own opening leaves it.
std::string schema_of(const Store& store, const fs::path& scratch) {
    store.open(scratch);
    auto c = sqlite::Connection::open((scratch / store.name).string(), {.read_only = true, .pragmas = false});
    // Internal and full-text shadow tables come with the statements that make them, and the
    // log tie makes its own.
    auto st = c.prepare(
        "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
        "AND name NOT LIKE '%\\_fts\\_%' ESCAPE '\\' AND name <> '" + std::string(sqlite::kLogTieTable) +
        "' ORDER BY rowid");
    std::string out;
    while (st.step()) out += st.text(0) + ";";
    return out;
}

std::int64_t rows_of(const fs::path& db, const char* table) {
    return count(db, std::string("SELECT count(*) FROM ") + table);
}

std::int64_t application_id(const fs::path& db) { return count(db, "PRAGMA application_id"); }

// Runs a file tool as a user would and expects it to succeed.
void run(const std::vector<std::string>& argv) {
    test::ChildProcess p(argv);
    const auto status = p.wait(static_cast<int>(test::kProgramPatience.count()));
    ASSERT_EQ(status, 0) << argv[0] << ": " << p.err();
}

}  // namespace

TEST(StrayLog, AnUnrelatedLogIsMovedAsideAndTheStoreKeepsItsRows) {
    for (const auto& store : kStores) {
        SCOPED_TRACE(store.name);
        TempDir dir;
        const auto folder = dir / "db";
        const auto db = folder / store.name;
        store.open(folder);
        {
            auto c = sqlite::Connection::open(db.string());
            for (int i = 0; i < 3; ++i) c.exec(store.insert(i));
            // Checkpointed: the file alone holds every row.
            c.exec("PRAGMA journal_mode = DELETE");
        }
        const auto rows = rows_of(db, store.core_table);
        ASSERT_FALSE(fs::exists(db.string() + "-wal"));
        test::write_file(db.string() + "-wal", unrelated_log(dir.path()));

        auto o = capture([&] { prepare_databases(dir / "own", folder, {}); });
        EXPECT_TRUE(contains(o.err, db.string() + "-wal does not belong to " + store.name + " (")) << o.err;
        EXPECT_TRUE(contains(o.err, "moved to " + db.string() + "-wal.stray-")) << o.err;
        bool moved = false;
        for (const auto& n : names_in(folder)) moved = moved || n.starts_with(std::string(store.name) + "-wal.stray-");
        EXPECT_TRUE(moved);
        store.open(folder);
        EXPECT_EQ(rows_of(db, store.core_table), rows);
        EXPECT_EQ(application_id(db), platform::kStoreApplicationId);
    }
}

// A log whose store file is gone (moved or deleted by hand), or left with no bytes (a copy
// cut short, a file emptied by hand), holds that store's last rows, which SQLite throws away
// when it makes a new store under the name: the log is kept aside, byte for byte, and the new
// store opens without it.
TEST(StrayLog, ALogWithoutItsStoreIsKeptAsideAndANewStoreOpens) {
    for (const bool emptied : {false, true}) {
        for (const auto& store : kStores) {
            SCOPED_TRACE(std::string(store.name) + (emptied ? ", file of no bytes" : ", file gone"));
            TempDir dir;
            const auto folder = dir / "db";
            const auto db = folder / store.name;
            const auto wal = db.string() + "-wal";
            store.open(folder);
            write_into_log_only(db, store.insert(7));
            ASSERT_GT(fs::file_size(wal), 0u);
            const auto log = test::read_file(wal);
            if (emptied)
                fs::resize_file(db, 0);
            else
                fs::remove(db);
            fs::remove(db.string() + "-shm");

            auto o = capture([&] { prepare_databases(dir / "own", folder, {}); });
            EXPECT_TRUE(contains(o.err, wal)) << o.err;
            std::optional<fs::path> kept;
            for (const auto& n : names_in(folder))
                if (n.starts_with(std::string(store.name) + "-wal.stray-")) kept = folder / n;
            ASSERT_TRUE(kept) << "the log was not kept: " << o.err;
            EXPECT_TRUE(test::read_file(*kept) == log);
            store.open(folder);
            EXPECT_EQ(count(db, std::string("SELECT count(*) FROM ") + store.core_table + " WHERE " +
                                    (std::string_view(store.name) == "settings.db" ? "key = 'probe.7'"
                                                                                    : "path = '/m/7.flac'")),
                      0);
            EXPECT_TRUE(test::read_file(*kept) == log);
        }
    }
}

TEST(StrayLog, TheStoresOwnLogIsKept) {
    struct Case {
        const char* what;
        bool earlier_version;  // the file has no application id yet
        bool all_in_log;       // even the tables are still in the log
        int ballast = 0;       // rows of 3.5 kB written before: the log checkpointed and begun anew
    };
    const Case cases[] = {
        {"rows of the last run in the log", false, false},
        {"a file of an earlier version, which kept no mark", true, false},
        {"a first run that never checkpointed", false, true},
        {"a log through automatic checkpoints and new rounds", false, false, 2500},
    };
    for (const auto& store : kStores) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(store.name) + ": " + c.what);
            TempDir dir;
            const auto folder = dir / "db";
            const auto db = folder / store.name;
            std::int64_t rows = 0;
            if (c.all_in_log) {
                fs::create_directories(folder);
                write_into_log_only(db, schema_of(store, dir / "scratch") + store.insert(1));
                rows = 1;
            } else {
                store.open(folder);
                if (c.earlier_version) {
                    auto conn = sqlite::Connection::open(db.string());
                    conn.exec("PRAGMA application_id = 0");
                    fs::remove(db.string() + std::string(sqlite::kLogTieSuffix));
                }
                rows = rows_of(db, store.core_table);
                if (c.ballast > 0) {
                    killed_after([&] {
                        auto conn = store_connection(db);
                        conn.exec("CREATE TABLE ballast (b BLOB)");
                        for (int i = 0; i < c.ballast; ++i) conn.exec("INSERT INTO ballast VALUES (randomblob(3500))");
                        conn.exec(store.insert(7) + ";" + store.insert(8));
                        die_by_sigkill();
                    });
                } else {
                    write_into_log_only(db, store.insert(7) + ";" + store.insert(8), !c.earlier_version);
                }
                rows += 2;
            }
            ASSERT_TRUE(fs::exists(db.string() + "-wal"));

            auto o = capture([&] { prepare_databases(dir / "own", folder, {}); });
            EXPECT_FALSE(contains(o.err, "does not belong")) << o.err;
            for (const auto& n : names_in(folder)) EXPECT_EQ(n.find(".stray-"), std::string::npos) << n;
            store.open(folder);
            EXPECT_EQ(rows_of(db, store.core_table), rows);
            if (c.ballast > 0) {
                EXPECT_EQ(rows_of(db, "ballast"), c.ballast);
            }
            EXPECT_EQ(application_id(db), platform::kStoreApplicationId);
        }
    }
}

// The cases of a log copied or restored without its file (or the file without its log):
// each is set aside before the store opens, and the file opens whole with its own rows.
TEST(StrayLog, ALogThatIsNotTheFilesOwnIsSetAsideAndTheFileOpensWhole) {
    struct Folder {
        fs::path folder, db;
        std::int64_t rows = 0;
    };
    // A folder whose store holds `n` rows of its own (numbered from `first`), cleanly closed.
    const auto clean = [](const Store& store, const fs::path& folder, int first, int n) {
        store.open(folder);
        const auto db = folder / store.name;
        {
            auto c = store_connection(db);
            for (int i = first; i < first + n; ++i) c.exec(store.insert(i));
        }
        return Folder{folder, db, rows_of(db, store.core_table)};
    };
    const auto wal_of = [](const fs::path& db) { return fs::path(db.string() + "-wal"); };

    struct Case {
        const char* what;
        // Builds the folder to start; the rows its store must open with.
        std::function<Folder(const Store&, const fs::path& scratch)> build;
    };
    const Case cases[] = {
        {"another folder's log, of a killed program, beside a cleanly closed file",
         [&](const Store& store, const fs::path& scratch) {
             auto a = clean(store, scratch / "a", 0, 16);
             auto b = clean(store, scratch / "b", 100, 1);
             killed_after([&] {
                 auto c = store_connection(b.db);
                 for (int i = 200; i < 205; ++i) c.exec(store.insert(i));
                 die_by_sigkill();
             });
             fs::copy_file(wal_of(b.db), wal_of(a.db), fs::copy_options::overwrite_existing);
             return a;
         }},
        {"an older copy of the file's own log, taken while it ran",
         [&](const Store& store, const fs::path& scratch) {
             auto a = clean(store, scratch / "a", 0, 12);
             {
                 auto c = store_connection(a.db);
                 for (int i = 12; i < 14; ++i) c.exec(store.insert(i));
                 fs::copy_file(wal_of(a.db), scratch / "stale-wal");
                 for (int i = 14; i < 18; ++i) c.exec(store.insert(i));
             }
             a.rows = rows_of(a.db, store.core_table);
             fs::copy_file(scratch / "stale-wal", wal_of(a.db), fs::copy_options::overwrite_existing);
             return a;
         }},
        {"another folder's file with a stale copy of this one's log",
         [&](const Store& store, const fs::path& scratch) {
             auto a = clean(store, scratch / "a", 0, 3);
             {
                 auto c = store_connection(a.db);
                 c.exec(store.insert(50));
                 fs::copy_file(wal_of(a.db), scratch / "stale-wal");
             }
             auto b = clean(store, scratch / "b", 100, 6);
             fs::copy_file(scratch / "stale-wal", wal_of(b.db), fs::copy_options::overwrite_existing);
             return b;
         }},
        {"the file restored from a backup beside the log of a killed program",
         [&](const Store& store, const fs::path& scratch) {
             auto a = clean(store, scratch / "a", 0, 10);
             fs::copy_file(a.db, scratch / "backup.db");
             {
                 auto c = store_connection(a.db);
                 for (int i = 10; i < 40; ++i) c.exec(store.insert(i));
             }
             killed_after([&] {
                 auto c = store_connection(a.db);
                 for (int i = 40; i < 45; ++i) c.exec(store.insert(i));
                 die_by_sigkill();
             });
             a.rows = rows_of(scratch / "backup.db", store.core_table);
             fs::copy_file(scratch / "backup.db", a.db, fs::copy_options::overwrite_existing);
             return a;
         }},
        {"the file and its mark put back in place, from a copy taken before the log began a new round",
         [&](const Store& store, const fs::path& scratch) {
             auto a = clean(store, scratch / "a", 0, 10);
             const auto mark = [](const fs::path& db) { return fs::path(db.string() + std::string(sqlite::kLogTieSuffix)); };
             const auto round = [&] {
                 std::string salts(8, '\0');
                 std::ifstream(wal_of(a.db), std::ios::binary).seekg(16).read(salts.data(), 8);
                 return salts;
             };
             killed_after([&] {
                 auto c = store_connection(a.db);
                 for (int i = 10; i < 15; ++i) c.exec(store.insert(i));
                 run({"cp", "-a", a.db.string(), (scratch / "backup.db").string()});
                 run({"cp", "-a", mark(a.db).string(), mark(scratch / "backup.db").string()});
                 // Rows until the automatic checkpoint has folded the log and the next
                 // commit begun it anew.
                 const auto before = round();
                 c.exec("CREATE TABLE ballast (b BLOB)");
                 for (int i = 0; i < 20000 && round() == before; ++i) c.exec("INSERT INTO ballast VALUES (randomblob(3500))");
                 if (round() == before) ::_exit(6);
                 for (int i = 15; i < 25; ++i) c.exec(store.insert(i));
                 die_by_sigkill();
             });
             a.rows = rows_of(scratch / "backup.db", store.core_table);
             // cp -a over the live files writes into them: the same inodes, the copy's times.
             run({"cp", "-a", (scratch / "backup.db").string(), a.db.string()});
             run({"cp", "-a", mark(scratch / "backup.db").string(), mark(a.db).string()});
             return a;
         }},
        {"a file of the version before the tie's table, restored from a backup beside its log and that "
         "version's mark",
         [&](const Store& store, const fs::path& scratch) {
             auto a = clean(store, scratch / "a", 0, 10);
             {
                 auto c = sqlite::Connection::open(a.db.string());
                 c.exec(std::string("DROP TABLE ") + std::string(sqlite::kLogTieTable));
                 c.exec("PRAGMA journal_mode = DELETE");
             }
             fs::copy_file(a.db, scratch / "backup.db");
             killed_after([&] {
                 auto c = sqlite::Connection::open(a.db.string());
                 c.set_autocheckpoint(0);
                 for (int i = 10; i < 40; ++i) c.exec(store.insert(i));
                 c.checkpoint(sqlite::CheckpointMode::passive);
                 for (int i = 40; i < 45; ++i) c.exec(store.insert(i));
                 // The mark as that version wrote it: the log's salts and page size, the file's
                 // inode, size and time.
                 const auto head = test::read_file(wal_of(a.db)).substr(0, 32);
                 const auto word = [&](int at) {
                     std::uint32_t v = 0;
                     for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(head[at + i]);
                     return v;
                 };
                 struct stat st {};
                 ::stat(a.db.c_str(), &st);
                 test::write_file(a.db.string() + std::string(sqlite::kLogTieSuffix),
                                  fmt::format("logtie 1\nlog {} {} {}\nemptied 0\nfolded 0\nfile {} {} {}\ncheckpointing 0\n",
                                              word(16), word(20), word(8), st.st_ino, st.st_size,
                                              st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec));
                 die_by_sigkill();
             });
             a.rows = rows_of(scratch / "backup.db", store.core_table);
             fs::copy_file(scratch / "backup.db", a.db, fs::copy_options::overwrite_existing);
             return a;
         }},
    };
    for (const auto& store : kStores) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(store.name) + ": " + c.what);
            TempDir dir;
            const auto start = c.build(store, dir.path());
            ASSERT_TRUE(fs::exists(wal_of(start.db)));

            auto o = capture([&] { prepare_databases(dir / "own", start.folder, {}); });
            EXPECT_TRUE(contains(o.err, wal_of(start.db).string() + " does not belong to " + store.name + " ("))
                << o.err;
            EXPECT_TRUE(contains(o.err, "moved to " + wal_of(start.db).string() + ".stray-")) << o.err;
            EXPECT_TRUE(!fs::exists(wal_of(start.db)) || fs::file_size(wal_of(start.db)) == 0);
            store.open(start.folder);
            EXPECT_EQ(rows_of(start.db, store.core_table), start.rows);
            auto check = sqlite::Connection::open(start.db.string(), {.read_only = true, .pragmas = false});
            EXPECT_EQ(check.query_text("PRAGMA integrity_check").value_or(""), "ok");
        }
    }
}

// A whole folder copied, moved or given other times (and a mark of an earlier run put back)
// keeps every row its stores' logs hold: the folder opens as it was left.
TEST(StrayLog, AFolderCopiedMovedOrRestampedKeepsEveryRowOfItsLogs) {
    struct Case {
        const char* what;
        bool while_running;  // done while the second run still has its stores open
        // Does it to `folder`; the folder to start on.
        std::function<fs::path(const fs::path& folder, const fs::path& scratch)> act;
        bool first_run = false;  // the stores' only run, killed before anything reached the files
    };
    const auto copy_to = [](std::vector<std::string> argv) {
        return [argv](const fs::path& folder, const fs::path& scratch) {
            auto args = argv;
            args.push_back(folder.string() + (args[0] == "rsync" ? "/" : ""));
            args.push_back((scratch / "copy").string());
            run(args);
            return scratch / "copy";
        };
    };
    // /dev/shm is a memory filesystem apart from the temporary folder's disk.
    const auto elsewhere = [](const fs::path& scratch) {
        return fs::path("/dev/shm") / ("mavelin-move-" + scratch.filename().string());
    };
    const Case cases[] = {
        {"copied with cp -a", false, copy_to({"cp", "-a"})},
        {"copied with rsync -a", false, copy_to({"rsync", "-a"})},
        {"copied with cp -a while the program runs", true, copy_to({"cp", "-a"})},
        {"the stores' first run copied with cp -a", false, copy_to({"cp", "-a"}), true},
        {"moved to another filesystem",
         false,
         [&](const fs::path& folder, const fs::path& scratch) {
             const auto other = elsewhere(scratch);
             fs::create_directories(other);
             struct stat a {}, b {};
             EXPECT_EQ(::stat(folder.c_str(), &a), 0);
             EXPECT_EQ(::stat(other.c_str(), &b), 0);
             EXPECT_NE(a.st_dev, b.st_dev) << "no second filesystem to move to";
             run({"mv", folder.string(), (other / "moved").string()});
             return other / "moved";
         }},
        {"the files' times set back with touch -d",
         false,
         [](const fs::path& folder, const fs::path&) {
             for (const auto& store : kStores) run({"touch", "-d", "2020-01-01", (folder / store.name).string()});
             return folder;
         }},
        {"the marks of the run before put back",
         false,
         [](const fs::path& folder, const fs::path& scratch) {
             for (const auto& store : kStores) {
                 const auto mark = std::string(store.name) + std::string(sqlite::kLogTieSuffix);
                 run({"cp", "-a", (scratch / "earlier" / mark).string(), (folder / mark).string()});
             }
             return folder;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const auto folder = dir / "db";
        std::map<std::string, std::int64_t> rows;
        std::map<std::string, std::string> schemas;
        // A run of 10 rows that ends cleanly, then one of 10 more that is killed (or for a
        // first run that one alone, with the stores' tables).
        fs::create_directories(dir / "earlier");
        fs::create_directories(folder);
        for (const auto& store : kStores) {
            if (c.first_run) {
                schemas[store.name] = schema_of(store, dir / "schema");
                rows[store.name] = 10;
                continue;
            }
            store.open(folder);
            const auto db = folder / store.name;
            rows[store.name] = rows_of(db, store.core_table) + 20;
            {
                auto conn = store_connection(db);
                for (int i = 0; i < 10; ++i) conn.exec(store.insert(i));
            }
            fs::copy_file(db.string() + std::string(sqlite::kLogTieSuffix),
                          dir / "earlier" / (std::string(store.name) + std::string(sqlite::kLogTieSuffix)));
        }
        fs::path start;
        std::vector<sqlite::Connection> open;  // the child's, held until it is killed
        killed_once_done(
            [&] {
                for (const auto& store : kStores) {
                    open.push_back(store_connection(folder / store.name));
                    if (c.first_run) open.back().exec(schemas[store.name]);
                    for (int i = 10; i < 20; ++i) open.back().exec(store.insert(i));
                }
            },
            [&] {
                if (c.while_running) start = c.act(folder, dir.path());
            });
        if (!c.while_running) start = c.act(folder, dir.path());
        ASSERT_FALSE(start.empty());

        auto o = capture([&] { prepare_databases(dir / "own", start, {}); });
        EXPECT_FALSE(contains(o.err, "does not belong")) << o.err;
        for (const auto& store : kStores) {
            SCOPED_TRACE(store.name);
            store.open(start);
            EXPECT_EQ(rows_of(start / store.name, store.core_table), rows[store.name]);
        }
        std::error_code ec;
        fs::remove_all(elsewhere(dir.path()), ec);
    }
}

TEST(StaleTemporaries, InterruptedCopiesLeaveNothingBehindAndTheUsersFilesStay) {
    TempDir dir;
    const auto folder = dir / "db";
    fs::create_directories(folder);
    const std::vector<std::string> stale = {
        "stats.db.import-candidate.tmp", "stats.db.import-candidate", "stats.db.import-candidate-journal",
        "stats.db.export-tmp",           ".backup-restore.tmp",       ".backup-restore.tmp-journal",
        "stats.db.backup-v9.1.3.tmp",
    };
    const std::vector<std::string> kept = {"stats.db.backup-v9.1.3", "stats.db.replaced-20260101-000000",
                                           "stats.db.import-pending.txt", "notes.tmp"};
    for (const auto& n : stale) test::write_file(folder / n, "partial copy");
    for (const auto& n : kept) test::write_file(folder / n, "the user's");
    auto o = capture([&] { prepare_databases(dir / "own", folder, {}); });
    for (const auto& n : stale) {
        EXPECT_FALSE(fs::exists(folder / n)) << n;
        EXPECT_TRUE(contains(o.out, "Removed the leftover " + (folder / n).string())) << n;
    }
    for (const auto& n : kept) EXPECT_EQ(test::read_file(folder / n), "the user's") << n;
}

TEST(DataFolderLock, OneHolderPerFolderAndFreeAgainOnceReleased) {
    TempDir dir;
    auto first = DataFolderLock::acquire(dir.path());
    ASSERT_TRUE(first.ok()) << first.error();
    // flock locks belong to the open file, so a second opening in this process meets the
    // first as another program would.
    auto second = DataFolderLock::acquire(dir.path());
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(),
              "[Mavelin v9] Another copy of the program is using the data folder " + dir.str() + "; ending.");
    first = fail("released");
    EXPECT_TRUE(DataFolderLock::acquire(dir.path()).ok());
}
