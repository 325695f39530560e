// One data folder asked for its figures by the four that show them: the console's
// "stats", the statistics panel's commands, the profile's milestones and the report.
// "In the library" counts library.db, "played" the statistics; each figure reads the same
// wherever it is shown.
#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "cli_fixture.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "ml/feature_store.hpp"
#include "ml/predictor.hpp"
#include "report/report_generation.hpp"
#include "settings/db_dir.hpp"
#include "support/wait_until.hpp"
#include "support/test_app.hpp"

namespace mavelin::cli::test {
namespace {

// The record the report page embeds.
json report_record(const std::string& page_path) {
    std::ifstream in(page_path);
    std::stringstream text;
    text << in.rdbuf();
    const std::string page = text.str();
    const std::string open = "<script id=\"report-data\" type=\"application/json\">";
    const auto from = page.find(open);
    if (from == std::string::npos) return nullptr;
    const auto begin = from + open.size();
    return json::parse(page.substr(begin, page.find("</script>", begin) - begin));
}

TEST_F(CliTest, EveryViewShowsTheSameFiguresOfOneStore) {
    auto stats = stats_store();
    auto library = library_store();
    // Five tracks in the library; the statistics know three of them, two played: a 300 s
    // play heard to the end and a 60 s one in the same listening session.
    library->locked([](sqlite::Connection& c) {
        for (auto name : {"a", "b", "c", "d", "e"})
            c.exec(fmt::format("INSERT INTO library_tracks (path, title, file_size, date_added, date_modified) "
                               "VALUES ('/m/{0}.flac', '{0}', 1, '2026-01-01T00:00:00+00:00', "
                               "'2026-01-01T00:00:00+00:00')",
                               name));
    });
    stats->locked([](sqlite::Connection& c) {
        c.exec("INSERT INTO track_stats (path, title, play_count, complete_count, total_play_time) VALUES "
               "('/m/a.flac', 'A', 1, 1, 300), ('/m/b.flac', 'B', 1, 0, 60), ('/m/c.flac', 'C', 0, 0, 0)");
        c.exec("INSERT INTO play_sessions (path, started_at, ended_at, played_duration, was_completed, "
               "listening_session_id) VALUES "
               "('/m/a.flac', '2026-01-01T10:00:00+00:00', '2026-01-01T10:05:00+00:00', 300, 1, 'ls-1'), "
               "('/m/b.flac', '2026-01-01T10:05:00+00:00', '2026-01-01T10:06:00+00:00', 60, 0, 'ls-1')");
    });
    constexpr int kInLibrary = 5, kPlayedTracks = 2, kPlays = 2, kCompleted = 1;
    constexpr double kListened = 360, kLongestPlay = 300;

    // The console.
    auto r = run({"stats"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(r.out), (std::vector<std::string>{
                                own_notice(),
                                "Gesamt-Hörzeit:   0.1 Stunden",
                                fmt::format("Plays gesamt:     {}", kPlays),
                                fmt::format("Tracks:           {} (in Bibliothek), {} (einzigartig gespielt)",
                                            kInLibrary, kPlayedTracks),
                            }));

    mavelin::test::TestApp app;
    app.state().manage(stats);
    app.state().manage(library);
    app.state().manage(std::make_shared<settings::SharedDbDir>(settings::SharedDbDir{own_folder()}));
    app.state().manage(std::make_shared<ml::MusicPredictor>(stats, std::make_shared<ml::SharedFeatureStore>()));

    // The statistics panel.
    auto in_library = mavelin::test::invoke(app, "library_get_stats");
    ASSERT_TRUE(in_library.ok) << in_library.text;
    EXPECT_EQ(in_library.value()["track_count"], kInLibrary);
    auto global = mavelin::test::invoke(app, "get_global_stats");
    ASSERT_TRUE(global.ok) << global.text;
    EXPECT_EQ(global.value()["total_plays"], kPlays);
    EXPECT_EQ(global.value()["unique_tracks_played"], kPlayedTracks);
    EXPECT_EQ(global.value()["total_listening_time"], kListened);

    // The profile.
    auto milestones = mavelin::test::invoke(app, "profile_get_milestones");
    ASSERT_TRUE(milestones.ok) << milestones.text;
    const json m = milestones.value();
    EXPECT_EQ(m["total_plays"], kPlays);
    EXPECT_EQ(m["total_unique_tracks"], kPlayedTracks);
    EXPECT_EQ(m["completed_tracks"], kCompleted);
    EXPECT_EQ(m["longest_session_seconds"], kLongestPlay);
    EXPECT_DOUBLE_EQ(m["total_hours"].get<double>(), kListened / 3600);

    // The report: its hero, its totals and the page's text.
    ASSERT_TRUE(mavelin::test::invoke(app, "report_generate").ok);
    auto done = app.wait_event("report:done", 60000);
    ASSERT_TRUE(done);
    mavelin::test::wait_until([] { return !report::report_generation_running(); });
    const json data = report_record((*done)["path"].get<std::string>());
    ASSERT_TRUE(data.is_object());
    EXPECT_EQ(data["meta"]["library_size"], kInLibrary);
    EXPECT_EQ(data["global"]["tracks_in_library"], kInLibrary);
    EXPECT_EQ(data["global"]["unique_tracks_played"], kPlayedTracks);
    EXPECT_EQ(data["global"]["total_plays"], kPlays);
    EXPECT_EQ(data["global"]["completed_tracks"], kCompleted);
    EXPECT_DOUBLE_EQ(data["global"]["longest_session_minutes"].get<double>(), kLongestPlay / 60);
    EXPECT_DOUBLE_EQ(data["global"]["total_hours"].get<double>(), kListened / 3600);
}

}  // namespace
}  // namespace mavelin::cli::test
