// The exit request's handling of the stores while other work still reads them.
#include "shell/app_lifecycle.hpp"

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "audio/controller.hpp"
#include "audio/wav_capture_output.hpp"
#include "ml/feature_store.hpp"
#include "ml/predictor.hpp"
#include "report/report_generation.hpp"
#include "settings/db_dir.hpp"
#include "shell/exit_flag.hpp"
#include "stats/play_recording.hpp"
#include "stats/stats_database.hpp"
#include "support/audio_fixtures.hpp"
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

// The time a play closed at quit counts is the time it sounded. A track paused and then
// moved while paused (on to a part to hear after the break, or back to the start) has
// sounded up to the pause: a quit then counts neither the way of the seek forward nor takes
// back what was heard before the seek back.
TEST(AppLifecycle, QuittingWhilePausedAfterASeekCountsTheTimeHeardUpToThePause) {
    struct Case {
        const char* what;
        std::optional<double> seek_to;
    } cases[] = {
        {"a seek forward while paused", 50.0},
        {"a seek back while paused", 0.0},
        {"no seek while paused", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const std::string track = (dir / "long.wav").string();
        test::write_wav(dir / "long.wav", {.seconds = 60, .sample_rate = 8000, .channels = 1});
        audio::EngineDeps deps;
        deps.backend = std::make_shared<audio::WavCaptureBackend>(dir.path(), audio::OutputFormat{48000, 2});
        auto controller = std::make_shared<audio::AudioController>(std::move(deps));
        test::TestApp app;
        auto db = stats::create_stats_database(dir / "db", stats::OpenStatsOptions{.start_maintenance = false});
        auto flag = std::make_shared<shell::ExitFlag>();
        app.state().manage(controller);
        app.state().manage(db);
        app.state().manage(flag);
        std::thread noter([&] { shell::note_play_positions(app, flag); });
        struct Join {
            std::shared_ptr<shell::ExitFlag> flag;
            std::thread& t;
            ~Join() {
                flag->set();
                t.join();
            }
        } join{flag, noter};

        ASSERT_TRUE(controller->play_track(track).ok());
        stats::start_play_session(*db, {.path = track, .duration = 60});
        ASSERT_TRUE(test::wait_until([&] { return controller->get_player_state().position >= 1.0; }));
        ASSERT_TRUE(controller->pause().ok());
        ASSERT_TRUE(test::wait_until([&] { return !controller->get_player_state().is_playing; }));
        const double paused_at = controller->get_player_state().position;
        // The stop of the sound is noted in the store as it happens.
        auto noted = [&] {
            return db->locked([](sqlite::Connection& conn) {
                auto st = conn.prepare("SELECT position FROM open_play_positions");
                return st.step() ? st.f64(0) : 0.0;
            });
        };
        EXPECT_TRUE(test::wait_until([&] { return noted() > 0.5; }));
        if (c.seek_to) {
            ASSERT_TRUE(controller->seek(*c.seek_to).ok());
            ASSERT_TRUE(test::wait_until([&] { return controller->get_player_state().position == *c.seek_to; }));
        }
        shell::on_exit_requested(app);
        const auto played = db->locked([](sqlite::Connection& conn) {
            auto st = conn.prepare("SELECT played_duration FROM play_sessions WHERE ended_at IS NOT NULL");
            return st.step() ? std::optional<double>(st.f64(0)) : std::nullopt;
        });
        ASSERT_TRUE(played.has_value()) << "the play was left open";
        EXPECT_NEAR(*played, paused_at, 0.5);
    }
}

// A track paused, moved on while paused and then played again has sounded only from where it
// resumed: neither the note a crash would leave nor the quit counts the seek's way as heard.
TEST(AppLifecycle, ATrackPlayedAgainAfterASeekWhilePausedCountsOnlyWhatSoundedSinceTheResume) {
    test::TempDir dir;
    const std::string track = (dir / "long.wav").string();
    test::write_wav(dir / "long.wav", {.seconds = 60, .sample_rate = 8000, .channels = 1});
    audio::EngineDeps deps;
    deps.backend = std::make_shared<audio::WavCaptureBackend>(dir.path(), audio::OutputFormat{48000, 2});
    auto controller = std::make_shared<audio::AudioController>(std::move(deps));
    test::TestApp app;
    auto db = stats::create_stats_database(dir / "db", stats::OpenStatsOptions{.start_maintenance = false});
    auto flag = std::make_shared<shell::ExitFlag>();
    app.state().manage(controller);
    app.state().manage(db);
    app.state().manage(flag);
    std::thread noter([&] { shell::note_play_positions(app, flag); });
    struct Join {
        std::shared_ptr<shell::ExitFlag> flag;
        std::thread& t;
        ~Join() {
            flag->set();
            t.join();
        }
    } join{flag, noter};
    auto noted = [&] {
        return db->locked([](sqlite::Connection& conn) {
            auto st = conn.prepare("SELECT position FROM open_play_positions");
            return st.step() ? st.f64(0) : 0.0;
        });
    };
    auto position = [&] { return controller->get_player_state().position; };

    ASSERT_TRUE(controller->play_track(track).ok());
    stats::start_play_session(*db, {.path = track, .duration = 60});
    ASSERT_TRUE(test::wait_until([&] { return position() >= 1.0; }));
    ASSERT_TRUE(controller->pause().ok());
    ASSERT_TRUE(test::wait_until([&] { return !controller->get_player_state().is_playing; }));
    const double paused_at = position();
    ASSERT_TRUE(test::wait_until([&] { return noted() > 0.5; }));
    const double heard_at_pause = noted();
    constexpr double resumed_from = 40.0;
    ASSERT_TRUE(controller->seek(resumed_from).ok());
    ASSERT_TRUE(test::wait_until([&] { return position() == resumed_from; }));
    ASSERT_TRUE(controller->resume().ok());

    // The next note while it plays, the one a crash would leave.
    ASSERT_TRUE(test::wait_until([&] { return noted() > heard_at_pause + 0.2; }));
    EXPECT_LE(noted(), paused_at + (position() - resumed_from) + 0.5);

    const double before_quit = position();
    shell::on_exit_requested(app);
    const double after_quit = position();
    const auto played = db->locked([](sqlite::Connection& conn) {
        auto st = conn.prepare("SELECT played_duration FROM play_sessions WHERE ended_at IS NOT NULL");
        return st.step() ? std::optional<double>(st.f64(0)) : std::nullopt;
    });
    ASSERT_TRUE(played.has_value()) << "the play was left open";
    EXPECT_GE(*played, paused_at + (before_quit - resumed_from) - 0.5);
    EXPECT_LE(*played, paused_at + (after_quit - resumed_from) + 0.5);
}
