// The steps a store takes when it does not open: its log first, then the file itself, each
// kept under a name of its own, and nothing for a failure that is no damage.
#include <gtest/gtest.h>

#include <functional>

#include "db_fixtures.hpp"
#include "library/library_database.hpp"
#include "settings/settings_database.hpp"
#include "settings/store_recovery.hpp"
#include "stats/stats_database.hpp"
#include "support/read_only_file.hpp"
#include "support/temp_dir.hpp"

using namespace mavelin;
using namespace mavelin::settings;
using namespace mavelin::test::dbfix;
namespace fs = std::filesystem;
using test::ReadOnlyFile;
using test::TempDir;
using test::write_file;

namespace {

constexpr const char* kMalformed = "Failed to create stats database: database disk image is malformed";

// The names in `folder` that start with `prefix`.
std::vector<std::string> starting_with(const fs::path& folder, std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& n : names_in(folder))
        if (n.starts_with(prefix)) out.push_back(n);
    return out;
}

}  // namespace

TEST(StoreRecovery, TheLogGoesFirstThenTheWholeFileAndBothAreKept) {
    struct Case {
        const char* name;
        bool with_log;
        int failures;  // openings that fail before one succeeds
        std::vector<std::string> line_starts;
        std::size_t stray_logs, damaged_files;
    };
    const Case cases[] = {
        {"log mends it", true, 1, {"Das Protokoll von stats.db ließ sich nicht lesen ("}, 1, 0},
        {"no log, the file goes", false, 1, {"stats.db ist beschädigt ("}, 0, 1},
        {"damaged alone too", true, 2,
         {"Das Protokoll von stats.db ließ sich nicht lesen (", "stats.db ist beschädigt ("}, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir / "stats.db", "file bytes");
        if (c.with_log) write_file(dir / "stats.db-wal", "log bytes");
        write_file(dir / "stats.db-shm", "index");
        std::vector<std::string> lines;
        int calls = 0;
        const int got = open_recovering(dir.path(), "stats.db", nullptr, lines, [&] {
            if (calls++ < c.failures) throw Error(kMalformed);
            return calls;
        });
        EXPECT_EQ(got, c.failures + 1);
        ASSERT_EQ(lines.size(), c.line_starts.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_TRUE(lines[i].starts_with(c.line_starts[i])) << lines[i];
            EXPECT_NE(lines[i].find("database disk image is malformed"), std::string::npos) << lines[i];
        }
        const auto strays = starting_with(dir.path(), "stats.db-wal.stray-");
        ASSERT_EQ(strays.size(), c.stray_logs);
        if (!strays.empty()) {
            EXPECT_EQ(test::read_file(dir / strays[0]), "log bytes");
            EXPECT_NE(lines[0].find((dir / strays[0]).string()), std::string::npos) << lines[0];
        }
        std::vector<std::string> damaged;
        for (const auto& n : starting_with(dir.path(), "stats.db.damaged-"))
            if (!n.ends_with("-wal") && !n.ends_with("-shm")) damaged.push_back(n);
        ASSERT_EQ(damaged.size(), c.damaged_files);
        if (!damaged.empty()) {
            EXPECT_EQ(test::read_file(dir / damaged[0]), "file bytes");
            EXPECT_NE(lines.back().find((dir / damaged[0]).string()), std::string::npos) << lines.back();
            EXPECT_FALSE(fs::exists(dir / "stats.db"));
        } else {
            EXPECT_EQ(test::read_file(dir / "stats.db"), "file bytes");
        }
        EXPECT_FALSE(fs::exists(dir / "stats.db-wal"));
    }
}

// A folder that cannot be written, a file another program holds: moving the file would
// lose nothing that is damaged and mend nothing, so the error stands and all stays.
TEST(StoreRecovery, AFailureThatIsNoDamageStandsAndMovesNothing) {
    for (const char* error : {"Failed to create settings database: unable to open database file",
                              "Failed to create stats database: database is locked"}) {
        TempDir dir;
        write_file(dir / "settings.db", "file bytes");
        write_file(dir / "settings.db-wal", "log bytes");
        std::vector<std::string> lines;
        EXPECT_THROW(open_recovering(dir.path(), "settings.db", nullptr, lines, [&]() -> int { throw Error(error); }),
                     Error);
        EXPECT_TRUE(lines.empty());
        EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"settings.db", "settings.db-wal"}));
    }
}

// A store whose file cannot be written does not open as if it could: every play, setting or
// scan would fail one by one afterwards. The opening fails with SQLite's text, which is no
// damage, so the file stays where it is, byte for byte.
TEST(StoreRecovery, AStoreThatCannotBeWrittenFailsItsOpeningAndStays) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& folder)> open;
    };
    const Case cases[] = {
        {"stats.db",
         [](const fs::path& f) { stats::create_stats_database(f, {.start_maintenance = false, .build_query_structures = false}); }},
        {"settings.db", [](const fs::path& f) { SettingsDatabase::open(f); }},
        {"library.db", [](const fs::path& f) { library::open_library_db(f); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        c.open(dir.path());
        const auto file = dir / c.name;
        ASSERT_FALSE(fs::exists(file.string() + "-wal"));
        const auto bytes = test::read_file(file);
        const auto names = names_in(dir.path());
        std::string error;
        {
            ReadOnlyFile read_only(file);
            if (!read_only.read_only()) GTEST_SKIP() << "this file system lets the process write a read-only file";
            std::vector<std::string> lines;
            try {
                open_recovering(dir.path(), c.name, nullptr, lines, [&] {
                    c.open(dir.path());
                    return 0;
                });
            } catch (const std::exception& e) {
                error = e.what();
            }
            EXPECT_TRUE(lines.empty()) << lines[0];
        }
        EXPECT_NE(error.find(file.string() + ": attempt to write a readonly database"), std::string::npos) << error;
        EXPECT_EQ(test::read_file(file), bytes);
        EXPECT_EQ(names_in(dir.path()), names);
    }
}

// A damaged store set aside may have a good copy put in its place: that copy is what opens,
// and one that fails in turn goes back like any file put into place, once, so that the
// store still ends on a new one instead of turning through copies.
TEST(StoreRecovery, ACopyPutInPlaceOfADamagedStoreOpensOrGoesBackOnce) {
    struct Case {
        const char* name;
        int failures;
        std::vector<std::string> line_starts;
        bool copy_in_use;
    };
    const Case cases[] = {
        {"the copy opens", 1, {"stats.db ist beschädigt ("}, true},
        {"the copy fails too", 2,
         {"stats.db ist beschädigt (", "Die wiederhergestellte stats.db ließ sich nicht öffnen ("}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir / "stats.db", "file bytes");
        int replaced = 0;
        StoreRecovery recovery(dir.path(), "stats.db", nullptr, [&](std::vector<std::string>& notices) {
            ++replaced;
            write_file(dir / "stats.db", "copy bytes");
            notices.push_back("notice of the copy");
            return std::optional<PlacedDatabase>(PlacedDatabase{"stats.db", PlacedDatabase::How::restored, std::nullopt});
        });
        std::vector<std::string> lines;
        int calls = 0;
        EXPECT_EQ(recovery.open(lines, [&] {
            if (calls++ < c.failures) throw Error(kMalformed);
            return calls;
        }),
                  c.failures + 1);
        EXPECT_EQ(replaced, 1);
        ASSERT_EQ(lines.size(), c.line_starts.size() + 1);
        EXPECT_TRUE(lines[0].ends_with("; an ihre Stelle tritt stats.db aus der Android-Sicherung.")) << lines[0];
        EXPECT_EQ(lines[1], "notice of the copy");
        for (std::size_t i = 1; i < c.line_starts.size(); ++i)
            EXPECT_TRUE(lines[i + 1].starts_with(c.line_starts[i])) << lines[i + 1];
        EXPECT_EQ(recovery.placed() != nullptr, c.copy_in_use);
        const auto damaged = starting_with(dir.path(), "stats.db.damaged-");
        ASSERT_EQ(damaged.size(), 1u);
        EXPECT_EQ(test::read_file(dir / damaged[0]), "file bytes");
        const auto unusable = starting_with(dir.path(), "stats.db.unusable-");
        if (c.copy_in_use) {
            EXPECT_EQ(test::read_file(dir / "stats.db"), "copy bytes");
            EXPECT_TRUE(unusable.empty());
        } else {
            EXPECT_FALSE(fs::exists(dir / "stats.db"));
            ASSERT_EQ(unusable.size(), 1u);
            EXPECT_EQ(test::read_file(dir / unusable[0]), "copy bytes");
        }
    }
}
