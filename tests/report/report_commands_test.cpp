/*
 * Drives the report_generate, report_status and report_open commands through a test app on a
 * temporary data folder, checking their answers, events, log and files. Generation answers at once
 * and goes on in a background thread, so the tests follow it through "report:done" or
 * "report:error" and then wait for the running flag to clear. That flag and the render hook are
 * reached through free functions, not the app, so they outlive a test and teardown has to settle
 * both. Two derived fixtures add a damaged stats store and a PATH holding only a recording
 * program.
 */
#include <sys/stat.h>
#include <fcntl.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "core/time.hpp"
#include "library/library_database.hpp"
#include "ml/feature_store.hpp"
#include "ml/predictor.hpp"
#include "report/report_generation.hpp"
#include "settings/db_dir.hpp"
#include "stats/stats_database.hpp"
#include "support/damaged_table.hpp"
#include "support/wait_until.hpp"
#include "support/recording_program.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

using namespace mavelin;
namespace fs = std::filesystem;

namespace {

// A program's worth of state for the report commands on a fresh data folder.
struct ReportFixture : ::testing::Test {
    // Declared before app and so destroyed after it: the folder outlasts the state that has its
    // database there.
    test::TempDir tmp;
    test::TestApp app;

    // All state is registered before a test invokes a command. The predictor shares the managed
    // stats handle, so rows a test adds through app.state() go to the same store.
    void SetUp() override {
        auto db = stats::create_stats_database(tmp.path());
        auto features = std::make_shared<ml::SharedFeatureStore>();
        app.state().manage(std::make_shared<settings::SharedDbDir>(settings::SharedDbDir{tmp.path()}));
        app.state().manage(db);
        app.state().manage(std::make_shared<ml::MusicPredictor>(db, features));
    }
    // Waiting comes first, so the hook is not replaced under a running render and the app and
    // folder are not torn down beneath the thread.
    void TearDown() override {
        wait_idle();
        report::set_report_render_hook({});
    }

    // The second check turns a wait that gave up into a failure. ASSERT returns only from this
    // helper, so the calling test goes on after it.
    static void wait_idle() {
        mavelin::test::wait_until([] { return !report::report_generation_running(); });
        ASSERT_FALSE(report::report_generation_running());
    }

    // The log lies beside the reports folder, not in it, so it never adds to a count of that
    // folder's entries.
    fs::path log_path() const { return tmp / "report-last-run.log"; }

    // A log that cannot be opened gives an empty vector, so a caller using back() relies on a line
    // having been written.
    std::vector<std::string> log_lines() const {
        std::ifstream in(log_path());
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }

    std::vector<std::string> progress_events() const {
        std::vector<std::string> out;
        for (const auto& e : app.events())
            if (e.name == "report:progress") out.push_back(e.payload.get<std::string>());
        return out;
    }
};

// Holds the report thread at the rendering until released.
struct Gate {
    // Guards both flags. Since they stay set and every wait tests its flag, a notification sent
    // before the other side waits is not lost.
    std::mutex m;
    std::condition_variable cv;
    bool reached = false, open = false;
    // Runs on the report thread as the render hook. It announces its arrival before blocking, and
    // the wait gives up the mutex so that wait_reached() and release() can take it. Only release()
    // ends it.
    void pass() {
        std::unique_lock lock(m);
        reached = true;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
    }
    void wait_reached() {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, mavelin::test::kPatience, [&] { return reached; }));
    }
    void release() {
        std::lock_guard lock(m);
        open = true;
        cv.notify_all();
    }
};

void set_mtime(const fs::path& p, std::int64_t unix_seconds) {
    // Access and modification time get the same whole second; with zero nanoseconds the expected
    // timestamps carry no fraction.
    struct timespec times[2] = {{unix_seconds, 0}, {unix_seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

}  // namespace

TEST_F(ReportFixture, ASecondRunIsRefusedWhileTheFirstGoesAndAcceptedAfterIt) {
    // Shared with the hook's closure, so the gate lives as long as the hook does, even if the test
    // body returns early.
    auto gate = std::make_shared<Gate>();
    report::set_report_render_hook([gate] { gate->pass(); });

    auto first = test::invoke(app, "report_generate");
    ASSERT_TRUE(first.ok) << first.text;
    EXPECT_EQ(first.text, "null");
    // Once the thread stands in the hook, the first run is certain to be in progress, so the
    // refusal below does not depend on timing.
    gate->wait_reached();
    auto second = test::invoke(app, "report_generate");
    EXPECT_EQ(second.error(), "Report-Generierung läuft bereits");
    gate->release();

    auto done = app.wait_event("report:done", 20000);
    ASSERT_TRUE(done);
    // Also keeps keys[i] in range in the loop below.
    ASSERT_EQ(done->size(), 4u);
    // The order is part of the check: alphabetical iteration would start with generated_at, not
    // path.
    const std::vector<std::string> keys = {"path", "generated_at", "size_bytes", "sections"};
    std::size_t i = 0;
    for (auto it = done->begin(); it != done->end(); ++it, ++i) EXPECT_EQ(it.key(), keys[i]);
    const fs::path page = (*done)["path"].get<std::string>();
    EXPECT_EQ(page.parent_path(), tmp / "reports");
    EXPECT_EQ((*done)["size_bytes"].get<std::uint64_t>(), fs::file_size(page));
    EXPECT_EQ((*done)["sections"], 22);
    EXPECT_TRUE(parse_rfc3339((*done)["generated_at"].get<std::string>()));
    EXPECT_TRUE(fs::exists(tmp / "reports" / "mavelin-report-latest.html"));

    // The done event alone does not show that the running flag is down, and a request made before
    // that would be refused.
    wait_idle();
    report::set_report_render_hook({});
    EXPECT_TRUE(test::invoke(app, "report_generate").ok);
    wait_idle();
}

TEST_F(ReportFixture, TheLogHoldsThisRunsStepsAsTheEventsAndStdoutCarryThem) {
    // This line has no timestamp, so if it survived into the new log the regex match below would
    // fail on it.
    test::write_file(log_path(), "[old] a line of an earlier run\n");
    testing::internal::CaptureStdout();
    ASSERT_TRUE(test::invoke(app, "report_generate").ok);
    ASSERT_TRUE(app.wait_event("report:done", 20000));
    // Capture must last until the thread has finished, or its late output would escape the
    // comparison.
    wait_idle();
    const std::string out = testing::internal::GetCapturedStdout();

    const auto lines = log_lines();
    // Seven lines leave at least six steps, which keeps the fixed indexes below in range.
    ASSERT_GE(lines.size(), 7u);
    // A UTC time with no fraction or one of 3, 6 or 9 digits, then the message as group 3.
    const std::regex form(R"(\[(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)\] (.*))");
    std::vector<std::string> messages;
    for (const auto& l : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, form)) << l;
        messages.push_back(m[3]);
    }
    EXPECT_EQ(messages[0], "starting report generation");
    // The first line is in the log only; from the second on, log and progress events must agree in
    // text and order.
    const std::vector<std::string> steps(messages.begin() + 1, messages.end());
    EXPECT_EQ(steps, progress_events());
    EXPECT_EQ(steps[0], "starting report generation (stack_size = 8 MB)");
    EXPECT_EQ(steps[1], "aggregating data \u2026");
    // Gives steps.size() for a missing text. A missing "data aggregated" step therefore fails the
    // comparison, and a missing "writing HTML" step fails the check after it.
    const auto at = [&](const std::string& s) { return std::find(steps.begin(), steps.end(), s) - steps.begin(); };
    EXPECT_LT(at("data aggregated \u2014 serializing JSON \u2026"), at("writing HTML \u2026"));
    EXPECT_EQ(steps[steps.size() - 2], "writing HTML \u2026");
    // rfind with position 0 is a prefix test; the rest of the file name is left open.
    EXPECT_EQ(steps.back().rfind("wrote " + (tmp / "reports").string() + "/mavelin-report-", 0), 0u) << steps.back();
    EXPECT_TRUE(std::any_of(steps.begin(), steps.end(),
                            [](const std::string& s) { return std::regex_match(s, std::regex(R"(data struct size hint: \d+ bytes)")); }));
    for (const auto& s : steps) EXPECT_NE(out.find("[report] " + s + "\n"), std::string::npos) << s;
}

TEST_F(ReportFixture, TheHeroCountsTheLibraryAndItsAnalysedTracks) {
    // Four library tracks, one of them played; features for three of them and for a file
    // that left the library.
    auto library = std::make_shared<library::LibraryDatabase>((tmp / "library.db").string());
    std::vector<library::LibraryTrack> rows;
    for (const char* p : {"/m/a.flac", "/m/b.flac", "/m/c.flac", "/m/d.flac"}) {
        library::LibraryTrack t;
        t.path = p;
        rows.push_back(t);
    }
    ASSERT_EQ(library->insert_scanned_tracks(rows, "2026-01-01T00:00:00+00:00"), 4u);
    // The fixture registers no library, so it has to be added before the command runs.
    app.state().manage(library);
    auto db = app.state().get<stats::StatsDatabase>();
    db->locked([](sqlite::Connection& c) {
        c.exec("INSERT INTO track_stats (path, play_count) VALUES ('/m/a.flac', 3)");
        for (const char* p : {"/m/a.flac", "/m/b.flac", "/m/c.flac", "/gone/x.flac"})
            c.exec(std::string("INSERT INTO track_features (path, extracted_at, duration_analyzed, bpm, rms, zcr, "
                               "centroid, rolloff, flatness, chroma, mfcc) VALUES ('") +
                   p + "', 't', 30, 120, 0.1, 0, 1000, 0, 0.1, '[]', '[]')");
    });
    ASSERT_TRUE(test::invoke(app, "report_generate").ok);
    auto done = app.wait_event("report:done", 20000);
    ASSERT_TRUE(done);
    std::ifstream in((*done)["path"].get<std::string>());
    // The extra parentheses keep this from being parsed as a function declaration.
    const std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Four feature rows exist, but /gone/x.flac is not in the library, so the page must say 3;
    // counting feature rows alone would give 4.
    EXPECT_NE(page.find("4 Tracks in der Bibliothek · 3 davon akustisch analysiert"), std::string::npos);
}

TEST_F(ReportFixture, ACrashInTheRenderingIsAnErrorAndTheNextRunIsAccepted) {
    report::set_report_render_hook([] { throw std::runtime_error("kaputt"); });
    ASSERT_TRUE(test::invoke(app, "report_generate").ok);
    auto error = app.wait_event("report:error", 20000);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, (json{{"message", "Absturz: kaputt"}, {"log_path", log_path().string()}}));
    // Read without waiting for idle, so the PANIC line has to be in the log before the error event
    // goes out.
    const auto lines = log_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("] PANIC: kaputt"), std::string::npos) << lines.back();
    // The hook runs before the reports folder is made, so a crash there leaves no folder behind.
    EXPECT_FALSE(fs::exists(tmp / "reports"));

    // A failed run must clear the running flag too. The throwing hook is removed only once the
    // thread is done with it.
    wait_idle();
    report::set_report_render_hook({});
    ASSERT_TRUE(test::invoke(app, "report_generate").ok);
    EXPECT_TRUE(app.wait_event("report:done", 20000));
}

TEST_F(ReportFixture, AReportsFolderThatCannotBeMadeEndsInAnErrorWithTheSystemsText) {
    // A regular file under the folder's name makes creating the folder fail.
    test::write_file(tmp / "reports", "not a folder");
    ASSERT_TRUE(test::invoke(app, "report_generate").ok);
    auto error = app.wait_event("report:error", 20000);
    ASSERT_TRUE(error);
    const std::string message = (*error)["message"];
    EXPECT_NE(message.find("(os error "), std::string::npos) << message;
    // The timestamp is taken from the line itself: everything up to the first ']' is kept, and the
    // rest must be exactly " ERROR: " and the event's message.
    EXPECT_EQ(log_lines().back(), log_lines().back().substr(0, log_lines().back().find(']') + 1) + " ERROR: " + message);
}

// A store with one table that no longer reads (a disk error, a copy cut short) opens, and
// every section of the report that reads it fell back to nothing: with the tracks damaged, a
// page of zero hours replaced the last good one as the latest and the panel said "Bericht
// fertig"; with a page of the plays damaged, a page without its months, hours and days did,
// and passed for the whole history.
struct DamagedStoreFixture : ReportFixture, ::testing::WithParamInterface<const char*> {
    void SetUp() override {
        {
            // This handle goes out of scope before the file is damaged; the base SetUp then opens
            // the damaged store afresh.
            auto db = stats::create_stats_database(tmp.path());
            db->locked([](sqlite::Connection& c) {
                c.exec("INSERT INTO track_stats (path, title, play_count, total_play_time) "
                       "VALUES ('/m/a.flac', 'a', 2, 400)");
                // Each play lasts 3 min 20 s, or 200 seconds, and two make the 400 stored for the
                // track, so the damage is the only thing wrong.
                c.exec("INSERT INTO play_sessions (path, started_at, ended_at, played_duration) VALUES "
                       "('/m/a.flac', '2026-12-01T10:00:00Z', '2026-12-01T10:03:20Z', 200), "
                       "('/m/a.flac', '2026-12-02T10:00:00Z', '2026-12-02T10:03:20Z', 200)");
            });
        }
        test::damage_table(stats::stats_db_file(tmp.path()), GetParam());
        ReportFixture::SetUp();
        fs::create_directories(tmp / "reports");
        test::write_file(tmp / "reports" / "mavelin-report-latest.html", "the last good page");
    }
};

TEST_P(DamagedStoreFixture, EndsInAnErrorAndKeepsTheLatestPage) {
    ASSERT_TRUE(test::invoke(app, "report_generate").ok);
    // With the run over, all its events are in, so the absence of "report:done" is conclusive and
    // the error needs no waiting time.
    wait_idle();
    for (const auto& e : app.events()) EXPECT_NE(e.name, "report:done");
    auto error = app.wait_event("report:error", 0);
    ASSERT_TRUE(error);
    const std::string message = (*error)["message"];
    // SQLite's text for a corrupt file is "database disk image is malformed".
    EXPECT_NE(message.find("malformed"), std::string::npos) << message;
    EXPECT_EQ((*error)["log_path"], log_path().string());
    EXPECT_NE(log_lines().back().find("] ERROR: " + message), std::string::npos) << log_lines().back();
    EXPECT_EQ(test::read_file(tmp / "reports" / "mavelin-report-latest.html"), "the last good page");
    // Counts the folder's entries: just the old page, with no new or half-written one beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "reports"), fs::directory_iterator()), 1);
}

// The table name becomes the test name's suffix, where gtest accepts only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(ReportCommands, DamagedStoreFixture, ::testing::Values("track_stats", "play_sessions"),
                         [](const auto& info) { return std::string(info.param); });

TEST_F(ReportFixture, AnUnwritableLogCostsNothingButTheLog) {
    // A folder at the log's path cannot be opened for writing, whatever rights the user has.
    fs::create_directories(log_path());
    ASSERT_TRUE(test::invoke(app, "report_generate").ok);
    EXPECT_TRUE(app.wait_event("report:done", 20000));
    EXPECT_FALSE(progress_events().empty());
}

TEST_F(ReportFixture, StatusWithoutAReportsFolder) {
    auto status = test::invoke(app, "report_status");
    ASSERT_TRUE(status.ok);
    EXPECT_EQ(status.value(), (json{{"latest_path", nullptr},
                                    {"latest_generated_at", nullptr},
                                    {"latest_size_bytes", nullptr},
                                    {"reports_dir", (tmp / "reports").string()},
                                    {"total_reports", 0}}));
}

TEST_F(ReportFixture, StatusCountsReportPagesAndNamesTheNewest) {
    const fs::path dir = tmp / "reports";
    fs::create_directories(dir);
    struct File {
        const char* name;
        std::int64_t mtime;
    };
    // Four count: the three dated pages and notes.html. Upper-case .HTML, .htm and names
    // containing "latest" do not, and their later times would make one of them the newest if they
    // did. February beats March by file time, although March's name sorts later.
    const File files[] = {
        {"mavelin-report-2024-01-01_10-00-00.html", 1'700'000'000},
        {"mavelin-report-2024-02-01_10-00-00.html", 1'700'000'300},  // the newest counted
        {"mavelin-report-2024-03-01_10-00-00.html", 1'700'000'100},
        {"mavelin-report-latest.html", 1'800'000'000},  // the copy: never counted
        {"notes.html", 1'700'000'200},                  // someone else's page: counted
        {"REPORT.HTML", 1'900'000'000},
        {"x.htm", 1'900'000'000},
        {"latest-notes.html", 1'900'000'000},
    };
    for (const auto& f : files) {
        // The size equals the name's length: 39 for a dated page, 26 for the latest copy, 10 for
        // notes.html.
        test::write_file(dir / f.name, std::string(std::strlen(f.name), 'x'));
        // Set after writing, since writing would move the time to now.
        set_mtime(dir / f.name, f.mtime);
    }
    auto status = test::invoke(app, "report_status").value();
    EXPECT_EQ(status["total_reports"], 4);
    EXPECT_EQ(status["latest_path"], (dir / "mavelin-report-2024-02-01_10-00-00.html").string());
    EXPECT_EQ(status["latest_size_bytes"], std::strlen("mavelin-report-2024-02-01_10-00-00.html"));
    // 1,700,000,000 is 22:13:20 on that day, and 300 seconds more give 22:18:20. The time comes
    // from the file, not from the date in its name.
    EXPECT_EQ(status["latest_generated_at"], "2023-11-14T22:18:20+00:00");
    EXPECT_EQ(status["reports_dir"], dir.string());
}

// A page dated before 1970 has no time; one dated past the years a nanosecond clock holds
// (a file restored with a broken date) still has its own.
TEST_F(ReportFixture, StatusOfAPageDatedOutsideTheClocksYears) {
    const fs::path dir = tmp / "reports";
    fs::create_directories(dir);
    // One day before 1970, the epoch itself as the first valid time, and a date past 2262, where a
    // signed 64-bit count of nanoseconds ends.
    const struct {
        std::int64_t mtime;
        json expected;
    } cases[] = {
        {-86400, nullptr},
        {0, "1970-01-01T00:00:00+00:00"},
        {10413792000, "2300-01-01T00:00:00+00:00"},
    };
    for (const auto& c : cases) {
        // The same page is rewritten each round, so the count stays 1.
        test::write_file(dir / "page.html", "x");
        set_mtime(dir / "page.html", c.mtime);
        auto status = test::invoke(app, "report_status").value();
        EXPECT_EQ(status["total_reports"], 1);
        EXPECT_EQ(status["latest_path"], (dir / "page.html").string());
        EXPECT_EQ(status["latest_size_bytes"], 1);
        EXPECT_EQ(status["latest_generated_at"], c.expected) << c.mtime;
    }
}

// "xdg-open" is looked up in PATH; a stand-in records what it was started with.
struct ReportOpenFixture : ReportFixture {
    test::RecordingProgram xdg{"xdg-open"};
    std::optional<test::EnvGuard> path_guard;

    void SetUp() override {
        ReportFixture::SetUp();
        // PATH becomes this folder alone, so an xdg-open installed on the machine cannot be
        // started by a test.
        path_guard.emplace("PATH", xdg.folder_str().c_str());
        fs::create_directories(tmp / "reports");
        test::write_file(tmp / "reports" / "mavelin-report-latest.html", "<html></html>");
    }

    std::string opened() { return xdg.recorded(); }

    test::Answer open(const std::string& path) { return test::invoke(app, "report_open", json{{"path", path}}); }
};

TEST_F(ReportOpenFixture, OpensAPageOfTheFolderByItsCanonicalPathAlone) {
    auto r = open((tmp / "reports" / "." / "mavelin-report-latest.html").string());
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.text, "null");
    // The "." is gone from the path, and the temporary folder is made canonical too, as it may
    // itself lie behind a symlink.
    EXPECT_EQ(opened(), "1\n" + (fs::canonical(tmp.path()) / "reports" / "mavelin-report-latest.html").string() + "\n");
}

TEST_F(ReportOpenFixture, RefusesWhatLiesOutsideTheFolder) {
    test::write_file(tmp / "outside.html", "x");
    fs::create_directories(tmp / "reports-old");
    test::write_file(tmp / "reports-old" / "a.html", "x");
    fs::create_symlink(tmp / "outside.html", tmp / "reports" / "link.html");
    // A climb through "..", a sibling folder whose name merely begins with "reports", a link
    // inside that points out, and an unrelated absolute path. Comparing plain string prefixes
    // would let the first three through.
    for (const fs::path& p : {tmp / "reports" / ".." / "outside.html", tmp / "reports-old" / "a.html",
                              tmp / "reports" / "link.html", fs::path("/etc/hostname")}) {
        SCOPED_TRACE(p);
        EXPECT_EQ(open(p.string()).error(), "Pfad liegt außerhalb des Report-Ordners.");
    }
    // The refusal must come before anything is started.
    EXPECT_FALSE(xdg.has_run());
}

TEST_F(ReportOpenFixture, NamesWhatIsMissing) {
    EXPECT_EQ(open((tmp / "reports" / "gone.html").string()).error(),
              "Report nicht gefunden: No such file or directory (os error 2)");
    EXPECT_EQ(open("").error().rfind("Report nicht gefunden: ", 0), 0u);
    // Now both folder and page are missing, and the answer names the folder, so that is looked up
    // first.
    fs::remove_all(tmp / "reports");
    EXPECT_EQ(open((tmp / "reports" / "mavelin-report-latest.html").string()).error(),
              "Report-Ordner fehlt: No such file or directory (os error 2)");
}

TEST_F(ReportOpenFixture, AFileManagerThatCannotStartIsNamed) {
    // The recording folder is all of PATH, so without the program there is nothing to start.
    xdg.remove();
    auto r = open((tmp / "reports" / "mavelin-report-latest.html").string());
    EXPECT_EQ(r.error().rfind("cannot open report: ", 0), 0u) << r.error();
    // Some reason must follow the prefix; its wording is left open.
    EXPECT_GT(r.error().size(), std::string("cannot open report: ").size());
}
