// The database folder between runs: a write-ahead log that belongs to another database is
// moved aside while a store's own log is kept, leftovers of interrupted copies go, and a
// second program on the same folder finds it locked.
#include <gtest/gtest.h>

#include <functional>

#include "db_fixtures.hpp"
#include "library/library_database.hpp"
#include "platform/folders.hpp"
#include "settings/db_dir.hpp"
#include "settings/db_guard.hpp"
#include "settings/settings_database.hpp"
#include "stats/stats_database.hpp"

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

// Runs `sql` on `db` in WAL mode and leaves `db` and its log as a process that died right
// after would: the rows in the log only.
void write_into_log_only(const fs::path& db, const std::string& sql) {
    const auto side = db.parent_path() / "side";
    fs::create_directories(side);
    {
        auto c = sqlite::Connection::open(db.string());
        c.exec("PRAGMA wal_autocheckpoint = 0");
        c.exec(sql);
        fs::copy_file(db, side / "db", fs::copy_options::overwrite_existing);
        fs::copy_file(db.string() + "-wal", side / "wal", fs::copy_options::overwrite_existing);
    }
    fs::remove(db.string() + "-shm");
    fs::rename(side / "db", db);
    fs::rename(side / "wal", db.string() + "-wal");
    fs::remove_all(side);
}

// A valid log of an unrelated database, as a copy might put beside a store.
std::string unrelated_log(const fs::path& scratch) {
    const auto db = scratch / "unrelated.db";
    std::string sql = "CREATE TABLE notes (x TEXT);";
    for (int i = 0; i < 40; ++i) sql += "INSERT INTO notes VALUES ('" + std::string(200, 'n') + "');";
    write_into_log_only(db, sql);
    return test::read_file(db.string() + "-wal");
}

// The statements that make the store's schema, as its own opening leaves it.
std::string schema_of(const Store& store, const fs::path& scratch) {
    store.open(scratch);
    auto c = sqlite::Connection::open((scratch / store.name).string(), {.read_only = true, .pragmas = false});
    // Internal and full-text shadow tables come with the statements that make them.
    auto st = c.prepare(
        "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
        "AND name NOT LIKE '%\\_fts\\_%' ESCAPE '\\' ORDER BY rowid");
    std::string out;
    while (st.step()) out += st.text(0) + ";";
    return out;
}

std::int64_t rows_of(const fs::path& db, const char* table) {
    return count(db, std::string("SELECT count(*) FROM ") + table);
}

std::int64_t application_id(const fs::path& db) { return count(db, "PRAGMA application_id"); }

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
        EXPECT_TRUE(contains(o.err, db.string() + "-wal belongs to another database; moved to " + db.string() +
                                        "-wal.stray-"))
            << o.err;
        bool moved = false;
        for (const auto& n : names_in(folder)) moved = moved || n.starts_with(std::string(store.name) + "-wal.stray-");
        EXPECT_TRUE(moved);
        store.open(folder);
        EXPECT_EQ(rows_of(db, store.core_table), rows);
        EXPECT_EQ(application_id(db), platform::kStoreApplicationId);
    }
}

TEST(StrayLog, TheStoresOwnLogIsKept) {
    struct Case {
        const char* what;
        bool earlier_version;  // the file has no application id yet
        bool all_in_log;       // even the tables are still in the log
    };
    const Case cases[] = {
        {"rows of the last run in the log", false, false},
        {"a file of an earlier version", true, false},
        {"a first run that never checkpointed", false, true},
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
                }
                rows = rows_of(db, store.core_table);
                write_into_log_only(db, store.insert(7) + ";" + store.insert(8));
                rows += 2;
            }
            ASSERT_TRUE(fs::exists(db.string() + "-wal"));

            auto o = capture([&] { prepare_databases(dir / "own", folder, {}); });
            EXPECT_FALSE(contains(o.err, "belongs to another database")) << o.err;
            for (const auto& n : names_in(folder)) EXPECT_EQ(n.find(".stray-"), std::string::npos) << n;
            store.open(folder);
            EXPECT_EQ(rows_of(db, store.core_table), rows);
            EXPECT_EQ(application_id(db), platform::kStoreApplicationId);
        }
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
