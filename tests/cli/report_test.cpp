// "report": the desktop program's page, written by the console program on its own.
#include "cli_fixture.hpp"
#include "statistics_store.hpp"
#include "support/damaged_table.hpp"

#include <fstream>

namespace mavelin::cli::test {
namespace {

namespace fs = std::filesystem;

TEST_F(CliTest, ReportWritesThePageAndNamesIt) {
    stats_store();
    auto r = run({"report", "ignored"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto out = lines(r.out);
    ASSERT_EQ(out.size(), 3u) << r.out;
    EXPECT_EQ(out[0], own_notice());
    EXPECT_EQ(out[1], "Erzeuge Report \u2026");
    const std::string prefix = "\u2705 Report geschrieben: ";
    ASSERT_EQ(out[2].rfind(prefix, 0), 0u) << out[2];
    const fs::path page = out[2].substr(prefix.size());
    EXPECT_EQ(page.parent_path(), own_folder() / "reports");
    EXPECT_EQ(page.filename().string().rfind("mavelin-report-", 0), 0u);
    EXPECT_TRUE(fs::is_regular_file(page));
    EXPECT_EQ(mavelin::test::read_file(page), mavelin::test::read_file(own_folder() / "reports" / "mavelin-report-latest.html"));
    // Progress goes to standard error only, and the desktop program's run log is not touched.
    for (const auto& line : lines(r.err)) EXPECT_EQ(line.rfind("[report] ", 0), 0u) << line;
    EXPECT_FALSE(fs::exists(own_folder() / "report-last-run.log"));
}

// An index of the large tables that is not there yet (the desktop program's background
// build makes them, and writes meanwhile) costs the report's opening time, never the report:
// the index is the build's to make, and no answer depends on it.
TEST_F(CliTest, ReportIsWrittenWhileAnotherProgramWritesAndALargeIndexIsMissing) {
    {
        auto db = stats_store();
        db->locked([](sqlite::Connection& c) {
            c.exec("INSERT INTO track_stats (path, title, artist, play_count) VALUES ('/m/a.flac', 'Eins', 'Band', 3)");
            c.exec("DROP INDEX idx_play_count");
        });
    }
    auto writer = sqlite::Connection::open(stats::stats_db_file(own_folder()).string());
    writer.exec("BEGIN IMMEDIATE");
    writer.exec("UPDATE track_stats SET skip_count = 1");
    auto r = run({"report"}, {}, 120000);
    writer.exec("COMMIT");
    EXPECT_EQ(r.status, 0) << r.err;
    auto out = lines(r.out);
    ASSERT_EQ(out.size(), 3u) << r.out << r.err;
    const std::string prefix = "\u2705 Report geschrieben: ";
    ASSERT_EQ(out[2].rfind(prefix, 0), 0u) << out[2];
    EXPECT_TRUE(fs::is_regular_file(out[2].substr(prefix.size())));
    EXPECT_EQ(r.err.find("Fehler"), std::string::npos) << r.err;
}

// The report is the statistics' own: a library that does not open costs the hero its
// library count, which the statistics' then stand for, and nothing else.
TEST_F(CliTest, ReportIsWrittenWhenTheLibraryDoesNotOpen) {
    auto stats = stats_store();
    stats->locked([](sqlite::Connection& c) {
        c.exec("INSERT INTO track_stats (path, title, play_count) VALUES ('/m/a.flac', 'a', 1), ('/m/b.flac', 'b', 0)");
    });
    stats.reset();
    mavelin::test::write_file(own_folder() / library::kLibraryFile, std::string(4096, 'x'));
    auto r = run({"report"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto out = lines(r.out);
    ASSERT_EQ(out.size(), 3u) << r.out << r.err;
    const std::string prefix = "\u2705 Report geschrieben: ";
    ASSERT_EQ(out[2].rfind(prefix, 0), 0u) << out[2];
    const std::string page = mavelin::test::read_file(out[2].substr(prefix.size()));
    EXPECT_NE(page.find("2 Tracks in der Bibliothek"), std::string::npos);
}

// A store whose track table no longer reads (a disk error, a copy cut short) gives a report
// of zero hours and no tracks: run from a timer, that page replaced the last good one as the
// latest, and the run said it was written.
TEST_F(CliTest, ReportOfAStoreWhoseTracksDoNotReadFailsAndKeepsTheLatestPage) {
    {
        auto stats = stats_store();
        stats->locked([](sqlite::Connection& c) {
            c.exec("INSERT INTO track_stats (path, title, play_count, total_play_time) VALUES ('/m/a.flac', 'a', 7, 900)");
        });
    }
    ASSERT_EQ(run({"report"}).status, 0);
    const auto latest = own_folder() / "reports" / "mavelin-report-latest.html";
    const std::string good = mavelin::test::read_file(latest);
    const auto pages = std::distance(fs::directory_iterator(own_folder() / "reports"), fs::directory_iterator());

    mavelin::test::damage_table(stats::stats_db_file(own_folder()), "track_stats");

    auto r = run({"report"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lines(r.out), (std::vector<std::string>{own_notice(), "Erzeuge Report \u2026"}));
    auto err = lines(r.err);
    ASSERT_EQ(err.size(), 1u) << r.err;
    EXPECT_EQ(err[0].rfind("Fehler: ", 0), 0u) << err[0];
    EXPECT_NE(err[0].find("malformed"), std::string::npos) << err[0];
    EXPECT_EQ(mavelin::test::read_file(latest), good);
    EXPECT_EQ(std::distance(fs::directory_iterator(own_folder() / "reports"), fs::directory_iterator()), pages);
}

TEST_F(CliTest, ReportFailsWithTheSystemsTextWhenTheFolderCannotBeMade) {
    stats_store();
    mavelin::test::write_file(own_folder() / "reports", "a file where the folder belongs");
    auto r = run({"report"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lines(r.out), (std::vector<std::string>{own_notice(), "Erzeuge Report \u2026"}));
    auto err = lines(r.err);
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.back().rfind("Fehler: ", 0), 0u) << err.back();
    EXPECT_NE(err.back().find("(os error "), std::string::npos) << err.back();
    for (std::size_t i = 0; i + 1 < err.size(); ++i) EXPECT_EQ(err[i].rfind("[report] ", 0), 0u) << err[i];
}

// The statistics' background maintenance fills in hashes and merges duplicates, and only
// the desktop program tells paired devices of those changes: a report that ran long enough
// would have written them where no device hears of them. The report's store is let go with
// the report, and nothing runs on in the background to write into it.
TEST_F(CliTest, ReportLeavesTheStatisticsMaintenanceToTheDesktopProgram) {
    stats_store();
    auto db = open_statistics(own_folder(), StatisticsUse::full);
    const std::weak_ptr<sqlite::Database> connection = db->holder();
    db.reset();
    EXPECT_TRUE(connection.expired());

    // Nor does its opening hash a played track whose file has come back: the desktop
    // program's next opening does, and numbers its plays for the paired devices then.
    const auto song = (dir / "song.mp3").string();
    std::ofstream(song, std::ios::binary) << std::string(4096, 'x');
    stats_store()->locked([&](sqlite::Connection& c) {
        c.prepare("INSERT INTO track_stats (path, play_count) VALUES (?1, 2)").bind_all(song).run();
    });
    db = open_statistics(own_folder(), StatisticsUse::full);
    EXPECT_EQ(db->locked([](sqlite::Connection& c) {
        return c.query_int("SELECT COUNT(*) FROM track_stats WHERE audio_hash IS NULL");
    }),
              1);
}

}  // namespace
}  // namespace mavelin::cli::test
