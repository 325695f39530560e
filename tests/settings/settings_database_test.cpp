#include <gtest/gtest.h>

#include <sqlite3.h>

#include <functional>
#include <stdexcept>

#include "lib/sqlite/database.hpp"
#include "settings/settings_database.hpp"
#include "support/temp_dir.hpp"

using namespace mavelin;
using namespace mavelin::settings;

namespace {

SettingsMap defaults_map() {
    SettingsMap m;
    for (const auto& [k, v] : kDefaultSettings) m.emplace(std::string(k), std::string(v));
    return m;
}

// A settings.db written by hand, as an earlier start or another program would leave it.
void write_table(const std::filesystem::path& folder, const SettingsMap& rows) {
    std::filesystem::create_directories(folder);
    auto c = sqlite::Connection::open((folder / "settings.db").string());
    c.exec("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
    for (const auto& [k, v] : rows) c.prepare("INSERT INTO settings VALUES (?1, ?2)").bind_all(k, v).run();
}

}  // namespace

TEST(SettingsDatabase, FirstOpenCreatesTheFolderAndSeedsExactlyTheDefaults) {
    test::TempDir dir;
    auto folder = dir / "nested" / "data";
    auto db = SettingsDatabase::open(folder);
    EXPECT_TRUE(std::filesystem::is_regular_file(folder / "settings.db"));
    EXPECT_EQ(db.get_all(), defaults_map());
    // An empty default is a row, not an absent key.
    EXPECT_EQ(db.get("lastTrackPath"), std::optional<std::string>(""));
    EXPECT_EQ(db.get("language"), std::optional<std::string>("de"));

    auto c = sqlite::Connection::open((folder / "settings.db").string());
    EXPECT_EQ(c.query_text("PRAGMA journal_mode"), "wal");
}

TEST(SettingsDatabase, ANonEmptyTableGetsNoDefaultsAtOpen) {
    test::TempDir dir;
    write_table(dir.path(), {{"sync.device_id", "dev-1"}});
    auto db = SettingsDatabase::open(dir.path());
    EXPECT_EQ(db.get_all(), (SettingsMap{{"sync.device_id", "dev-1"}}));

    // A reopen of a seeded file does not bring back a deleted default either.
    db.delete_key("sync.device_id");
    db.set("only", "x");
    auto again = SettingsDatabase::open(dir.path());
    EXPECT_EQ(again.get_all(), (SettingsMap{{"only", "x"}}));
}

TEST(SettingsDatabase, GetSetDeleteAndSetMany) {
    test::TempDir dir;
    auto db = SettingsDatabase::open(dir.path());
    EXPECT_EQ(db.get("missing"), std::nullopt);
    EXPECT_NO_THROW(db.delete_key("missing"));

    db.set("defaultVolume", "0.5");
    db.set("defaultVolume", "0.25");
    EXPECT_EQ(db.get("defaultVolume"), std::optional<std::string>("0.25"));
    auto c = sqlite::Connection::open((dir / "settings.db").string());
    EXPECT_EQ(c.query_int("SELECT count(*) FROM settings WHERE key = 'defaultVolume'"), 1);

    auto before = db.get_all();
    db.set_many({});
    EXPECT_EQ(db.get_all(), before);

    db.set_many({{"a", "1"}, {"language", "en"}, {"b", ""}});
    EXPECT_EQ(db.get("a"), std::optional<std::string>("1"));
    EXPECT_EQ(db.get("language"), std::optional<std::string>("en"));
    EXPECT_EQ(db.get("b"), std::optional<std::string>(""));

    db.delete_key("a");
    EXPECT_EQ(db.get("a"), std::nullopt);
}

TEST(SettingsDatabase, ResetKeepsOnlyTheDeviceIdAndRestoresTheDefaults) {
    test::TempDir dir;
    write_table(dir.path(), {{"sync.device_id", "dev-7"}, {"language", "en"}, {"custom.key", "v"}});
    auto db = SettingsDatabase::open(dir.path());
    db.reset();
    auto expected = defaults_map();
    expected.emplace("sync.device_id", "dev-7");
    EXPECT_EQ(db.get_all(), expected);
}

TEST(SettingsDatabase, CopiesShareOneConnection) {
    test::TempDir dir;
    auto a = SettingsDatabase::open(dir.path());
    SettingsDatabase b = a;
    a.set("shared", "yes");
    EXPECT_EQ(b.get("shared"), std::optional<std::string>("yes"));
}

// A copy kept elsewhere is trusted only while the stamp stands still, so every write
// must move it, a failed one too; reads must not, or the copy would never be used.
TEST(SettingsDatabase, EveryWriteMovesTheChangeStampAndNoReadDoes) {
    test::TempDir dir;
    auto db = SettingsDatabase::open(dir.path());
    SettingsDatabase copy = db;
    auto other = SettingsDatabase::open(dir / "other");
    EXPECT_NE(db.change_stamp(), other.change_stamp()) << "two handles never show the same stamp";

    auto stamp = db.change_stamp();
    (void)db.get("language");
    (void)db.get_or_none("missing");
    (void)db.get_all();
    EXPECT_EQ(db.change_stamp(), stamp);

    const std::pair<const char*, std::function<void()>> writes[] = {
        {"set", [&] { db.set("k", "v"); }},
        {"delete_key", [&] { db.delete_key("k"); }},
        {"set_many", [&] { copy.set_many({{"a", "1"}, {"b", "2"}}); }},
        {"reset", [&] { db.reset(); }},
        {"seed_defaults", [&] { db.seed_defaults(); }},
        {"a refused set", [&] {
             sqlite::Connection::open((dir / "settings.db").string())
                 .exec("CREATE TRIGGER refuse BEFORE INSERT ON settings BEGIN SELECT RAISE(ABORT, 'refused'); END");
             EXPECT_THROW(db.set("k", "v"), sqlite::Error);
         }},
    };
    for (const auto& [name, write] : writes) {
        write();
        EXPECT_NE(db.change_stamp(), stamp) << name;
        EXPECT_EQ(copy.change_stamp(), db.change_stamp()) << name << ": copies share the stamp";
        EXPECT_NE(db.change_stamp(), other.change_stamp()) << name;
        stamp = db.change_stamp();
    }
}

// Every value is text to the program, whatever a database editor or an older version put
// into the row: one value stored as raw bytes, or a table of an older version holding a
// NULL, took every other setting along when the table was read.
TEST(SettingsDatabase, AValueOfAnotherStorageTypeReadsAsTextAndTheRestOfTheTableStays) {
    struct Case {
        const char* name;
        const char* table;
        const char* odd_row;
        std::optional<std::string> read;  // what get() answers for the odd key
    };
    const Case cases[] = {
        {"bytes", nullptr, "INSERT OR REPLACE INTO settings VALUES ('language', x'656e')", "en"},
        {"null of an older table", "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT)",
         "INSERT INTO settings VALUES ('language', NULL)", std::nullopt},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        if (c.table) {
            auto conn = sqlite::Connection::open((dir / "settings.db").string());
            conn.exec(c.table);
            conn.exec("INSERT INTO settings VALUES ('defaultVolume', '0.5')");
        }
        auto db = SettingsDatabase::open(dir.path());
        if (!c.table) db.set("defaultVolume", "0.5");
        sqlite::Connection::open((dir / "settings.db").string()).exec(c.odd_row);

        EXPECT_EQ(db.get("language"), c.read) << c.name;
        SettingsMap all;
        ASSERT_NO_THROW(all = db.get_all()) << c.name;
        EXPECT_EQ(all["defaultVolume"], "0.5") << c.name;
        if (c.read)
            EXPECT_EQ(all["language"], *c.read) << c.name;
        else
            EXPECT_FALSE(all.contains("language")) << c.name;
        // Saving over the odd row makes it an ordinary one.
        db.set("language", "de");
        EXPECT_EQ(db.get("language"), "de") << c.name;
    }
}

TEST(SettingsDatabase, StatementErrorsArriveAsSqliteErrors) {
    test::TempDir dir;
    auto db = SettingsDatabase::open(dir.path());
    // Another connection drops the table under the handle's feet.
    sqlite::Connection::open((dir / "settings.db").string()).exec("DROP TABLE settings");
    try {
        db.set("k", "v");
        FAIL() << "set on a missing table must fail";
    } catch (const sqlite::Error& e) {
        EXPECT_NE(std::string(e.what()).find("no such table"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(db.poisoned());  // an expected failure does not poison
}

TEST(SettingsDatabase, APoisonedHandleRefusesEveryOperation) {
    test::TempDir dir;
    auto raw = std::make_shared<sqlite::Database>(sqlite::Connection::open((dir / "settings.db").string()));
    raw->locked([](sqlite::Connection& c) {
        c.exec("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
    });
    SettingsDatabase db(raw);
    db.seed_defaults();
    EXPECT_THROW(raw->locked([](sqlite::Connection&) -> int { throw std::logic_error("crash"); }), std::logic_error);
    ASSERT_TRUE(db.poisoned());

    auto expect_poisoned = [](auto&& op) {
        try {
            op();
            ADD_FAILURE() << "operation on a poisoned handle succeeded";
        } catch (const sqlite::Error& e) {
            EXPECT_STREQ(e.what(), "Database lock poisoned");
            EXPECT_EQ(e.code(), SQLITE_ERROR);
        }
    };
    expect_poisoned([&] { (void)db.get("language"); });
    expect_poisoned([&] { db.set("k", "v"); });
    expect_poisoned([&] { db.delete_key("k"); });
    expect_poisoned([&] { (void)db.get_all(); });
    expect_poisoned([&] { db.set_many({{"k", "v"}}); });
    expect_poisoned([&] { db.reset(); });
    expect_poisoned([&] { db.seed_defaults(); });
}

// A batch and a reset are one change each: a statement that fails part-way (here refused
// by a trigger another connection installed) takes back everything written before it.
TEST(SettingsDatabase, AFailedBatchOrResetLeavesEveryRowAsItWas) {
    test::TempDir dir;
    auto db = SettingsDatabase::open(dir.path());
    db.set("custom.key", "kept");
    db.set("language", "en");
    const auto before = db.get_all();
    sqlite::Connection::open((dir / "settings.db").string())
        .exec("CREATE TRIGGER refuse BEFORE INSERT ON settings WHEN NEW.key IN ('zz.last', 'lastTrackPosition') "
              "BEGIN SELECT RAISE(ABORT, 'refused'); END");

    EXPECT_THROW(db.set_many({{"a.first", "1"}, {"m.middle", "2"}, {"zz.last", "3"}}), sqlite::Error);
    EXPECT_THROW(db.reset(), sqlite::Error);
    EXPECT_EQ(db.get_all(), before);
    EXPECT_FALSE(db.poisoned());
    db.set_many({{"a.first", "1"}, {"m.middle", "2"}});  // the connection is usable again
    EXPECT_EQ(db.get("m.middle"), std::optional<std::string>("2"));
}
