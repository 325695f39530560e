// The AirPlay operations and commands against a recording receiver on our own HTTP server
// core: paths, bodies and headers as sent, the Legacy refusal before any traffic, and the
// texts of every failure.
#include <gtest/gtest.h>


#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "http/server.hpp"
#include "sinks/airplay.hpp"
#include "support/loopback_server.hpp"
#include "support/test_app.hpp"

namespace mavelin::sinks {
namespace {

// Runs the AirPlay actions over real loopback connections and compares the requests that arrive,
// or the error texts that come back, with fixed strings. AirPlayRecorder is both the server and
// the source of the device description: device() carries its port, airplay_device_client turns
// that into a client, and the requests of an action land in one list in order of arrival, which
// the tests index by position. A canned status must be set with answer() before the action that is
// to meet it. Two tests use a bare listener instead, because they need silence or a reply without
// a length. The last test reaches the same actions through the registry and the named commands.
struct Recorded {
    std::string method, target, body;
    std::map<std::string, std::string> headers;  // names in lower case
};

class AirPlayRecorder {
public:
    // The handler captures this and uses the mutex, the status map and the request list. server_
    // is declared last so that these exist before it and outlive it; start() runs in the body,
    // once every member is built.
    AirPlayRecorder() : server_(options(), [this](http::Request&& r, http::Exchange ex) { handle(std::move(r), ex); }) {
        server_.start();
    }
    // Ends the serving while the members that handle() touches are still alive.
    ~AirPlayRecorder() { server_.stop(); }
    // The key is the path without its query, so "/rate" covers both value=0.000000 and
    // value=1.000000. A second call for the same path replaces the first, and a path never set
    // answers 200.
    void answer(std::string path, unsigned status) {
        std::lock_guard l(mutex_);
        statuses_[std::move(path)] = status;
    }
    // Returns a copy taken under the lock; a list a test already holds does not grow when it sends
    // more requests.
    std::vector<Recorded> requests() const {
        std::lock_guard l(mutex_);
        return requests_;
    }
    // The id is what the registry test looks up and the name is what the password hint must
    // contain. Only the port differs from run to run.
    AirPlayDevice device(AirPlayFlavor flavor = AirPlayFlavor::Modern) const {
        return {"AA:BB", "Wohnzimmer", "AppleTV5,3", "127.0.0.1", server_.port(), flavor};
    }

private:
    static http::ServerOptions options() {
        http::ServerOptions o;
        o.thread_name = "airplay-fake";
        return o;
    }
    void handle(http::Request&& r, const http::Exchange& ex) {
        // Everything is copied into strings of its own, since the record outlives the request.
        Recorded rec{std::string(r.method_string()), std::string(r.target()), r.body(), {}};
        for (const auto& f : r) {
            std::string name(f.name_string());
            // std::tolower is undefined for a negative char, hence the step through unsigned char.
            // Lower-case names let the tests look headers up whatever case the client sent.
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // A header sent twice keeps its last value here, so a duplicate would go unnoticed.
            rec.headers[name] = std::string(f.value());
        }
        unsigned status = 200;
        {
            std::lock_guard l(mutex_);
            // "/scrub?position=61.235" is looked up as "/scrub", while the record keeps the whole
            // target. Without a '?', find gives npos and substr takes everything.
            const auto path = rec.target.substr(0, rec.target.find('?'));
            if (auto it = statuses_.find(path); it != statuses_.end()) status = it->second;
            // Recorded before the answer goes out: once an action has its response, its request is
            // already in the list and the tests need no waiting.
            requests_.push_back(rec);
        }
        http::Response res;
        res.version(r.version());
        res.result(status);
        res.body() = "<plist/>";
        // Sets the length from the body, so it must follow the assignment of the body.
        res.prepare_payload();
        ex.respond(std::move(res));
    }

    mutable std::mutex mutex_;
    std::map<std::string, unsigned> statuses_;
    std::vector<Recorded> requests_;
    http::Server server_;
};

TEST(AirPlay, RequestsAreExact) {
    AirPlayRecorder rx;
    const auto client = airplay_device_client(rx.device());
    // The '&' and '=' of the stream address must arrive unescaped in the body, as the comparison
    // below demands.
    ASSERT_TRUE(airplay_play_action(client, "http://10.0.0.2:4533/stream?t=x&ext=.mp3"));
    ASSERT_TRUE(airplay_pause_action(client));
    ASSERT_TRUE(airplay_resume_action(client));
    // Five decimals go in and three come out: 61.23456 becomes 61.235, whereas cutting off would
    // give 61.234.
    ASSERT_TRUE(airplay_seek_action(client, 61.23456));
    auto status = airplay_status_action(client);
    ASSERT_TRUE(status);
    // The recorder's body is an empty plist, so a successful answer without any fields counts as
    // "playing" and the values nobody reported stay null.
    EXPECT_EQ(json(status.value()).dump(),
              R"({"state":"playing","position_seconds":null,"duration_seconds":null,"current_track_url":null,"volume":null,"muted":null})");

    const auto r = rx.requests();
    // ASSERT rather than EXPECT: with fewer requests the indexing below would run past the end.
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[0].method + " " + r[0].target, "POST /play");
    EXPECT_EQ(r[0].body, "Content-Location: http://10.0.0.2:4533/stream?t=x&ext=.mp3\nStart-Position: 0\n");
    EXPECT_EQ(r[1].target, "/rate?value=0.000000");
    EXPECT_EQ(r[2].target, "/rate?value=1.000000");
    EXPECT_EQ(r[3].method + " " + r[3].target, "POST /scrub?position=61.235");
    EXPECT_EQ(r[4].method + " " + r[4].target, "GET /playback-info");
    // The textual form of a UUID has 36 characters. Index 14 follows 8 digits, a dash, 4 digits
    // and another dash, and holds the version digit, 4 for a random one.
    ASSERT_EQ(client.session_id.size(), 36u);
    EXPECT_EQ(client.session_id[14], '4');
    for (int i : {0, 1, 2}) {
        EXPECT_EQ(r[i].headers.at("content-type"), "text/parameters");
        EXPECT_EQ(r[i].headers.at("user-agent"), "Mavelin/4.0");
        EXPECT_EQ(r[i].headers.at("x-apple-session-id"), client.session_id);
    }
    // Seek and status carry the session header alone.
    for (int i : {3, 4}) {
        EXPECT_EQ(r[i].headers.at("x-apple-session-id"), client.session_id);
        EXPECT_FALSE(r[i].headers.count("user-agent")) << r[i].target;
        EXPECT_FALSE(r[i].headers.count("content-type")) << r[i].target;
        EXPECT_TRUE(r[i].body.empty());
    }
}

TEST(AirPlay, VolumeAndSeekConversions) {
    AirPlayRecorder rx;
    const auto client = airplay_device_client(rx.device());
    // From 0.002 up to 1 the expected value is (v - 1) * 30: 0.5 gives -15 and 0.002 gives -29.94.
    // At 0.001 the same formula would give -29.97, but that and anything lower is sent as -144.
    // Values above 1 are held at 1.
    const std::pair<double, const char*> volumes[] = {
        {1.0, "volume: 0.000000\n"},       {0.5, "volume: -15.000000\n"}, {0.002, "volume: -29.940000\n"},
        {0.001, "volume: -144.000000\n"}, {0.0, "volume: -144.000000\n"}, {-1.0, "volume: -144.000000\n"},
        {2.0, "volume: 0.000000\n"},
    };
    for (const auto& [v, _] : volumes) ASSERT_TRUE(airplay_set_volume_action(client, v));
    // A position before the start is sent as 0.000 rather than refused.
    ASSERT_TRUE(airplay_seek_action(client, -3));
    ASSERT_TRUE(airplay_seek_action(client, 12.5));
    const auto r = rx.requests();
    // Seven volumes and two seeks make nine requests, so the seeks sit at indexes 7 and 8.
    ASSERT_EQ(r.size(), std::size(volumes) + 2);
    for (std::size_t i = 0; i < std::size(volumes); ++i) {
        EXPECT_EQ(r[i].target, "/volume");
        EXPECT_EQ(r[i].body, volumes[i].second) << volumes[i].first;
    }
    EXPECT_EQ(r[std::size(volumes)].target, "/scrub?position=0.000");
    EXPECT_EQ(r[std::size(volumes) + 1].target, "/scrub?position=12.500");
}

TEST(AirPlay, StopIsThreeStepsAndOnlyTheSeekCounts) {
    AirPlayRecorder rx;
    // The first step fails with 500, yet stop must carry on with the other two and report success.
    rx.answer("/stop", 500);
    const auto client = airplay_device_client(rx.device());
    ASSERT_TRUE(airplay_stop_action(client));
    const auto r = rx.requests();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].target, "/stop");
    EXPECT_FALSE(r[0].headers.count("user-agent"));
    EXPECT_EQ(r[1].target, "/rate?value=0.000000");
    EXPECT_EQ(r[2].target, "/scrub?position=0.000");
    // "/stop" still answers 500 in this second round; the error names only the seek, which shows
    // that the earlier failure is not what gets reported.
    rx.answer("/scrub", 404);
    EXPECT_EQ(airplay_stop_action(client).error(), "AirPlay /scrub -> HTTP 404 Not Found");
}

TEST(AirPlay, FailureTexts) {
    AirPlayRecorder rx;
    const auto client = airplay_device_client(rx.device());
    rx.answer("/playback-info", 500);
    rx.answer("/rate", 599);
    rx.answer("/play", 403);
    EXPECT_EQ(airplay_status_action(client).error(), "AirPlay /playback-info -> HTTP 500 Internal Server Error");
    // 599 has no registered reason phrase, so the HTTP library's placeholder text appears. The
    // path in a status error is without its query, unlike in the connection errors further down.
    EXPECT_EQ(airplay_pause_action(client).error(), "AirPlay /rate -> HTTP 599 <unknown status code>");
    EXPECT_EQ(airplay_play_action(client, "http://h/a.mp3").error(), "AirPlay /play -> HTTP 403 Forbidden");

    // A receiver that is gone: the path (with its query) in front for the body requests,
    // the client's text alone for seek and status.
    auto gone = rx.device();
    // Nothing is expected to listen on port 1, so connecting fails without any HTTP status.
    gone.port = 1;
    const auto c = airplay_device_client(gone);
    const auto pause = airplay_pause_action(c).error();
    EXPECT_TRUE(pause.starts_with("/rate?value=0.000000: ")) << pause;
    const auto resume = airplay_resume_action(c).error();
    EXPECT_TRUE(resume.starts_with("/rate?value=1.000000: ")) << resume;
    const auto seek = airplay_seek_action(c, 1).error();
    // The wording comes from the HTTP client and the system, so only its presence and the missing
    // path are checked.
    EXPECT_FALSE(seek.empty());
    EXPECT_EQ(seek.find("/scrub"), std::string::npos) << seek;
}

// A receiver set to ask for a password (401) or an on-screen code (470) refuses every
// request of ours: the user learns what to change, not only the status.
TEST(AirPlay, AReceiverAskingForACodeSaysWhatToDo) {
    AirPlayRecorder rx;
    const auto client = airplay_device_client(rx.device());
    // The device's own name from device() opens the hint, which is appended to the usual status
    // text.
    const std::string hint = " — Wohnzimmer verlangt einen Code oder ein Passwort; in seinen AirPlay-Einstellungen den Zugriff ohne Code erlauben";
    rx.answer("/play", 470);
    EXPECT_EQ(airplay_play_action(client, "http://h/a.mp3").error(), "AirPlay /play -> HTTP 470 <unknown status code>" + hint);
    // Replaces the 470 set before: both statuses must lead to the same hint.
    rx.answer("/play", 401);
    EXPECT_EQ(airplay_play_action(client, "http://h/a.mp3").error(), "AirPlay /play -> HTTP 401 Unauthorized" + hint);
    rx.answer("/playback-info", 470);
    EXPECT_EQ(airplay_status_action(client).error(), "AirPlay /playback-info -> HTTP 470 <unknown status code>" + hint);
}

// Stop on a receiver that was switched off mid-stream: the first request that gets no
// answer ends it, instead of three waits one after the other.
TEST(AirPlay, StopOnAReceiverThatNoLongerAnswersWaitsOnce) {
    // Connections complete in the kernel's backlog and are never served.
    const test::LoopbackListener never_served;
    AirPlayDevice silent{"AA:CC", "Küche", "AudioAccessory5,1", "127.0.0.1",
                         static_cast<std::uint16_t>(never_served.port()), AirPlayFlavor::Modern};
    const auto client = airplay_device_client(silent);
    // The steady clock is not moved by changes of the system time, which could otherwise falsify
    // the wait.
    const auto t = std::chrono::steady_clock::now();
    auto r = airplay_stop_action(client);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().find("/stop"), std::string::npos) << r.error();
    // With 5 s per wait, one wait stays well below 9.5 s, while two would already take 10 s and
    // fail.
    EXPECT_LT(took, 9.5) << "one wait of 5 s, not three";
}

// Receivers whose server grew out of RTSP answer a request without a body with the status
// and headers alone, no Content-Length, and keep the connection open for the next one. The
// head is the whole answer: read as HTTP's "body until the connection closes", every
// command waited out its time-out and was reported as failed although the receiver did it.
TEST(AirPlay, AnAnswerWithoutALengthOnAnOpenConnectionIsTheWholeAnswer) {
    struct Case {
        const char* what;
        // One signature for all the actions; those with further arguments, or with a result other
        // than void, are wrapped in lambdas.
        std::function<Result<void>(const AirPlayClient&)> run;
        const char* status_line;
        const char* error;  // empty: success
    } cases[] = {
        {"pause", airplay_pause_action, "HTTP/1.1 200 OK", ""},
        {"resume", airplay_resume_action, "HTTP/1.1 200 OK", ""},
        {"volume", [](const AirPlayClient& c) { return airplay_set_volume_action(c, 0.5); }, "HTTP/1.1 200 OK", ""},
        {"play", [](const AirPlayClient& c) { return airplay_play_action(c, "http://10.0.0.2:8080/s/a.wav"); }, "HTTP/1.1 200 OK", ""},
        {"seek", [](const AirPlayClient& c) { return airplay_seek_action(c, 12.5); }, "HTTP/1.1 200 OK", ""},
        {"stop", airplay_stop_action, "HTTP/1.1 200 OK", ""},
        {"status",
         [](const AirPlayClient& c) -> Result<void> {
             // Only success or the error text matters here, so the status value itself is dropped.
             if (auto s = airplay_status_action(c); !s) return fail(s.error());
             return {};
         },
         "HTTP/1.1 200 OK", ""},
        {"refused", airplay_pause_action, "HTTP/1.1 401 Unauthorized", "AirPlay /rate -> HTTP 401 Unauthorized"},
    };
    for (const auto& c : cases) {
        const test::LoopbackListener listener;
        // Serves every connection in turn, each request with the head alone, until the
        // client closes it; shutting the listener down ends the thread.
        std::thread receiver([fd = listener.fd(), status = std::string(c.status_line)] {
            for (;;) {
                // Shutting the listener down makes a blocked accept fail, which is the only way
                // out of this thread.
                const int conn = ::accept(fd, nullptr, nullptr);
                if (conn < 0) return;
                std::string in;
                char buf[4096];
                for (;;) {
                    const auto n = ::recv(conn, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    // TCP may split a head over several reads, so the search runs over all that
                    // has been collected. A leftover body stays in front of the next head and is
                    // erased together with it.
                    in.append(buf, static_cast<std::size_t>(n));
                    // One head per request; a request's body (play, volume) holds no blank line.
                    for (auto end = in.find("\r\n\r\n"); end != std::string::npos; end = in.find("\r\n\r\n")) {
                        // The 4 is the length of the blank-line mark itself; leaving it in would
                        // find the same head again and answer twice.
                        in.erase(0, end + 4);
                        const std::string head = status + "\r\nServer: AirTunes/220.68\r\n\r\n";
                        (void)::send(conn, head.data(), head.size(), MSG_NOSIGNAL);
                    }
                }
                ::close(conn);
            }
        });
        const AirPlayDevice rx{"AA:DD", "Pi", "AppleTV3,2", "127.0.0.1", static_cast<std::uint16_t>(listener.port()),
                               AirPlayFlavor::Modern};
        // Lives outside the inner scope so that it outlasts the client, and starts as a failure
        // that the run has to overwrite.
        Result<void> r = fail("not run");
        {
            // The client must be gone before the join: shutting down the listener does not wake a
            // thread waiting in recv on a connection the client still holds open.
            const auto client = airplay_device_client(rx);
            r = c.run(client);
        }
        ::shutdown(listener.fd(), SHUT_RDWR);
        // Joined before the first assertion, because an ASSERT that returned with the thread still
        // joinable would end the whole process.
        receiver.join();
        if (*c.error) {
            ASSERT_FALSE(r) << c.what;
            // Only the beginning is compared, since a 401 is followed by the hint with the
            // device's name.
            EXPECT_TRUE(r.error().starts_with(c.error)) << c.what << ": " << r.error();
        } else {
            EXPECT_TRUE(r) << c.what << ": " << r.error();
        }
    }
}

TEST(AirPlay, LegacyReceiversAndUnsafeUrlsAreRefusedBeforeAnyTraffic) {
    AirPlayRecorder rx;
    const auto legacy = airplay_device_client(rx.device(AirPlayFlavor::Legacy));
    const std::string refusal =
        "Dieses Gerät ist nur über RAOP erreichbar — die klassische RTSP/AES-Pipeline ist noch nicht implementiert. "
        "Neuere AirPlay-Geräte (HomePod, Apple TV, die meisten modernen Speaker) funktionieren direkt.";
    // size() counts UTF-8 bytes, not characters: each umlaut counts as two and the dash as three.
    EXPECT_EQ(refusal.size(), 205u);
    EXPECT_EQ(airplay_play_action(legacy, "http://h/a").error(), refusal);
    EXPECT_EQ(airplay_pause_action(legacy).error(), refusal);
    EXPECT_EQ(airplay_resume_action(legacy).error(), refusal);
    EXPECT_EQ(airplay_stop_action(legacy).error(), refusal);
    EXPECT_EQ(airplay_seek_action(legacy, 1).error(), refusal);
    EXPECT_EQ(airplay_set_volume_action(legacy, 1).error(), refusal);
    EXPECT_EQ(airplay_status_action(legacy).error(), refusal);

    // A Modern device on the same recorder, so that the address alone can be the reason for the
    // refusal.
    const auto modern = airplay_device_client(rx.device());
    // The play body is made of lines, so a line feed in the address would add a second
    // Start-Position line to it.
    for (const char* url : {"http://h/a.mp3\nStart-Position: 99", "http://h/a\r.mp3"})
        EXPECT_FALSE(airplay_play_action(modern, url)) << url;
    // Covers the seven Legacy calls and both refused addresses at once.
    EXPECT_TRUE(rx.requests().empty());
}

TEST(AirPlay, EachCommandHasItsOwnSession) {
    test::TestApp app;
    auto registry = std::make_shared<AirPlayRegistry>();
    app.state().manage(registry);
    // The registry is still empty here; the error must name the id that was asked for.
    EXPECT_EQ(test::invoke(app, "airplay_pause", json{{"deviceId", "AA:BB"}}).error(), "AirPlay 'AA:BB' nicht im Cache");
    AirPlayRecorder rx;
    ASSERT_TRUE(registry->replace({rx.device()}));
    EXPECT_TRUE(test::invoke(app, "airplay_play", json{{"deviceId", "AA:BB"}, {"url", "http://h/a.mp3"}}).ok);
    EXPECT_TRUE(test::invoke(app, "airplay_pause", json{{"deviceId", "AA:BB"}}).ok);
    EXPECT_EQ(test::invoke(app, "airplay_status", json{{"deviceId", "AA:BB"}}).value()["state"], "playing");
    const auto r = rx.requests();
    ASSERT_EQ(r.size(), 3u);
    // Commands get only a device id, and each one ends up with a fresh session id. Actions called
    // directly on one client share its id, as the first test checks.
    EXPECT_NE(r[0].headers.at("x-apple-session-id"), r[1].headers.at("x-apple-session-id"));
    EXPECT_NE(r[1].headers.at("x-apple-session-id"), r[2].headers.at("x-apple-session-id"));
}

}  // namespace
}  // namespace mavelin::sinks
