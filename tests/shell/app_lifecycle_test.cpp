// The exit request's handling of the stores while other work still reads them.
#include "shell/app_lifecycle.hpp"

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "ml/feature_store.hpp"
#include "ml/predictor.hpp"
#include "report/report_generation.hpp"
#include "settings/db_dir.hpp"
#include "stats/stats_database.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "support/wait_until.hpp"

using namespace mavelin;

namespace {

bool saw_progress(const test::TestApp& app, std::string_view line) {
    for (const auto& e : app.events())
        if (e.name == "report:progress" && e.payload == line) return true;
    return false;
}

}  // namespace

// A report being built reads one earlier state of the statistics until it is done. The
// exit's checkpoint must not wait for it: the process would linger for the whole busy
// timeout, holding the data folder, so that a start right after the quit is turned away.
TEST(AppLifecycle, QuittingWhileAReportIsBuiltDoesNotWaitForItsReaders) {
    test::TempDir tmp;
    test::TestApp app;
    auto db = stats::create_stats_database(tmp.path());
    auto predictor = std::make_shared<ml::MusicPredictor>(db, std::make_shared<ml::SharedFeatureStore>());
    app.state().manage(std::make_shared<settings::SharedDbDir>(settings::SharedDbDir{tmp.path()}));
    app.state().manage(db);
    app.state().manage(predictor);

    // The report asks the predictor's transitions first thing; holding them keeps the run
    // inside the aggregation, with its own connections open.
    std::mutex m;
    std::condition_variable cv;
    bool held = false, go_on = false;
    std::thread holder([&] {
        predictor->transitions_refreshed_at().locked([&](auto&) {
            std::unique_lock lock(m);
            held = true;
            cv.notify_all();
            cv.wait(lock, [&] { return go_on; });
        });
    });
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return held; });
    }
    ASSERT_TRUE(test::invoke(app, "report_generate").ok);
    ASSERT_TRUE(test::wait_until([&] { return saw_progress(app, "persona: starting"); }));

    // Every wait of the store's own connection is counted and given up at once.
    std::atomic<int> waits{0};
    db->locked([&](sqlite::Connection& c) {
        sqlite3_busy_handler(
            c.raw(),
            [](void* n, int) {
                ++*static_cast<std::atomic<int>*>(n);
                return 0;
            },
            &waits);
    });
    shell::on_exit_requested(app);
    EXPECT_EQ(waits.load(), 0);

    {
        std::lock_guard lock(m);
        go_on = true;
        cv.notify_all();
    }
    holder.join();
    EXPECT_TRUE(app.wait_event("report:done"));
    EXPECT_TRUE(test::wait_until([] { return !report::report_generation_running(); }));
    // With the report's readers gone the log is emptied as before.
    EXPECT_TRUE(db->locked([](sqlite::Connection& c) { return c.checkpoint(sqlite::CheckpointMode::truncate); }));
    EXPECT_EQ(waits.load(), 0);
}
