#include <gtest/gtest.h>

#include <stdexcept>

#include "lib/sqlite/database.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "support/temp_dir.hpp"

using namespace mavelin;
using namespace mavelin::sqlite;

TEST(Sqlite, OpeningAppliesThePragmaBatch) {
    test::TempDir dir;
    auto c = Connection::open((dir / "t.db").string());
    EXPECT_EQ(c.query_text("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(c.query_int("PRAGMA synchronous"), 1);  // NORMAL
    EXPECT_EQ(c.query_int("PRAGMA cache_size"), -64000);
    EXPECT_EQ(c.query_int("PRAGMA mmap_size"), 0);  // pages are read, not mapped
    EXPECT_EQ(c.query_int("PRAGMA temp_store"), 2);  // MEMORY
    EXPECT_EQ(c.query_int("PRAGMA foreign_keys"), 1);
    EXPECT_EQ(c.query_int("PRAGMA busy_timeout"), 5000);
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
