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

// A 60 s track playing through a real engine, with the thread that notes its position in
// the store running, and a play session open for it.
struct NotedPlay {
    test::TempDir dir;
    std::string track = (dir / "long.wav").string();
    std::shared_ptr<audio::AudioController> controller;
    test::TestApp app;
    std::shared_ptr<stats::StatsDatabase> db =
        stats::create_stats_database(dir / "db", stats::OpenStatsOptions{.start_maintenance = false});
    std::shared_ptr<shell::ExitFlag> flag = std::make_shared<shell::ExitFlag>();
    std::thread noter;

    NotedPlay() {
        test::write_wav(dir / "long.wav", {.seconds = 60, .sample_rate = 8000, .channels = 1});
        audio::EngineDeps deps;
        deps.backend = std::make_shared<audio::WavCaptureBackend>(dir.path(), audio::OutputFormat{48000, 2});
        controller = std::make_shared<audio::AudioController>(std::move(deps));
        app.state().manage(controller);
        app.state().manage(db);
        app.state().manage(flag);
        noter = std::thread([this] { shell::note_play_positions(app, flag); });
    }
    ~NotedPlay() {
        flag->set();
        noter.join();
    }
    double position() { return controller->get_player_state().position; }
    // The position the store holds for the open play.
    double noted() {
        return db->locked([](sqlite::Connection& conn) {
            auto st = conn.prepare("SELECT position FROM open_play_positions");
            return st.step() ? st.f64(0) : 0.0;
        });
    }
    // Plays the track for a second and pauses it; answers where it paused, once the store
    // holds the pause's note (the noting thread notes the stop of the sound as it happens).
    double play_a_second_and_pause() {
        EXPECT_TRUE(controller->play_track(track).ok());
        stats::start_play_session(*db, {.path = track, .duration = 60});
        EXPECT_TRUE(test::wait_until([&] { return position() >= 1.0; }));
        EXPECT_TRUE(controller->pause().ok());
        EXPECT_TRUE(test::wait_until([&] { return !controller->get_player_state().is_playing; }));
        const double paused_at = position();
        EXPECT_TRUE(test::wait_until([&] { return noted() > 0.5; }));
        return paused_at;
    }
    // The heard time of the play the quit closed.
    std::optional<double> played() {
        return db->locked([](sqlite::Connection& conn) {
            auto st = conn.prepare("SELECT played_duration FROM play_sessions WHERE ended_at IS NOT NULL");
            return st.step() ? std::optional<double>(st.f64(0)) : std::nullopt;
        });
    }
};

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
        NotedPlay p;
        const double paused_at = p.play_a_second_and_pause();
        ASSERT_FALSE(::testing::Test::HasFailure());
        if (c.seek_to) {
            ASSERT_TRUE(p.controller->seek(*c.seek_to).ok());
            ASSERT_TRUE(test::wait_until([&] { return p.position() == *c.seek_to; }));
        }
        shell::on_exit_requested(p.app);
        const auto played = p.played();
        ASSERT_TRUE(played.has_value()) << "the play was left open";
        EXPECT_NEAR(*played, paused_at, 0.5);
    }
}

// A track paused, moved on while paused and then played again has sounded only from where it
// resumed: neither the note a crash would leave nor the quit counts the seek's way as heard.
TEST(AppLifecycle, ATrackPlayedAgainAfterASeekWhilePausedCountsOnlyWhatSoundedSinceTheResume) {
    NotedPlay p;
    const double paused_at = p.play_a_second_and_pause();
    ASSERT_FALSE(::testing::Test::HasFailure());
    const double heard_at_pause = p.noted();
    constexpr double resumed_from = 40.0;
    ASSERT_TRUE(p.controller->seek(resumed_from).ok());
    ASSERT_TRUE(test::wait_until([&] { return p.position() == resumed_from; }));
    ASSERT_TRUE(p.controller->resume().ok());

    // The next note while it plays, the one a crash would leave.
    ASSERT_TRUE(test::wait_until([&] { return p.noted() > heard_at_pause + 0.2; }));
    EXPECT_LE(p.noted(), paused_at + (p.position() - resumed_from) + 0.5);

    const double before_quit = p.position();
    shell::on_exit_requested(p.app);
    const double after_quit = p.position();
    const auto played = p.played();
    ASSERT_TRUE(played.has_value()) << "the play was left open";
    EXPECT_GE(*played, paused_at + (before_quit - resumed_from) - 0.5);
    EXPECT_LE(*played, paused_at + (after_quit - resumed_from) + 0.5);
}

// The same moved-on resume with the quit right after it, before the noting thread has looked
// again (stopped here once the pause is noted, so that it cannot): the quit still counts only
// what sounded since the resume, not the way of the seek up to the quit's allowance.
TEST(AppLifecycle, AQuitRightAfterAResumeFurtherOnCountsOnlyWhatSoundedSinceTheResume) {
    NotedPlay p;
    const double paused_at = p.play_a_second_and_pause();
    ASSERT_FALSE(::testing::Test::HasFailure());
    p.flag->set();
    p.noter.join();
    p.noter = std::thread([] {});

    constexpr double resumed_from = 40.0;
    ASSERT_TRUE(p.controller->seek(resumed_from).ok());
    ASSERT_TRUE(test::wait_until([&] { return p.position() == resumed_from; }));
    ASSERT_TRUE(p.controller->resume().ok());
    ASSERT_TRUE(test::wait_until([&] { return p.controller->get_player_state().is_playing; }));
    shell::on_exit_requested(p.app);
    const double after_quit = p.position();
    const auto played = p.played();
    ASSERT_TRUE(played.has_value()) << "the play was left open";
    EXPECT_NEAR(*played, paused_at, 0.5 + (after_quit - resumed_from));
}
