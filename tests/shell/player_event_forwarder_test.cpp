#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "audio/controller.hpp"
#include "audio/wav_capture_output.hpp"
#include "shell/player_event_forwarder.hpp"
#include "support/audio_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "support/wait_until.hpp"

using namespace mavelin;

TEST(PlayerEventForwarder, DeliversTheEnginesEventsInOrderUntilTheFlag) {
    test::TempDir dir;
    test::write_wav(dir / "short.wav", {.seconds = 0.8});
    audio::EngineDeps deps;
    deps.backend = std::make_shared<audio::WavCaptureBackend>(dir.path(), audio::OutputFormat{48000, 2});
    auto controller = std::make_shared<audio::AudioController>(std::move(deps));
    test::TestApp app;
    auto flag = std::make_shared<shell::ExitFlag>();
    std::thread forwarder([&] { shell::forward_player_events(app, flag, controller); });
    struct Join {
        std::shared_ptr<shell::ExitFlag> flag;
        std::thread& t;
        ~Join() {
            flag->set();
            if (t.joinable()) t.join();
        }
    } join{flag, forwarder};

    ASSERT_TRUE(controller->play_track((dir / "short.wav").string()).ok());
    ASSERT_TRUE(app.wait_event("player:track-ended", test::kProgramPatience.count())) << "no track end";
    auto events = app.events();
    std::vector<std::string> names;
    for (const auto& e : events) names.push_back(e.name);
    auto ended = std::find(names.begin(), names.end(), "player:track-ended");
    EXPECT_TRUE(std::find(names.begin(), ended, "player:position") != ended) << "positions come before the end";
    for (const auto& e : events)
        if (e.name == "player:position") {
            EXPECT_TRUE(e.payload.is_number());
        }

    auto failed = controller->play_track((dir / "missing.wav").string());
    if (failed.ok()) {
        // The engine reports what it could not open.
        auto p = app.wait_event("player:play-failed", test::kProgramPatience.count());
        ASSERT_TRUE(p);
        EXPECT_TRUE(p->contains("path") && p->contains("message")) << p->dump();
    }

    // Once the flag is set the thread ends (one that missed it would never be joined); later
    // events stay undelivered.
    flag->set();
    forwarder.join();
    std::size_t before = app.events().size();
    ASSERT_TRUE(controller->play_track((dir / "short.wav").string()).ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(app.events().size(), before);
}
