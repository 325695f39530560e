// The Chromecast operations and commands against a fake receiver on loopback (TLS with a
// certificate of its own, the Cast framing): the messages sent, the replies waited for and
// the texts of every failure, silent receivers included.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "cast_fake.hpp"
#include "sinks/chromecast.hpp"
#include "support/loopback_server.hpp"
#include "support/test_app.hpp"

namespace mavelin::sinks {
namespace {

using Clock = std::chrono::steady_clock;
using test::FakeCastBehaviour;
using test::FakeCastReceiver;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

TEST(Chromecast, PlayLaunchesLoadsAndWaitsForPlayback) {
    FakeCastReceiver rx({.app_running = false});
    const std::string url = "http://10.0.0.2:4533/stream?t=\"x\"&ext=.FLAC";
    ASSERT_TRUE(cast_load(rx.device(), url)) << cast_load(rx.device(), url).error();

    const auto frames = rx.frames();
    ASSERT_GE(frames.size(), 4u);
    EXPECT_EQ(frames[0].ns, kCastConnectionNs);
    EXPECT_EQ(frames[0].destination, "receiver-0");
    EXPECT_EQ(frames[0].source, "sender-0");
    EXPECT_EQ(frames[1].payload, R"({"type":"LAUNCH","requestId":1,"appId":"CC1AD845"})");
    EXPECT_EQ(frames[2].destination, "t-1");
    EXPECT_EQ(frames[2].payload, R"({"type":"CONNECT"})");
    EXPECT_EQ(frames[3].payload,
              R"({"type":"LOAD","requestId":2,"sessionId":"s-1","media":{"contentId":"http://10.0.0.2:4533/stream?t=\"x\"&ext=.FLAC","streamType":"BUFFERED","contentType":"audio/flac"},"autoplay":true})");
    EXPECT_TRUE(json::accept(frames[3].payload));
}

// A receiver pings while a sender waits and drops a sender that does not answer: the
// load waits on an answered connection until the receiver plays.
TEST(Chromecast, PingsDuringAWaitAreAnswered) {
    FakeCastReceiver rx({.plays_after_pong = true});
    auto played = cast_load(rx.device(), "http://h/a.mp3");
    ASSERT_TRUE(played) << played.error();
    bool answered = false;
    for (const auto& f : rx.frames())
        if (f.ns == kCastHeartbeatNs) {
            EXPECT_EQ(f.destination, "receiver-0");
            EXPECT_EQ(f.payload, R"({"type":"PONG"})");
            answered = true;
        }
    EXPECT_TRUE(answered);
}

TEST(Chromecast, PlayFailuresNameTheDevice) {
    FakeCastReceiver refusing({.load_fails = true});
    EXPECT_EQ(cast_load(refusing.device(), "http://h/a.ogg").error(),
              "Küche konnte die Datei nicht laden (Format audio/ogg wird evtl. nicht unterstützt)");
    // A URL with a line break still goes out as valid JSON.
    FakeCastReceiver rx;
    ASSERT_TRUE(cast_load(rx.device(), "http://h/a\nb.mp3"));
    EXPECT_TRUE(json::accept(rx.frames()[3].payload)) << rx.frames()[3].payload;
}

// A receiver that drops the connection or sends a broken frame mid-conversation: the
// operation ends at once with the reader's text, not at the end of its wait, and the text
// is one a user can read.
TEST(Chromecast, AReceiverThatHangsUpOrSendsABrokenFrameEndsTheOperationAtOnce) {
    using test::CastScript;
    auto when = [](std::string_view what, std::vector<std::uint8_t> raw, CastScript then) {
        return [what = std::string(what), raw = std::move(raw), then](SSL* ssl, const test::CastFrame& f) {
            if (f.payload.find(what) == std::string::npos) return CastScript::Answer;
            if (!raw.empty()) FakeCastReceiver::send_raw(ssl, raw);
            return then;
        };
    };
    const std::vector<std::uint8_t> too_large{0x7F, 0xFF, 0xFF, 0xFF, 0x08, 0x00};
    // 100 bytes announced, a few sent.
    const std::vector<std::uint8_t> cut_short{0x00, 0x00, 0x00, 0x64, 0x08, 0x00, 0x32, 0x50, 'x'};
    struct Case {
        const char* what;
        std::function<test::CastScript(SSL*, const test::CastFrame&)> script;
        std::function<Result<void>(const CastDevice&)> run;
        std::string error;
    } cases[] = {
        {"gone after the launch", when("LAUNCH", {}, CastScript::HangUp),
         [](const CastDevice& d) { return cast_load(d, "http://h/a.mp3"); }, "read len: unexpected end of file"},
        {"gone after the load", when("LOAD", {}, CastScript::HangUp),
         [](const CastDevice& d) { return cast_load(d, "http://h/a.mp3"); }, "read len: unexpected end of file"},
        {"gone inside a frame", when("GET_STATUS\",\"requestId\":2", cut_short, CastScript::HangUp), cast_pause,
         "read msg: unexpected end of file"},
        {"a frame beyond the bound", when("LOAD", too_large, CastScript::Handled),
         [](const CastDevice& d) { return cast_load(d, "http://h/a.mp3"); }, "frame too large: 2147483647"},
    };
    for (auto& c : cases) {
        FakeCastReceiver rx;
        rx.script = c.script;
        const auto t = Clock::now();
        auto r = c.run(rx.device());
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.error) << c.what;
        EXPECT_LT(seconds_since(t), 3.5) << c.what << ": not the wait's end";
    }
}

// A receiver that refuses the launch or ends the session it has just been handed the
// file in says so at once: the user hears of it then, in the device's own words, not at
// the end of a wait of ten or fifteen seconds.
TEST(Chromecast, ARefusedLaunchOrAClosedSessionEndsThePlayAtOnce) {
    using test::CastScript;
    struct Case {
        const char* what;
        const char* on;  // the request answered
        const char* ns;
        const char* source;
        const char* reply;
        std::string error;
    } cases[] = {
        {"launch refused", "LAUNCH", kCastReceiverNs, "receiver-0",
         R"({"type":"LAUNCH_ERROR","requestId":1,"reason":"NOT_ALLOWED"})",
         "Küche hat den Media-Player nicht gestartet (NOT_ALLOWED)"},
        {"launch refused without a reason", "LAUNCH", kCastReceiverNs, "receiver-0",
         R"({"type":"LAUNCH_ERROR","requestId":1})", "Chromecast hat den Media-Player nicht gestartet"},
        {"session closed on the load", "LOAD", kCastConnectionNs, "t-1", R"({"type":"CLOSE"})",
         "Küche hat die Wiedergabe beendet, bevor sie begann"},
    };
    for (const auto& c : cases) {
        FakeCastReceiver rx({.app_running = false});
        rx.script = [&](SSL* ssl, const test::CastFrame& f) {
            if (f.payload.find(std::string(R"("type":")") + c.on + "\"") == std::string::npos) return CastScript::Answer;
            FakeCastReceiver::send(ssl, c.ns, c.reply, c.source);
            return CastScript::Handled;
        };
        const auto t = Clock::now();
        auto r = cast_load(rx.device(), "http://h/a.mp3");
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.error) << c.what;
        EXPECT_LT(seconds_since(t), 8.0) << c.what << ": not the wait's end";
    }
}

TEST(Chromecast, MediaCommandsAddressTheRunningSession) {
    FakeCastReceiver rx({.other_app_first = true});
    ASSERT_TRUE(cast_seek(rx.device(), 42.0));
    ASSERT_TRUE(cast_pause(rx.device()));  // answered INVALID_REQUEST: still success
    auto media = rx.payloads_to(kCastMediaNs);
    ASSERT_EQ(media.size(), 4u);
    EXPECT_EQ(media[0], R"({"type":"GET_STATUS","requestId":2})");
    EXPECT_EQ(media[1], R"({"type":"SEEK","requestId":3,"mediaSessionId":7,"currentTime":42})");
    EXPECT_EQ(media[3], R"({"type":"PAUSE","requestId":3,"mediaSessionId":7})");
    // The first listed application's transport, whatever it is.
    for (const auto& f : rx.frames())
        if (f.ns == kCastMediaNs) { EXPECT_EQ(f.destination, "yt-t"); }
    EXPECT_EQ(rx.connections(), 2);
}

TEST(Chromecast, MediaCommandFailures) {
    FakeCastReceiver idle({.app_running = false});
    EXPECT_EQ(cast_pause(idle.device()).error(), "keine aktive Media-Session");
    FakeCastReceiver no_session({.media_session = false});
    EXPECT_EQ(cast_stop(no_session.device()).error(), "kein mediaSessionId in MEDIA_STATUS");
    FakeCastReceiver mute_transport({.answer_media_status = false});
    const auto t = Clock::now();
    EXPECT_EQ(cast_resume(mute_transport.device()).error(), "timeout waiting for MEDIA_STATUS");
    EXPECT_GE(seconds_since(t), 3.9);
}

// An idle TV receiver lists its backdrop, which never answers on the media channel: it is
// no media session, for the commands and for the status alike.
TEST(Chromecast, AnIdleScreenIsNoMediaSession) {
    FakeCastReceiver idle({.app_running = false, .idle_screen = true, .level = 0.4});
    EXPECT_EQ(cast_pause(idle.device()).error(), "keine aktive Media-Session");
    auto s = cast_status(idle.device());
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(json(s.value()).dump(),
              R"({"state":"stopped","position_seconds":null,"duration_seconds":null,"current_track_url":null,"volume":0.4,"muted":null})");
    for (const auto& f : idle.frames()) EXPECT_NE(f.destination, "bd-t") << f.payload;

    // The media receiver started over the backdrop is the session.
    FakeCastReceiver playing({.idle_screen = true});
    ASSERT_TRUE(cast_stop(playing.device()));
    EXPECT_EQ(playing.payloads_to(kCastMediaNs).back(), R"({"type":"STOP","requestId":3,"mediaSessionId":7})");
}

TEST(Chromecast, StatusReadsReceiverAndMedia) {
    FakeCastReceiver rx({.level = 0.35});
    auto s = cast_status(rx.device());
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(json(s.value()).dump(),
              R"({"state":"paused","position_seconds":12.5,"duration_seconds":200.25,"current_track_url":"http://10.0.0.2/a.flac","volume":0.35,"muted":null})");

    // No application, or no media status within 2 s: stopped with the level only.
    FakeCastReceiver idle({.app_running = false, .level = 1.0});
    EXPECT_EQ(json(cast_status(idle.device()).value()).dump(),
              R"({"state":"stopped","position_seconds":null,"duration_seconds":null,"current_track_url":null,"volume":1.0,"muted":null})");
    FakeCastReceiver mute_transport({.answer_media_status = false});
    const auto t = Clock::now();
    auto partial = cast_status(mute_transport.device());
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial.value().state, SinkPlaybackState::Stopped);
    EXPECT_EQ(partial.value().volume, 0.5);
    EXPECT_GE(seconds_since(t), 1.9);

    FakeCastReceiver silent({.silent = true});
    EXPECT_EQ(cast_status(silent.device()).error(), "timeout waiting for RECEIVER_STATUS");
}

TEST(Chromecast, VolumeIsClampedAndNeedsNoApplication) {
    FakeCastReceiver rx({.app_running = false});
    for (auto [v, want] : {std::pair{1.7, 1.0}, {-0.2, 0.0}, {0.35, 0.35}}) {
        ASSERT_TRUE(cast_set_volume(rx.device(), v));
        EXPECT_EQ(rx.level(), want);
    }
    EXPECT_EQ(rx.payloads_to(kCastReceiverNs).back(), R"({"type":"SET_VOLUME","requestId":1,"volume":{"level":0.35}})");
}

TEST(Chromecast, KeepaliveOnASilentReceiverAndConnectionFailures) {
    FakeCastReceiver silent({.silent = true});
    const auto t = Clock::now();
    ASSERT_TRUE(cast_keepalive(silent.device()));
    EXPECT_GE(seconds_since(t), 0.75);
    // A short wait for the answer, not the 5 s a connection may take; the rest of the margin
    // is the connection's own on a busy machine.
    EXPECT_LT(seconds_since(t), 4.5);
    ASSERT_EQ(silent.frames().size(), 2u);
    EXPECT_EQ(silent.frames()[1].ns, kCastHeartbeatNs);
    EXPECT_EQ(silent.frames()[1].payload, R"({"type":"PING"})");

    // Nothing listens on a port just given back.
    CastDevice nowhere{"x", "X", "m", "127.0.0.1", static_cast<std::uint16_t>(test::free_loopback_port())};
    EXPECT_EQ(cast_keepalive(nowhere).error(), "tcp connect 127.0.0.1: Connection refused");
}

// A server that takes the ClientHello and never answers it: the handshake gives up at its
// bound, and what we offered is read from the raw hello.
TEST(Chromecast, AHandshakeThatNeverEndsIsBoundedAndTheHelloIsAsAgreed) {
    const test::LoopbackListener listener(4);
    std::vector<std::uint8_t> hello;
    // The connection stays until the client has given up, however long a busy machine makes
    // that: only the client's own bound can end the handshake.
    std::promise<void> given_up;
    std::thread server([&, done = given_up.get_future()] {
        int c = ::accept(listener.fd(), nullptr, nullptr);
        std::uint8_t buf[4096];
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n > 0) hello.assign(buf, buf + n);
        done.wait_for(std::chrono::seconds(60));
        ::close(c);
    });
    const auto t = Clock::now();
    auto r = cast_connect("127.0.0.1", static_cast<std::uint16_t>(listener.port()));
    const double took = seconds_since(t);
    given_up.set_value();
    server.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "tls handshake: timed out");
    EXPECT_GE(took, 4.9);
    EXPECT_LT(took, 30.0) << "bounded by its own time, not by the server's close";

    // Record header (5) + handshake header (4) + version (2) + random (32), then the
    // session id, cipher suites and compression methods, then the extensions.
    ASSERT_GT(hello.size(), 50u);
    ASSERT_EQ(hello[0], 0x16);
    ASSERT_EQ(hello[5], 0x01);
    std::size_t p = 43;
    p += 1 + hello[p];
    p += 2 + (hello[p] << 8 | hello[p + 1]);
    p += 1 + hello[p];
    const std::size_t end = p + 2 + (hello[p] << 8 | hello[p + 1]);
    p += 2;
    std::map<int, std::vector<std::uint8_t>> ext;
    while (p + 4 <= end && end <= hello.size()) {
        const int type = hello[p] << 8 | hello[p + 1];
        const int n = hello[p + 2] << 8 | hello[p + 3];
        ext[type].assign(hello.begin() + p + 4, hello.begin() + p + 4 + n);
        p += 4 + n;
    }
    EXPECT_FALSE(ext.count(0x0000)) << "no server name for an address";
    ASSERT_TRUE(ext.count(0x000d));
    std::vector<int> schemes;
    for (std::size_t i = 2; i + 1 < ext[0x000d].size(); i += 2) schemes.push_back(ext[0x000d][i] << 8 | ext[0x000d][i + 1]);
    EXPECT_EQ(schemes, (std::vector<int>{0x0401, 0x0501, 0x0601, 0x0403, 0x0503, 0x0804, 0x0805, 0x0806, 0x0807}));
    ASSERT_TRUE(ext.count(0x002b));
    EXPECT_EQ(ext[0x002b], (std::vector<std::uint8_t>{4, 0x03, 0x04, 0x03, 0x03}));
}

TEST(Chromecast, CommandsLookTheDeviceUpFirst) {
    test::TestApp app;
    auto registry = std::make_shared<ChromecastRegistry>();
    app.state().manage(registry);
    EXPECT_EQ(test::invoke(app, "chromecast_pause", json{{"deviceId", "cc-1"}}).error(), "Chromecast 'cc-1' nicht im Cache");
    FakeCastReceiver rx;
    ASSERT_TRUE(registry->replace({rx.device()}));
    auto status = test::invoke(app, "chromecast_status", json{{"deviceId", "cc-1"}});
    ASSERT_TRUE(status.ok) << status.text;
    EXPECT_EQ(status.value()["state"], "paused");
    EXPECT_TRUE(test::invoke(app, "chromecast_seek", json{{"deviceId", "cc-1"}, {"positionSeconds", -3.5}}).ok);
    EXPECT_EQ(rx.payloads_to(kCastMediaNs).back(), R"({"type":"SEEK","requestId":3,"mediaSessionId":7,"currentTime":-3.5})");
    EXPECT_EQ(test::invoke(app, "chromecast_keepalive", json{{"deviceId", "cc-1"}}).text, "null");
}

}  // namespace
}  // namespace mavelin::sinks
