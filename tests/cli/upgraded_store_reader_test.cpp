// The console reading a store that the desktop program opens for the first time after an
// upgrade: its pre-migration backup, then its background build beside the console's reads.
#include <gtest/gtest.h>

#include <algorithm>

#include "cli_fixture.hpp"
#include "settings/db_dir.hpp"
#include "settings/db_fixtures.hpp"
#include "stats/play_summaries.hpp"
#include "stats/query_indexes.hpp"

namespace mavelin::cli::test {

namespace {

std::string plays_line(const Outcome& r) {
    const auto all = lines(r.out);
    const auto it = std::find_if(all.begin(), all.end(), [](const std::string& l) { return l.starts_with("Plays gesamt:"); });
    return it == all.end() ? std::string("(none) ") + r.out + r.err : *it;
}

}  // namespace

// The console is another process: each of its runs opens the store and closes it, and a
// writer's closing that finds no other process's lock on the file copies the log into the
// file and deletes it. What the desktop program writes after the console has read its store (the
// build's summaries, a play) must still reach the console's next run.
TEST_F(CliTest, TheDesktopsWritesAfterAnUpgradeReachTheConsoleThatReadBesideIt) {
    mavelin::test::dbfix::make_stats(own_folder() / "stats.db", 4);
    auto prepared = settings::prepare_databases(own_folder(), std::nullopt, {}, "9.1.4");
    auto db = stats::create_stats_database(own_folder(), {.start_maintenance = false,
                                                          .build_query_structures = false,
                                                          .defer_to_background = true,
                                                          .before_changes = [&] { prepared.backup.ready_for_changes(); }});
    // As the desktop start does: the backup's copy is completed beside the first answers.
    prepared.backup.complete();
    ASSERT_TRUE(std::filesystem::exists(own_folder() / "stats.db.backup-v9.1.4"));
    auto build = stats::QueryStructureBuild::start(stats::stats_db_file(own_folder()), db);
    const auto before = run({"stats"});
    ASSERT_EQ(before.status, 0) << before.err;
    // The report opens the store as a writer would, and closes it so.
    const auto report = run({"report"}, {}, 120000);
    ASSERT_EQ(report.status, 0) << report.err;
    build->wait();
    EXPECT_TRUE(db->locked([](sqlite::Connection& c) { return stats::play_summaries_ready(c); }));

    db->write([](sqlite::Connection& c) {
        c.exec("INSERT INTO play_sessions (path, started_at, ended_at, played_duration) VALUES "
               "('/music/1.flac', '2026-01-01T10:00:00+00:00', '2026-01-01T10:03:00+00:00', 180)");
        c.exec("UPDATE track_stats SET play_count = play_count + 1 WHERE path = '/music/1.flac'");
    });
    const auto after = run({"stats"});
    ASSERT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(plays_line(before), "Plays gesamt:     6");
    EXPECT_EQ(plays_line(after), "Plays gesamt:     7");
    EXPECT_TRUE(std::filesystem::exists(stats::stats_db_file(own_folder()).string() + "-wal"));
}

}  // namespace mavelin::cli::test
