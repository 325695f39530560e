#include <gtest/gtest.h>

#include <sys/stat.h>

#include "db_fixtures.hpp"
#include "settings/db_seed.hpp"
#include "settings/db_seed_detail.hpp"

using namespace mavelin;
using namespace mavelin::settings;
using namespace mavelin::test::dbfix;
namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

namespace {

struct Seeding {
    TempDir dir;
    fs::path folder = dir / "new";
    fs::path root = dir / "roaming";
    fs::path earlier(int index) const { return root / std::string(kEarlierAppIds[static_cast<size_t>(index)]); }
    SeedOutcome outcome;
    Output output;

    SeedOutcome run() {
        output = capture([&] { outcome = seed_from_previous_install(folder, {dir / "empty-root", root}); });
        return outcome;
    }
};

}  // namespace

TEST(Seeding, TheNewestEarlierInstallationWinsAndCarriesEverythingOver) {
    Seeding s;
    // Versions 7 and 3 both present.
    make_stats(s.earlier(2) / "stats.db", 4);
    make_library(s.earlier(2) / "library.db", 2);
    make_settings(s.earlier(2) / "settings.db", {{"firstrun.acknowledged", "true"}, {"language", "en"}});
    write_file(s.earlier(2) / "scrobble_queue_lastfm.json", "[{\"artist\":\"A\"}]");
    make_stats(s.earlier(5) / "stats.db", 1);

    auto out = s.run();
    ASSERT_TRUE(std::holds_alternative<SeedSeeded>(out));
    EXPECT_EQ(std::get<SeedSeeded>(out).app_id, kEarlierAppIds[2]);
    EXPECT_EQ(count(s.folder / "stats.db", "SELECT count(*) FROM track_stats"), 4);
    EXPECT_EQ(count(s.folder / "library.db", "SELECT count(*) FROM library_tracks"), 2);
    EXPECT_EQ(setting(s.folder / "settings.db", "language"), "en");
    EXPECT_EQ(setting(s.folder / "settings.db", "firstrun.acknowledged"), std::nullopt);
    EXPECT_EQ(test::read_file(s.folder / "scrobble_queue_lastfm.json"), "[{\"artist\":\"A\"}]");
    EXPECT_FALSE(fs::exists(s.folder / "scrobble_queue_listenbrainz.json"));
    EXPECT_EQ(test::read_file(s.folder / "seeded_from.txt"),
              std::string(kEarlierAppIds[2]) + "\n" + s.earlier(2).string() + "\n");
    EXPECT_FALSE(any_name_ends_with(s.folder, ".seed-tmp"));
    EXPECT_TRUE(contains(s.output.out, "[Mavelin v9] Seeded library.db, settings.db, stats.db from " +
                                           std::string(kEarlierAppIds[2]) + " (" + s.earlier(2).string() + ")"))
        << s.output.out;
    // The earlier folder is only read.
    EXPECT_EQ(setting(s.earlier(2) / "settings.db", "firstrun.acknowledged"), "true");
}

TEST(Seeding, NotNeededWhenStatsExistsOrNoEarlierInstallation) {
    Seeding s;
    EXPECT_TRUE(std::holds_alternative<SeedNotNeeded>(s.run()));
    make_stats(s.earlier(0) / "stats.db", 1);
    make_stats(s.folder / "stats.db", 0);
    EXPECT_TRUE(std::holds_alternative<SeedNotNeeded>(s.run()));
    EXPECT_EQ(count(s.folder / "stats.db", "SELECT count(*) FROM track_stats"), 0);
}

TEST(Seeding, OnlyStatsIsStagedWhenThatIsAllThereIs) {
    Seeding s;
    make_stats(s.earlier(7) / "stats.db", 1);
    auto out = s.run();
    ASSERT_TRUE(std::holds_alternative<SeedSeeded>(out));
    EXPECT_EQ(names_in(s.folder), (std::vector<std::string>{"seeded_from.txt", "stats.db"}));
    EXPECT_TRUE(contains(s.output.out, "Seeded stats.db from " + std::string(kEarlierAppIds[7])));
}

TEST(Seeding, FollowsTheEarlierRedirectButKeepsTheIdentifier) {
    Seeding s;
    auto elsewhere = s.dir / "elsewhere";
    make_stats(elsewhere / "stats.db", 6);
    make_stats(s.earlier(1) / "stats.db", 1);
    write_file(s.earlier(1) / "db_path_override.txt", "  " + elsewhere.string() + "\r\n");
    auto out = s.run();
    ASSERT_TRUE(std::holds_alternative<SeedSeeded>(out));
    EXPECT_EQ(std::get<SeedSeeded>(out).app_id, kEarlierAppIds[1]);
    EXPECT_EQ(count(s.folder / "stats.db", "SELECT count(*) FROM track_stats"), 6);
    EXPECT_EQ(test::read_file(s.folder / "seeded_from.txt"),
              std::string(kEarlierAppIds[1]) + "\n" + elsewhere.string() + "\n");

    // A relative redirect names a folder beside the earlier data folder, wherever this
    // start runs from.
    Seeding r;
    make_stats(r.dir / "elsewhere" / "stats.db", 6);
    make_stats(r.earlier(1) / "stats.db", 1);
    write_file(r.earlier(1) / "db_path_override.txt", "../../elsewhere\n");
    ASSERT_TRUE(std::holds_alternative<SeedSeeded>(r.run()));
    EXPECT_EQ(count(r.folder / "stats.db", "SELECT count(*) FROM track_stats"), 6);

    // A redirect to a folder without stats.db falls back to the candidate.
    Seeding t;
    make_stats(t.earlier(1) / "stats.db", 1);
    write_file(t.earlier(1) / "db_path_override.txt", (t.dir / "nowhere").string());
    ASSERT_TRUE(std::holds_alternative<SeedSeeded>(t.run()));
    EXPECT_EQ(count(t.folder / "stats.db", "SELECT count(*) FROM track_stats"), 1);
}

// A stats.db of no bytes is a file some start made and never wrote (a console run, a full
// disk): it holds no history, so it neither hides an older installation's nor is "carried
// over" as 0 tracks.
TEST(Seeding, AStatsFileOfNoBytesIsNoEarlierInstallation) {
    Seeding s;
    write_file(s.earlier(0) / "stats.db", "");
    make_settings(s.earlier(0) / "settings.db", {{"language", "en"}});
    make_stats(s.earlier(1) / "stats.db", 3);
    auto out = s.run();
    ASSERT_TRUE(std::holds_alternative<SeedSeeded>(out));
    EXPECT_EQ(std::get<SeedSeeded>(out).app_id, kEarlierAppIds[1]);
    EXPECT_EQ(count(s.folder / "stats.db", "SELECT count(*) FROM track_stats"), 3);
    EXPECT_FALSE(fs::exists(s.folder / "settings.db"));

    Seeding alone;
    write_file(alone.earlier(0) / "stats.db", "");
    EXPECT_TRUE(std::holds_alternative<SeedNotNeeded>(alone.run()));
    EXPECT_FALSE(fs::exists(alone.folder / "stats.db"));

    // Where the empty file's folder redirects, the history is.
    Seeding r;
    make_stats(r.dir / "elsewhere" / "stats.db", 2);
    write_file(r.earlier(0) / "stats.db", "");
    write_file(r.earlier(0) / "db_path_override.txt", (r.dir / "elsewhere").string());
    make_stats(r.earlier(1) / "stats.db", 3);
    out = r.run();
    ASSERT_TRUE(std::holds_alternative<SeedSeeded>(out));
    EXPECT_EQ(std::get<SeedSeeded>(out).app_id, kEarlierAppIds[0]);
    EXPECT_EQ(count(r.folder / "stats.db", "SELECT count(*) FROM track_stats"), 2);
}

TEST(Seeding, AStagedSettingsFileWithoutTheTableIsNoProblem) {
    Seeding s;
    make_stats(s.earlier(0) / "stats.db", 1);
    {
        auto c = sqlite::Connection::open((s.earlier(0) / "settings.db").string());
        c.exec("CREATE TABLE other (x)");
    }
    ASSERT_TRUE(std::holds_alternative<SeedSeeded>(s.run()));
    EXPECT_EQ(s.output.err, "");
}

TEST(Seeding, ACopyFailureLeavesNoStagingFile) {
    Seeding s;
    make_library(s.earlier(0) / "library.db", 1);
    write_file(s.earlier(0) / "settings.db", std::string(4096, 'z'));  // not a database
    make_stats(s.earlier(0) / "stats.db", 1);
    auto out = s.run();
    ASSERT_TRUE(std::holds_alternative<SeedFailed>(out));
    EXPECT_EQ(std::get<SeedFailed>(out).message, "settings.db: file is not a database");
    EXPECT_TRUE(contains(s.output.err, "[Mavelin v9] Seeding settings.db from " +
                                           (s.earlier(0) / "settings.db").string() + " failed: file is not a database"));
    EXPECT_TRUE(names_in(s.folder).empty());
}

TEST(Seeding, AFailedMoveIntoPlaceUndoesTheMovesAndKeepsTheFolderOwnFiles) {
    Seeding s;
    make_library(s.earlier(0) / "library.db", 9);
    make_settings(s.earlier(0) / "settings.db", {{"language", "en"}});
    make_stats(s.earlier(0) / "stats.db", 9);
    // The folder's own library, which a seeded copy would replace.
    make_library(s.folder / "library.db", 1);

    auto failing = [](const fs::path& from, const fs::path& to) -> std::optional<std::string> {
        if (to.filename() == "stats.db") return std::string("Permission denied");
        std::error_code ec;
        fs::rename(from, to, ec);
        if (ec) return ec.message();
        return std::nullopt;
    };
    SeedOutcome out;
    auto o = capture([&] { out = detail::seed_with_rename(s.folder, {s.root}, failing); });
    ASSERT_TRUE(std::holds_alternative<SeedFailed>(out));
    EXPECT_EQ(std::get<SeedFailed>(out).message, "stats.db: Permission denied");
    EXPECT_TRUE(contains(o.err, "[Mavelin v9] Seeding: could not move stats.db into place: Permission denied"));
    EXPECT_EQ(names_in(s.folder), (std::vector<std::string>{"library.db"}));
    EXPECT_EQ(count(s.folder / "library.db", "SELECT count(*) FROM library_tracks"), 1);
}

// What the earlier installation kept of the person's listening stays theirs in the new folder
// too, whatever mode an older version gave its files and whatever the umask lets through.
TEST(Seeding, TheSeededFilesAreTheOwnersAlone) {
    const mode_t old_umask = ::umask(022);
    Seeding s;
    make_stats(s.earlier(0) / "stats.db", 2);
    make_library(s.earlier(0) / "library.db", 1);
    make_settings(s.earlier(0) / "settings.db", {{"language", "en"}});
    write_file(s.earlier(0) / "scrobble_queue_lastfm.json", "[]");
    write_file(s.earlier(0) / "scrobble_queue_listenbrainz.json", "[]");
    for (const auto& e : fs::directory_iterator(s.earlier(0))) fs::permissions(e.path(), fs::perms(0644));
    ASSERT_TRUE(std::holds_alternative<SeedSeeded>(s.run()));
    ::umask(old_umask);
    for (const char* name : {"stats.db", "library.db", "settings.db", "scrobble_queue_lastfm.json",
                             "scrobble_queue_listenbrainz.json", "seeded_from.txt"})
        EXPECT_EQ(fs::status(s.folder / name).permissions() & fs::perms::all, fs::perms(0600)) << name;
    EXPECT_EQ(test::read_file(s.folder / "scrobble_queue_listenbrainz.json"), "[]");
    EXPECT_FALSE(any_name_ends_with(s.folder, ".tmp"));
}

// The earlier installation's folder is only read: the welcome notice tells the user it stays
// as it was and may be uninstalled. Its stores in WAL mode, closed as a program closes
// them, got a log and its index from the seeding's reading, left behind there. A store the
// earlier program still has open is read through its locks as before.
TEST(Seeding, TheEarlierFolderIsLeftAsItWas) {
    Seeding s;
    make_stats(s.earlier(0) / "stats.db", 3);
    make_library(s.earlier(0) / "library.db", 2);
    make_settings(s.earlier(0) / "settings.db", {{"language", "en"}});
    const auto names = names_in(s.earlier(0));
    ASSERT_EQ(names.size(), 3u);
    std::vector<std::string> bytes;
    for (const auto& name : names) bytes.push_back(test::read_file(s.earlier(0) / name));
    ASSERT_TRUE(std::holds_alternative<SeedSeeded>(s.run()));
    EXPECT_EQ(names_in(s.earlier(0)), names);
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_TRUE(test::read_file(s.earlier(0) / names[i]) == bytes[i]) << names[i];
    EXPECT_EQ(count(s.folder / "stats.db", "SELECT count(*) FROM track_stats"), 3);

    // Open in the earlier program, with rows in its log only: they come over.
    Seeding t;
    make_stats(t.earlier(0) / "stats.db", 3);
    auto running = sqlite::Connection::open((t.earlier(0) / "stats.db").string(), {.keep_log_on_close = true});
    running.exec("PRAGMA wal_autocheckpoint = 0; INSERT INTO track_stats (path, play_count) VALUES ('/new.flac', 1)");
    ASSERT_TRUE(std::holds_alternative<SeedSeeded>(t.run()));
    EXPECT_EQ(count(t.folder / "stats.db", "SELECT count(*) FROM track_stats"), 4);
}
