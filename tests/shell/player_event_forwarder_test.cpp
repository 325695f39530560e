/*
 * Plays generated WAV files through real audio controllers with a capturing backend, and checks
 * how the engine's events reach the windows, here the test app's event list, and the push channel.
 * Two tests run the forwarder on a thread of its own, which ends once a shared flag is set and is
 * then joined; the other drains the pending events by hand on the test thread. Where threads run,
 * a local object's destructor stops and joins them, so that a failed assertion, which returns
 * early, still ends them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "audio/controller.hpp"
#include "audio/wav_capture_output.hpp"
#include "server/ws_hub.hpp"
#include "shell/app_lifecycle.hpp"
#include "shell/player_event_forwarder.hpp"
#include "stats/stats_database.hpp"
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
    // Declared after the thread, so it is destroyed first: a std::thread destroyed while still
    // joinable would terminate the whole test program. The joinable check lets the test join the
    // thread itself further down.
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
    // The search stops at the end event and returns that same iterator when no position came
    // before it, so a position heard only afterwards does not count.
    EXPECT_TRUE(std::find(names.begin(), ended, "player:position") != ended) << "positions come before the end";
    for (const auto& e : events)
        if (e.name == "player:position") {
            EXPECT_TRUE(e.payload.is_number());
        }

    // A missing file may be refused by the call itself or reported later as an event; both are
    // accepted, and the event is awaited only when the call succeeded.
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
    // Counted after the join, when the forwarder can add nothing more; the pause below gives a
    // wrongly delivered event time to show up.
    std::size_t before = app.events().size();
    ASSERT_TRUE(controller->play_track((dir / "short.wav").string()).ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(app.events().size(), before);
}

namespace {

// A push-channel client that keeps what it is sent.
class RecordingClient : public http::WebSocketClient {
public:
    bool send(std::shared_ptr<const std::string> text) override {
        std::lock_guard lock(mutex_);
        texts_.push_back(*text);
        return true;
    }
    bool closed() const noexcept override { return false; }
    void close(std::uint16_t, std::string) override {}
    // Reduces each message to its "type", so the list can be compared directly with the window
    // events' names. A text that is not JSON or has no type throws and fails the test.
    std::vector<std::string> types() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& t : texts_) out.push_back(json::parse(t).at("type").get<std::string>());
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> texts_;
};

}  // namespace

// The windows and the push channel's clients hear each player and radio event under one
// name, in the same order.
TEST(PlayerEventForwarder, WindowsAndPushClientsHearTheSameEvents) {
    test::TempDir dir;
    test::write_wav(dir / "short.wav", {.seconds = 0.8});
    audio::EngineDeps deps;
    deps.backend = std::make_shared<audio::WavCaptureBackend>(dir.path(), audio::OutputFormat{48000, 2});
    // Stands in for the radio stream: it reports a status and then a title at once, so the address
    // played below needs no server.
    deps.spawn_radio = [](audio::RadioStart s) {
        s.events->send(audio::event::RadioStatus{s.url, "playing", std::nullopt});
        s.events->send(audio::event::IcyMetadata{"Song", "Station", std::nullopt});
    };
    audio::AudioController controller(std::move(deps));
    test::TestApp app;
    server::WsHub hub;
    auto client = std::make_shared<RecordingClient>();
    hub.add(client);

    ASSERT_TRUE(controller.play_track((dir / "short.wav").string()).ok());
    // No forwarder thread runs in this test, so each poll first forwards what is pending to both
    // receivers and then looks through everything the app has heard so far.
    auto heard = [&](std::string_view name) {
        return test::wait_until([&] {
            shell::forward_pending_player_events(app, controller, &hub);
            const auto events = app.events();
            return std::any_of(events.begin(), events.end(), [&](const auto& e) { return e.name == name; });
        });
    };
    ASSERT_TRUE(heard("player:track-ended"));
    ASSERT_TRUE(controller.play_radio_stream("http://127.0.0.1:1/live", "Station").ok());
    ASSERT_TRUE(heard("radio:icy-metadata"));

    std::vector<std::string> names;
    for (const auto& e : app.events()) names.push_back(e.name);
    // Whole lists are compared: an event that reached one side only, came twice or changed places
    // makes them differ.
    EXPECT_EQ(client->types(), names);
    for (const char* kind : {"player:position", "player:track-ended", "radio:status", "radio:icy-metadata"})
        EXPECT_NE(std::find(names.begin(), names.end(), kind), names.end()) << kind;
}

// An export of the statistics store (or a long read of it) holds the store's lock for
// seconds. The track playing on meanwhile goes on and ends in the windows all the same, so
// the next one starts on time: the position notes of the open play, which wait for that
// lock, wait on a thread of their own. The track lasts past the first note.
TEST(PlayerEventForwarder, ATrackEndsInTheWindowsWhileTheStatisticsStoreIsBusy) {
    test::TempDir dir;
    test::write_wav(dir / "long.wav", {.seconds = shell::kPlayNoteEvery.count() + 2.0});
    audio::EngineDeps deps;
    deps.backend = std::make_shared<audio::WavCaptureBackend>(dir.path(), audio::OutputFormat{48000, 2});
    auto controller = std::make_shared<audio::AudioController>(std::move(deps));
    test::TestApp app;
    // The position noter is given only the app and the flag, so the controller and the store are
    // put into the app's state for it.
    app.state().manage(controller);
    auto db = stats::create_stats_database(dir / "db", stats::OpenStatsOptions{.start_maintenance = false});
    app.state().manage(db);

    std::mutex mutex;
    std::condition_variable cv;
    bool holding = false, release = false;
    std::thread holder([&] {
        // Waiting on the condition variable gives up only the local mutex; the callback has not
        // returned, so the store stays locked until release is set.
        db->locked([&](sqlite::Connection&) {
            std::unique_lock lock(mutex);
            holding = true;
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
        });
    });
    {
        // Playback must not begin before the store is really held. The predicate also covers a
        // holder that signalled before this wait began.
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return holding; });
    }
    auto flag = std::make_shared<shell::ExitFlag>();
    std::thread forwarder([&] { shell::forward_player_events(app, flag, controller); });
    std::thread noter([&] { shell::note_play_positions(app, flag); });
    struct Release {
        std::function<void()> run;
        // The store is let go before the other threads are joined: the noter may be blocked on its
        // lock, where it cannot see the flag, and joining it first could hang the test.
        ~Release() { run(); }
    } cleanup{[&] {
        {
            std::lock_guard lock(mutex);
            release = true;
        }
        cv.notify_all();
        holder.join();
        flag->set();
        forwarder.join();
        noter.join();
    }};

    ASSERT_TRUE(controller->play_track((dir / "long.wav").string()).ok());
    // The holder is released only by the cleanup, so an end event arriving here was delivered
    // while the store was still locked.
    EXPECT_TRUE(app.wait_event("player:track-ended", test::kProgramPatience.count()))
        << "the track's end waited for the statistics store";
}
