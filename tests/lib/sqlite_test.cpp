#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "lib/sqlite/database.hpp"
#include "lib/sqlite/row_source.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "support/temp_dir.hpp"

using namespace mavelin;
using namespace mavelin::sqlite;

TEST(Sqlite, OpeningAppliesThePragmaBatch) {
    test::TempDir dir;
    {
        // A file with rows in the older journal mode, and an empty one (switched to the log
        // without waiting for the disk): both end up in the same mode.
        auto old = Connection::open((dir / "old.db").string(), {.pragmas = false});
        old.exec("CREATE TABLE t(x); INSERT INTO t VALUES (1)");
        std::ofstream((dir / "empty.db").string());
    }
    for (const char* name : {"old.db", "empty.db"}) {
        auto c = Connection::open((dir / name).string());
        EXPECT_EQ(c.query_text("PRAGMA journal_mode"), "wal") << name;
        EXPECT_EQ(c.query_int("PRAGMA synchronous"), 1) << name;  // NORMAL
    }
    auto c = Connection::open((dir / "t.db").string());
    EXPECT_EQ(c.query_text("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(c.query_int("PRAGMA synchronous"), 1);  // NORMAL
    EXPECT_EQ(c.query_int("PRAGMA cache_size"), -64000);
    EXPECT_EQ(c.query_int("PRAGMA mmap_size"), 0);  // pages are read, not mapped
    EXPECT_EQ(c.query_int("PRAGMA temp_store"), 2);  // MEMORY
    EXPECT_EQ(c.query_int("PRAGMA foreign_keys"), 1);
    EXPECT_EQ(c.query_int("PRAGMA busy_timeout"), 5000);
}

// A reader that keeps its snapshot through a large write (a report, the background build)
// lets the log grow past its usual size; once it is copied back, the log file shrinks again
// instead of keeping that size for as long as the program runs.
TEST(Sqlite, TheLogShrinksBackAfterALargeWrite) {
    test::TempDir dir;
    const auto path = (dir / "t.db").string();
    auto writer = Connection::open(path);
    writer.exec("CREATE TABLE t(x BLOB)");
    auto reader = Connection::open(path);
    reader.exec("BEGIN");
    ASSERT_EQ(reader.query_int("SELECT COUNT(*) FROM t"), 0);
    const std::int64_t large = kLogSizeLimit + (8 << 20);
    writer.exec("BEGIN");
    for (std::int64_t at = 0; at < large; at += 1 << 20) writer.exec("INSERT INTO t VALUES (zeroblob(1048576))");
    writer.exec("COMMIT");
    const auto log = std::filesystem::path(path + "-wal");
    ASSERT_GT(static_cast<std::int64_t>(std::filesystem::file_size(log)), large);
    reader.exec("COMMIT");
    ASSERT_TRUE(writer.checkpoint(CheckpointMode::passive));
    writer.exec("INSERT INTO t VALUES (1)");
    EXPECT_LE(static_cast<std::int64_t>(std::filesystem::file_size(log)), kLogSizeLimit);
}

TEST(Sqlite, TypedReadsEnforceRanges) {
    auto c = Connection::open(":memory:");
    auto st = c.prepare("SELECT -1, 4294967295, 4294967296, 255, 256, 1.5, 7, NULL, 'x'");
    ASSERT_TRUE(st.step());
    EXPECT_THROW(st.u32(0), RowError);
    EXPECT_EQ(st.u32(1), 4294967295u);
    EXPECT_THROW(st.u32(2), RowError);
    EXPECT_EQ(st.u8(3), 255);
    EXPECT_THROW(st.u8(4), RowError);
    EXPECT_THROW(st.i64(5), RowError);  // a real is not an integer
    EXPECT_DOUBLE_EQ(st.f64(5), 1.5);
    EXPECT_DOUBLE_EQ(st.f64(6), 7.0);  // an integer reads as a float
    EXPECT_FALSE(st.opt_u32(7).has_value());
    EXPECT_THROW(st.u32(7), RowError);  // NULL into a required field
    EXPECT_THROW(st.i32(8), RowError);
    EXPECT_EQ(st.i32(0), -1);
}

TEST(Sqlite, ErrorsCarrySqliteMessage) {
    auto c = Connection::open(":memory:");
    try {
        c.exec("SELECT * FROM missing_table");
        FAIL();
    } catch (const sqlite::Error& e) {
        EXPECT_NE(std::string(e.what()).find("no such table: missing_table"), std::string::npos);
    }
}

TEST(Sqlite, SavepointRollsBackOnFailure) {
    auto c = Connection::open(":memory:");
    c.exec("CREATE TABLE t(x INTEGER)");
    try {
        Savepoint sp(c, "sp");
        c.exec("INSERT INTO t VALUES (1)");
        c.exec("INSERT INTO nowhere VALUES (2)");
        sp.release();
    } catch (const sqlite::Error&) {
    }
    EXPECT_EQ(c.query_int("SELECT COUNT(*) FROM t"), 0);
}

namespace {

struct Item {
    std::string name;
    std::optional<std::int64_t> n;
    std::optional<double> x;
};

class Items final : public RowSource {
public:
    explicit Items(std::vector<Item> items) : items_(std::move(items)) {}
    std::size_t size() const noexcept override { return items_.size(); }
    void column(std::size_t row, int col, ColumnResult& out) const noexcept override {
        const Item& it = items_[row];
        if (col == 0) out.text(it.name);
        if (col == 1) out.optional_integer(it.n);
        if (col == 2) out.optional_real(it.x);
    }

private:
    std::vector<Item> items_;
};

}  // namespace

TEST(Sqlite, RowsInMemoryGoInWithOneInsertSelect) {
    auto c = Connection::open(":memory:");
    define_row_source(c, "items", {"name", "n", "x"});
    c.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, n INTEGER, x REAL)");
    // Text with a NUL and non-ASCII bytes keeps its length; nulls stay null.
    const Items items({{"first", 1, 0.5}, {std::string("mi\0d", 4), std::nullopt, std::nullopt}, {"Ünïcode", -7, 2.25}});
    auto st = c.prepare("INSERT INTO t (name, n, x) SELECT name, n, x FROM items(?1) ORDER BY rowid");
    bind_rows(st, 1, items);
    st.run();
    EXPECT_EQ(c.changes(), 3);

    auto read = c.prepare("SELECT name, n, x, length(CAST(name AS BLOB)) FROM t ORDER BY id");
    ASSERT_TRUE(read.step());
    EXPECT_EQ(read.text(0), "first");
    EXPECT_EQ(read.opt_i64(1), 1);
    EXPECT_EQ(read.opt_f64(2), 0.5);
    ASSERT_TRUE(read.step());
    EXPECT_EQ(read.i64(3), 4);
    EXPECT_TRUE(read.is_null(1));
    EXPECT_TRUE(read.is_null(2));
    ASSERT_TRUE(read.step());
    EXPECT_EQ(read.text(0), "Ünïcode");
    EXPECT_EQ(read.opt_i64(1), -7);
    EXPECT_FALSE(read.step());

    // The source again, on the rowid that is its index.
    auto again = c.prepare("SELECT rowid, name FROM items(?1) WHERE rowid = 2");
    bind_rows(again, 1, items);
    ASSERT_TRUE(again.step());
    EXPECT_EQ(again.i64(0), 2);
    EXPECT_EQ(again.text(1), "Ünïcode");

    // A plain value in the source's place reads as no rows, a query without one is refused.
    auto plain = c.prepare("SELECT COUNT(*) FROM items(?1)");
    plain.bind(1, "not rows");
    ASSERT_TRUE(plain.step());
    EXPECT_EQ(plain.i64(0), 0);
    EXPECT_THROW(c.prepare("SELECT COUNT(*) FROM items"), sqlite::Error);
    // Nothing of it is written into the file's schema.
    EXPECT_EQ(c.query_int("SELECT COUNT(*) FROM sqlite_master WHERE name = 'items'"), 0);
}

// The marks move with every change of the watched table's rows, whichever way it is made,
// with another connection's commit and with the schema; this connection's writes of other
// tables leave them.
TEST(Sqlite, ChangeMarksMoveWithTheWatchedRowsOnly) {
    struct Case {
        const char* name;
        const char* sql;  // on the watching connection; null: the other connection's commit
        bool moves;
    };
    const Case cases[] = {
        {"a row of another table", "INSERT INTO other VALUES (1)", false},
        {"a read", "SELECT * FROM t", false},
        {"an insert", "INSERT INTO t VALUES (9, 9)", true},
        {"an update", "UPDATE t SET v = 5 WHERE k = 1", true},
        {"an update that changes nothing", "UPDATE t SET v = v WHERE k = 1", true},
        {"a row replaced", "INSERT OR REPLACE INTO t VALUES (1, 7)", true},
        {"a trigger's write", "INSERT INTO feeds VALUES (1)", true},
        {"the table emptied at once", "DELETE FROM t", true},
        {"a table without rowids", "INSERT INTO keyed VALUES (2)", true},
        {"an index", "CREATE INDEX t_v ON t(v)", true},
        {"another connection's commit", nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const auto file = (dir / "m.db").string();
        auto conn = Connection::open(file, {.pragmas = false});
        conn.exec(
            "PRAGMA journal_mode = WAL; PRAGMA foreign_keys = OFF;"
            "CREATE TABLE t(k INTEGER UNIQUE, v); CREATE TABLE other(x); CREATE TABLE feeds(x);"
            "CREATE TABLE keyed(x PRIMARY KEY) WITHOUT ROWID;"
            "CREATE TRIGGER feed AFTER INSERT ON feeds BEGIN UPDATE t SET v = v + 1; END;"
            "INSERT INTO t VALUES (1, 1), (2, 2)");
        conn.watch_row_changes("t");
        const auto before = change_marks(conn);
        if (c.sql)
            conn.exec(c.sql);
        else
            Connection::open(file, {.pragmas = false}).exec("INSERT INTO other VALUES (2)");
        EXPECT_EQ(change_marks(conn) != before, c.moves);
    }
}

TEST(Database, CrashInsideTheLockPoisonsItExpectedErrorsDoNot) {
    Database db(Connection::open(":memory:"));
    EXPECT_THROW(db.locked([](Connection& c) { c.exec("bogus sql"); }), sqlite::Error);
    EXPECT_FALSE(db.poisoned());
    EXPECT_EQ(db.locked([](Connection& c) { return *c.query_int("SELECT 41 + 1"); }), 42);

    EXPECT_THROW(db.locked([](Connection&) -> int { throw std::out_of_range("boom"); }), std::out_of_range);
    EXPECT_TRUE(db.poisoned());
    try {
        db.locked([](Connection& c) { return c.query_int("SELECT 1"); });
        FAIL();
    } catch (const PoisonedError& e) {
        EXPECT_STREQ(e.what(), "Database lock poisoned");
    }
    EXPECT_THROW(db.locked([](Connection&) { return 0; }, "Lock poisoned"), PoisonedError);
}
