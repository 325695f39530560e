#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "core/time.hpp"
#include "fake_service.hpp"
#include "integrations/lastfm_client.hpp"
#include "lib/openssl/digest.hpp"
#include "net/service_hosts.hpp"
#include "settings/secrets_fixture.hpp"
#include "support/output_file.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "support/wait_until.hpp"

using namespace mavelin;
using namespace mavelin::integrations;
using test::invoke;
using test::ServedReply;

namespace {

const json kTrack{{"artist", "Björk"}, {"title", "Jóga & Hyper-ballad"}, {"album", nullptr}, {"duration", nullptr}};

class LastfmTest : public test::SecretsTest {
protected:
    void start() {
        client = std::make_shared<LastfmClient>(LastfmEndpoints::at(fake.base()));
        client->locked([&](LastfmState& s) { attach_lastfm_queue(s, dir / "scrobble_queue_lastfm.json"); });
        app.state().manage(client);
    }
    // A completed sign-in, stored as the program would have stored it.
    void signed_in() {
        store->put(secrets::kService, "lastfm.config",
                   R"({"api_key":"KEY","api_secret":"SECRET","session_key":"SK","username":"ann","enabled":true})");
    }
    std::size_t queued() {
        return client->locked([](LastfmState& s) { return s.queue.size(); });
    }

    test::FakeService fake;
    test::TestApp app;
    std::shared_ptr<LastfmClient> client;
};

}  // namespace

TEST(LastfmSignature, SortsNamesByBytesAndAppendsTheSecret) {
    EXPECT_EQ(lastfm_api_sig("SECRET", {{"method", "auth.getToken"}, {"api_key", "KEY"}}),
              openssl::md5_hex("api_keyKEYmethodauth.getTokenSECRET"));
    LastfmParams scrobble{{"timestamp", "17"}, {"sk", "S"}, {"method", "track.scrobble"}, {"album", "A"},
                          {"artist", "B"},     {"track", "T"}, {"api_key", "K"}};
    EXPECT_EQ(lastfm_api_sig("x", scrobble),
              openssl::md5_hex("albumAapi_keyKartistBmethodtrack.scrobbleskStimestamp17trackTx"));
    // Upper-case letters sort before lower-case ones by their bytes; UTF-8 after ASCII.
    EXPECT_EQ(lastfm_api_sig("", {{"b", "1"}, {"B", "2"}, {"\xc3\xa4", "3"}}), openssl::md5_hex("B2b1\xc3\xa4" "3"));
    EXPECT_EQ(lastfm_api_sig("s", {}).size(), 32u);
}

TEST(LastfmConfigText, StoredFormAndItsReader) {
    LastfmConfig c{"k", "s", std::nullopt, std::nullopt, false};
    EXPECT_EQ(dump(json(c)), R"({"api_key":"k","api_secret":"s","session_key":null,"username":null,"enabled":false})");
    auto r = read_lastfm_config(R"({"enabled":true,"api_secret":"s","api_key":"k","other":1})");
    EXPECT_TRUE(r.enabled);
    EXPECT_EQ(r.session_key, std::nullopt);
    for (const char* bad : {R"({"api_key":"k","api_secret":"s"})", R"({"api_key":"k","api_secret":"s","enabled":1})",
                            R"({"api_key":5,"api_secret":"s","enabled":true})", "[]", "not json",
                            R"({"api_key":"k","api_secret":"s","enabled":true,"session_key":3})"})
        EXPECT_THROW(read_lastfm_config(bad), Error) << bad;
}

TEST_F(LastfmTest, StartUpWithoutOrWithAnUnreadableConfigGivesTheDefaults) {
    {
        test::CapturedLogs logs;
        start();
        logs.finish();
        EXPECT_EQ(logs.err, "");
        EXPECT_EQ(invoke(app, "lastfm_get_status").text,
                  R"({"api_key":"","username":null,"connected":false,"enabled":false})");
    }
    store->put(secrets::kService, "lastfm.config", R"({"api_key":"k"})");
    test::CapturedLogs logs;
    LastfmClient again(LastfmEndpoints::at(fake.base()));
    logs.finish();
    EXPECT_NE(logs.err.find("[Last.fm] stored config unreadable: "), std::string::npos);
    EXPECT_EQ(again.locked([](LastfmState& s) { return s.config.api_key; }), "");
}

// A damaged entry (cut short, a raw line break, bytes that are no UTF-8) is named in the
// log by what is wrong with it, never by the shared secret or session key it holds.
TEST_F(LastfmTest, AnUnreadableStoredConfigIsLoggedWithoutItsCredentials) {
    for (std::string damaged : {std::string(R"({"api_key":"KEY","api_secret":"TOPSECRET)"),
                                std::string("{\"api_key\":\"KEY\",\"session_key\":\"TOPSECRET\n\"}"),
                                std::string("{\"api_key\":\"KEY\",\"api_secret\":\"TOPSECRET\xff\"}")}) {
        store->put(secrets::kService, "lastfm.config", damaged);
        test::CapturedLogs logs;
        LastfmClient again(LastfmEndpoints::at(fake.base()));
        logs.finish();
        EXPECT_NE(logs.err.find("[Last.fm] stored config unreadable: "), std::string::npos) << logs.err;
        EXPECT_EQ(logs.err.find("TOPSECRET"), std::string::npos) << logs.err;
    }
}

TEST_F(LastfmTest, SignInInTwoStepsStoresTheSessionOnlyInTheCredentialStore) {
    start();
    fake.script({{200, {}, R"({"token":"TOK"})"}, {200, {}, R"({"session":{"name":"ann","key":"SESSION","subscriber":0}})"}});
    auto link = invoke(app, "lastfm_auth_start", json{{"apiKey", "  KEY "}, {"apiSecret", "\tSECRET\n"}});
    ASSERT_TRUE(link.ok) << link.text;
    EXPECT_EQ(link.value(), fake.base() + "/api/auth/?api_key=KEY&token=TOK");
    EXPECT_EQ(current("lastfm.config"), std::nullopt);  // nothing stored half-way

    auto done = invoke(app, "lastfm_auth_complete");
    EXPECT_EQ(done.text, R"("ann")");
    EXPECT_EQ(invoke(app, "lastfm_get_status").text,
              R"({"api_key":"KEY","username":"ann","connected":true,"enabled":true})");
    EXPECT_EQ(current("lastfm.config"),
              R"({"api_key":"KEY","api_secret":"SECRET","session_key":"SESSION","username":"ann","enabled":true})");
    EXPECT_EQ(invoke(app, "lastfm_auth_complete").error(), "Keine Anmeldung gestartet");

    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 2u);
    for (const auto& r : reqs) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target, "/2.0/");
        EXPECT_EQ(r.headers.at("content-type"), "application/x-www-form-urlencoded");
        // Name, version and home page, as the service asks of its clients.
        EXPECT_EQ(r.headers.at("user-agent"), net::catalogue_user_agent());
        EXPECT_EQ(r.headers.at("user-agent").rfind(std::string("Mavelin/") + MAVELIN_VERSION + " (", 0), 0u);
        auto f = test::form_fields(r.body);
        EXPECT_EQ(f.at("format"), "json");
        EXPECT_EQ(f.count("api_secret"), 0u);  // the secret signs, it never travels
        auto sig = f.at("api_sig");
        f.erase("api_sig");
        f.erase("format");
        EXPECT_EQ(sig, lastfm_api_sig("SECRET", LastfmParams(f.begin(), f.end())));
    }
    EXPECT_EQ(test::form_fields(reqs[0].body).at("method"), "auth.getToken");
    auto second = test::form_fields(reqs[1].body);
    EXPECT_EQ(second.at("method"), "auth.getSession");
    EXPECT_EQ(second.at("token"), "TOK");
}

TEST_F(LastfmTest, SignInFailuresAnswerTheirTexts) {
    signed_in();
    start();
    // A blank secret is refused, and the session that existed before is gone.
    EXPECT_EQ(invoke(app, "lastfm_auth_start", json{{"apiKey", "K"}, {"apiSecret", "  "}}).error(),
              "API-Key und Shared Secret werden benötigt");
    EXPECT_EQ(invoke(app, "lastfm_get_status").value()["connected"], false);
    EXPECT_EQ(fake.count(), 0u);

    struct Case {
        ServedReply reply;
        std::string error;
    };
    const std::vector<Case> cases{
        {{200, {}, R"({"error":4,"message":"x"})"}, "Last.fm-Fehler 4: x"},
        {{403, {}, R"({"error":26})"}, "Last.fm-Fehler 26: unbekannter Fehler"},
        {{200, {}, R"({"tok":"x"})"}, "Antwort ohne Token"},
        // A page instead of the service's JSON is told by its status, not the reader's
        // complaint about its first "<".
        {{502, {}, "<html>bad gateway</html>"}, "Ungültige Antwort: HTTP 502 Bad Gateway"},
        {{429, {{"Retry-After", "60"}}, "<html>slow down</html>"}, "Ungültige Antwort: HTTP 429 Too Many Requests"},
        {{200, {}, "<html>portal</html>"}, "Ungültige Antwort: "},
    };
    for (const auto& c : cases) {
        fake.script({c.reply});
        auto a = invoke(app, "lastfm_auth_start", json{{"apiKey", "K"}, {"apiSecret", "S"}});
        EXPECT_TRUE(a.error().starts_with(c.error)) << a.text;
        if (c.reply.status != 200) {
            EXPECT_EQ(a.error(), c.error);
        }
        EXPECT_EQ(invoke(app, "lastfm_auth_complete").error(), "Keine Anmeldung gestartet");
    }

    // The session answer lacks its key: the token stays pending, a second try succeeds.
    fake.script({{200, {}, R"({"token":"T"})"}, {200, {}, R"({"session":{"name":"x"}})"}, {200, {}, R"({"session":{"key":"K2"}})"}});
    ASSERT_TRUE(invoke(app, "lastfm_auth_start", json{{"apiKey", "K"}, {"apiSecret", "S"}}).ok);
    EXPECT_EQ(invoke(app, "lastfm_auth_complete").error(), "Antwort ohne Session-Key");
    EXPECT_EQ(invoke(app, "lastfm_auth_complete").text, R"("")");  // no name: an empty one
    EXPECT_EQ(invoke(app, "lastfm_get_status").value()["connected"], true);
}

TEST_F(LastfmTest, ADeadServiceIsATransportError) {
    auto dead = LastfmEndpoints::at("http://127.0.0.1:1");
    auto r = lastfm_call(dead, "s", {{"method", "auth.getToken"}});
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with("HTTP error: ")) << r.error();
}

TEST_F(LastfmTest, FailedScrobblesQueueWithTheirTimeAndADeliveredOneDrainsThem) {
    signed_in();
    start();
    fake.set_default({500, {}, "oops"});
    auto before = unix_seconds(now_utc());
    test::CapturedLogs logs;
    EXPECT_EQ(invoke(app, "lastfm_scrobble", std::optional<json>(kTrack)).text, "null");
    logs.finish();
    EXPECT_NE(logs.out.find("[Last.fm] Scrobble failed, queueing: HTTP 500 Internal Server Error"), std::string::npos)
        << logs.out;
    EXPECT_EQ(logs.out.find("SECRET"), std::string::npos);
    EXPECT_EQ(logs.out.find("SK"), std::string::npos);
    auto stamp = client->locked([](LastfmState& s) { return s.queue.entries().front().timestamp; });
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, before + 2);

    auto sent = test::form_fields(fake.requests().at(0).body);
    EXPECT_EQ(sent.at("method"), "track.scrobble");
    EXPECT_EQ(sent.at("artist"), "Björk");
    EXPECT_EQ(sent.at("track"), "Jóga & Hyper-ballad");
    EXPECT_EQ(sent.at("sk"), "SK");
    EXPECT_EQ(sent.at("timestamp"), std::to_string(stamp));
    EXPECT_EQ(sent.count("album") + sent.count("duration"), 0u);

    // The queued play goes out before the new one, in one call; refused for good, the two are
    // offered alone: the queued one passes with its first time, the new one is logged and
    // never queued.
    fake.clear();
    fake.script({{400, {}, R"({"error":6,"message":"Invalid parameters"})"},
                 {200, {}, "{}"},
                 {400, {}, R"({"error":6,"message":"Invalid parameters"})"}});
    test::CapturedLogs refused;
    invoke(app, "lastfm_scrobble", std::optional<json>(kTrack));
    refused.finish();
    EXPECT_NE(refused.err.find("[Last.fm] Scrobble refused, dropped: "), std::string::npos) << refused.err;
    EXPECT_EQ(queued(), 0u);
    {
        auto reqs = fake.requests();
        ASSERT_EQ(reqs.size(), 3u);
        auto both = test::form_fields(reqs[0].body);
        EXPECT_EQ(both.at("timestamp[0]"), std::to_string(stamp));
        EXPECT_EQ(both.at("track[1]"), "Jóga & Hyper-ballad");
        EXPECT_EQ(both.count("timestamp"), 0u);
        EXPECT_EQ(test::form_fields(reqs[1].body).at("timestamp"), std::to_string(stamp));
    }

    // The play is dated by its start, queued or not.
    json other = kTrack;
    other["album"] = "Post";
    other["duration"] = 300;
    other["startedAt"] = 1798362975;
    invoke(app, "lastfm_scrobble", std::optional<json>(other));
    invoke(app, "lastfm_scrobble", std::optional<json>(other));
    ASSERT_EQ(queued(), 2u);
    // The server failing on the call, the new play was offered alone once more.
    const auto reqs = fake.requests();
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_EQ(test::form_fields(reqs.back().body).at("timestamp"), "1798362975");
    auto last = test::form_fields(reqs[reqs.size() - 2].body);
    EXPECT_EQ(last.at("duration[1]"), "300");
    EXPECT_EQ(last.at("album[1]"), "Post");
    EXPECT_EQ(last.at("timestamp[1]"), "1798362975");
    EXPECT_EQ(client->locked([](LastfmState& s) { return s.queue.entries().back().timestamp; }), 1798362975);

    // A failing call keeps the queued plays and the new one behind them; the next delivered
    // call takes them all, oldest first.
    fake.clear();
    fake.script({{503, {}, "busy"}});
    test::CapturedLogs busy;
    invoke(app, "lastfm_scrobble", std::optional<json>(kTrack));
    busy.finish();
    EXPECT_NE(busy.out.find("[Last.fm] Scrobble failed, queueing: HTTP 503 Service Unavailable"), std::string::npos)
        << busy.out;
    EXPECT_NE(busy.out.find("[Last.fm] 3 scrobbles still queued"), std::string::npos) << busy.out;
    EXPECT_EQ(queued(), 3u);
    fake.clear();
    fake.set_default({200, {}, "{}"});
    invoke(app, "lastfm_scrobble", std::optional<json>(kTrack));
    EXPECT_EQ(queued(), 0u);
    ASSERT_EQ(fake.count(), 1u);
    auto all = test::form_fields(fake.requests()[0].body);
    EXPECT_EQ(all.at("timestamp[0]"), "1798362975");
    EXPECT_EQ(all.at("track[3]"), "Jóga & Hyper-ballad");
    EXPECT_EQ(all.count("track[4]"), 0u);
    EXPECT_TRUE(read_queue_text(test::read_file(dir / "scrobble_queue_lastfm.json")).empty());
}

// The service names what went wrong by the error code in its answer, whatever the HTTP
// status it sends with it: a temporary fault (11, 16), the rate limit (29) or a dead session
// (9) keeps the play for the next try; a play the service refused (6) or ignored is not
// offered again.
TEST_F(LastfmTest, TheAnswersErrorCodeDecidesWhetherAPlayIsKept) {
    signed_in();
    start();
    struct Case {
        ServedReply reply;
        std::size_t kept;
    };
    const std::vector<Case> cases{
        {{200, {}, R"({"error":16,"message":"There was a temporary error processing your request."})"}, 1},
        {{400, {}, R"({"error":11,"message":"Service Offline"})"}, 1},
        {{400, {}, R"({"error":29,"message":"Rate Limit Exceded"})"}, 1},
        {{200, {}, R"({"error":9,"message":"Invalid session key - Please re-authenticate"})"}, 1},
        {{403, {}, R"({"error":9,"message":"Invalid session key - Please re-authenticate"})"}, 1},
        {{403, {}, R"({"error":13,"message":"Invalid method signature supplied"})"}, 1},
        {{400, {}, R"({"error":6,"message":"Invalid parameters"})"}, 0},
        {{200, {}, R"({"error":6,"message":"Invalid parameters"})"}, 0},
        {{503, {}, R"({"error":6,"message":"Invalid parameters"})"}, 1},
        // A success that is no answer of the service's (a proxy's page) took nothing.
        {{200, {}, "<html><body>Anmeldung erforderlich</body></html>"}, 1},
        {{200, {}, ""}, 1},
        {{200, {}, R"({"scrobbles":{"@attr":{"accepted":0,"ignored":1},"scrobble":{"ignoredMessage":{"code":"1"}}}})"}, 0},
        // Ignored for the daily limit: the same play is taken on a later day.
        {{200, {}, R"({"scrobbles":{"@attr":{"accepted":0,"ignored":1},"scrobble":{"ignoredMessage":{"code":"5",)"
                   R"("#text":"Daily scrobble limit exceeded"}}}})"},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply.body);
        client->locked([](LastfmState& s) {
            s.queue.drain([](auto) { return BatchSent{1, SendOutcome::Delivered}; }, std::nullopt, lastfm_account(s));
        });
        fake.script({c.reply});
        test::CapturedLogs logs;
        invoke(app, "lastfm_scrobble", std::optional<json>(kTrack));
        logs.finish();
        EXPECT_EQ(queued(), c.kept);
        if (c.kept) {
            EXPECT_NE(logs.out.find("[Last.fm] Scrobble failed, queueing: "), std::string::npos) << logs.out;
        }
    }
}

// A service whose server fails on one play each time it is sent ("Operation failed"): the
// play stays queued alone, and neither the plays queued behind it nor the new ones are held
// back with it.
// A call the service cannot check the signature of (13) fails the same way for a play whose
// text it reads otherwise than it was signed: the play stays, the others go.
TEST_F(LastfmTest, APlayTheServiceKeepsFailingOnHoldsBackNoOther) {
    const std::deque<ScrobbleEntry> backlog{{"Unlucky", "Crash", {}, 1700000000, {}},
                                            {"A", "Queued", {}, 1700000001, {}}};
    test::write_file(dir / "scrobble_queue_lastfm.json", write_queue_text(backlog));
    std::string failure;
    fake.judge([&failure](const test::HttpExchange& ex) -> std::optional<ServedReply> {
        for (const auto& [name, value] : test::form_fields(ex.body))
            if (name.starts_with("artist") && value == "Unlucky") return ServedReply{200, {}, failure};
        return ServedReply{200, {}, R"({"scrobbles":{"@attr":{"accepted":1,"ignored":0}}})"};
    });
    signed_in();
    start();
    for (const char* answer :
         {R"({"error":8,"message":"Operation failed - Most likely the backend service failed. Please try again."})",
          R"({"error":13,"message":"Invalid method signature supplied"})"}) {
        SCOPED_TRACE(answer);
        failure = answer;
        client->locked([&](LastfmState& s) {
            if (s.queue.size() == 1) s.queue.push(backlog[1]);
        });
        ASSERT_EQ(queued(), 2u);
        std::vector<std::string> delivered;
        for (int i = 0; i < 2; ++i) {
            fake.clear();
            json t = kTrack;
            t["title"] = "New " + std::to_string(i);
            invoke(app, "lastfm_scrobble", std::optional<json>(t));
            for (const auto& r : fake.requests()) {
                const auto f = test::form_fields(r.body);
                if (f.contains("artist") && f.at("artist") != "Unlucky") delivered.push_back(f.at("track"));
                if (f.contains("artist[1]") && f.at("artist[0]") != "Unlucky") delivered.push_back(f.at("track[0]"));
            }
            EXPECT_EQ(queued(), 1u) << i;
            EXPECT_EQ(client->locked([](LastfmState& s) { return s.queue.entries().front().title; }), "Crash");
        }
        EXPECT_EQ(delivered, (std::vector<std::string>{"New 0", "Queued", "New 1"}));
        EXPECT_EQ(read_queue_text(test::read_file(dir / "scrobble_queue_lastfm.json")).size(), 1u);
    }
}

// Back after a month away: one play among the hundreds queued that the service fails on
// each time (it lies in a later call, after calls the service took) no longer holds back
// the plays behind it until they are too old for the service to take; they go out with the
// next delivered play, and only the failing one stays.
TEST_F(LastfmTest, AMonthsQueueWithOnePlayTheServiceFailsOnGoesOutAtTheNextPlay) {
    std::deque<ScrobbleEntry> backlog;
    const std::int64_t now = unix_seconds(now_utc());
    for (int i = 0; i < 600; ++i)
        backlog.push_back({i == 130 ? "Unlucky" : "A" + std::to_string(i), "T" + std::to_string(i), {},
                           now - 30 * 86400 + i * 4000, {}});
    test::write_file(dir / "scrobble_queue_lastfm.json", write_queue_text(backlog));
    std::size_t most = 0;
    fake.judge([&most](const test::HttpExchange& ex) -> std::optional<ServedReply> {
        std::size_t plays = 0;
        for (const auto& [name, value] : test::form_fields(ex.body)) {
            if (!name.starts_with("artist")) continue;
            ++plays;
            if (value == "Unlucky")
                return ServedReply{200, {}, R"({"error":16,"message":"There was a temporary error processing your request."})"};
        }
        most = std::max(most, plays);
        return ServedReply{200, {}, R"({"scrobbles":{"@attr":{"accepted":1,"ignored":0}}})"};
    });
    signed_in();
    start();
    invoke(app, "lastfm_scrobble", std::optional<json>(kTrack));
    EXPECT_LE(most, 50u);
    const auto left = read_queue_text(test::read_file(dir / "scrobble_queue_lastfm.json"));
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left.front().artist, "Unlucky");
    EXPECT_EQ(queued(), 1u);
}

// After an outage of 120 plays the queue goes out in calls of at most 50, oldest first, the
// new play last; a service failing on every call keeps what it and the later ones would
// have carried. Every request names the program.
TEST_F(LastfmTest, AQueueAfterAnOutageGoesOutInBatchesOfFiftyOldestFirst) {
    std::deque<ScrobbleEntry> backlog;
    for (int i = 0; i < 120; ++i)
        backlog.push_back({"A" + std::to_string(i), "T" + std::to_string(i), {}, 1700000000 + i, {}});
    test::write_file(dir / "scrobble_queue_lastfm.json", write_queue_text(backlog));
    signed_in();
    start();
    json track = kTrack;
    track["startedAt"] = 1798362975;

    // The service goes down after the first call: the first play of the failing call is tried
    // alone, in case it is the one the service fails on, and the next call ends the drain.
    fake.script({{200, {}, "{}"}});
    fake.set_default({503, {}, "busy"});
    invoke(app, "lastfm_scrobble", std::optional<json>(track));
    ASSERT_EQ(fake.count(), 4u);
    EXPECT_EQ(test::form_fields(fake.requests()[2].body).at("track"), "T50");
    EXPECT_EQ(test::form_fields(fake.requests()[3].body).at("track[0]"), "T51");
    EXPECT_EQ(queued(), 71u);  // 70 queued and the new play
    for (std::size_t r = 0; r < 2; ++r) {
        auto f = test::form_fields(fake.requests()[r].body);
        EXPECT_EQ(f.at("method"), "track.scrobble");
        EXPECT_EQ(f.at("artist[0]"), "A" + std::to_string(50 * r));
        EXPECT_EQ(f.at("timestamp[49]"), std::to_string(1700000000 + 50 * r + 49));
        EXPECT_EQ(f.count("artist[50]"), 0u);
        EXPECT_EQ(f.at("api_sig"), lastfm_api_sig("SECRET", [&] {
                      LastfmParams p(f.begin(), f.end());
                      p.erase("api_sig");
                      p.erase("format");
                      return p;
                  }()));
        EXPECT_EQ(fake.requests()[r].headers.at("user-agent"), net::catalogue_user_agent());
    }
    EXPECT_EQ(client->locked([](LastfmState& s) { return s.queue.entries().front().title; }), "T50");

    fake.clear();
    fake.set_default({200, {}, "{}"});
    invoke(app, "lastfm_scrobble", std::optional<json>(kTrack));
    EXPECT_EQ(queued(), 0u);
    ASSERT_EQ(fake.count(), 2u);
    auto second = test::form_fields(fake.requests()[1].body);
    EXPECT_EQ(second.at("track[19]"), "T119");
    EXPECT_EQ(second.at("timestamp[20]"), "1798362975");  // the play reported before
    EXPECT_EQ(second.at("track[21]"), "Jóga & Hyper-ballad");
    EXPECT_EQ(second.count("track[22]"), 0u);
}

// The daily limit reached in the middle of a call: the plays before it went in and leave the
// queue; the rest wait, and the drain stops at the next call the limit refuses.
TEST_F(LastfmTest, PlaysOverTheDailyLimitStayQueued) {
    std::deque<ScrobbleEntry> backlog;
    for (int i = 0; i < 3; ++i) backlog.push_back({"A" + std::to_string(i), "T" + std::to_string(i), {}, 1700000000 + i, {}});
    test::write_file(dir / "scrobble_queue_lastfm.json", write_queue_text(backlog));
    signed_in();
    start();
    const std::string over = R"({"code":"5","#text":"Daily scrobble limit exceeded"})";
    fake.script({{200, {}, R"({"scrobbles":{"@attr":{"accepted":2,"ignored":2},"scrobble":[)"
                           R"({"ignoredMessage":{"code":"0","#text":""}},{"ignoredMessage":{"code":"0","#text":""}},)"
                           R"({"ignoredMessage":)" + over + R"(},{"ignoredMessage":)" + over + "}]}}"},
                 {200, {}, R"({"scrobbles":{"@attr":{"accepted":0,"ignored":2},"scrobble":[{"ignoredMessage":)" + over +
                               R"(},{"ignoredMessage":)" + over + "}]}}"}});
    test::CapturedLogs logs;
    invoke(app, "lastfm_scrobble", std::optional<json>(kTrack));
    logs.finish();
    ASSERT_EQ(fake.count(), 2u);
    EXPECT_EQ(test::form_fields(fake.requests()[1].body).at("artist[0]"), "A2");
    const auto left = read_queue_text(test::read_file(dir / "scrobble_queue_lastfm.json"));
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left.front().title, "T2");
    EXPECT_EQ(left.back().title, kTrack["title"].get<std::string>());
    EXPECT_NE(logs.out.find("[Last.fm] Scrobble failed, queueing: Last.fm-Fehler 5: Daily scrobble limit exceeded"),
              std::string::npos)
        << logs.out;
}

// A sign-out the credential store would not write kept the session there: the next start
// signed the account in again and scrobbled on, while the settings had shown it signed out.
TEST_F(LastfmTest, ASignOutTheStoreRefusesToWriteLeavesNoSessionForTheNextStart) {
    start();
    auto signed_in_again = [&] {
        signed_in();
        client->locked([&](LastfmState& s) { s.config = read_lastfm_config(*current("lastfm.config")); });
    };
    auto logout = [&] {
        test::CapturedLogs logs;
        auto r = invoke(app, "lastfm_logout");
        logs.finish();
        return r;
    };
    auto next_start_connected = [&] {
        return LastfmClient(LastfmEndpoints::at(fake.base())).locked([](LastfmState& s) { return lastfm_status(s); }).connected;
    };

    // Not written, the stored account goes whole: key and secret are typed anew next time.
    signed_in_again();
    store->refuse_writes(true);
    EXPECT_EQ(logout().text, "null");
    EXPECT_EQ(current("lastfm.config"), std::nullopt);
    EXPECT_FALSE(next_start_connected());

    // Neither written nor removed while the session stays readable: the sign-out holds only
    // until the program ends, and the user is told so.
    signed_in_again();
    store->refuse_removes(true);
    auto refused = logout();
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error(), secrets::kStoreUnavailableText);
    EXPECT_EQ(invoke(app, "lastfm_get_status").text,
              R"({"api_key":"KEY","username":null,"connected":false,"enabled":false})");

    // A store that cannot be asked at all holds no session to come back.
    store->refuse_writes(false);
    store->refuse_removes(false);
    signed_in_again();
    store->set_available(false);
    EXPECT_EQ(logout().text, "null");
}

TEST_F(LastfmTest, SignedOutOrDisabledClientsSendAndQueueNothing) {
    signed_in();
    start();
    EXPECT_EQ(invoke(app, "lastfm_logout").text, "null");
    EXPECT_EQ(invoke(app, "lastfm_get_status").text,
              R"({"api_key":"KEY","username":null,"connected":false,"enabled":false})");
    EXPECT_EQ(current("lastfm.config"),
              R"({"api_key":"KEY","api_secret":"SECRET","session_key":null,"username":null,"enabled":false})");
    EXPECT_EQ(invoke(app, "lastfm_scrobble", std::optional<json>(kTrack)).text, "null");
    EXPECT_EQ(invoke(app, "lastfm_now_playing", std::optional<json>(kTrack)).text, "null");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(fake.count(), 0u);
    EXPECT_EQ(queued(), 0u);
}

// Files tagged on a Mac spell an accent decomposed; the service keys its artists and tracks
// by the text, and would keep a second "Björk" beside the one it knows.
TEST_F(LastfmTest, NamesGoOutComposed) {
    signed_in();
    start();
    fake.set_default({200, {}, "{}"});
    const json track{{"artist", "Bjo\u0308rk"}, {"title", "Jo\u0301ga"}, {"album", "Homoge\u0301nic"}, {"duration", 305}};
    invoke(app, "lastfm_scrobble", std::optional<json>(track));
    ASSERT_EQ(fake.count(), 1u);
    auto sent = test::form_fields(fake.requests()[0].body);
    EXPECT_EQ(sent.at("artist"), "Bj\u00f6rk");
    EXPECT_EQ(sent.at("track"), "J\u00f3ga");
    EXPECT_EQ(sent.at("album"), "Homog\u00e9nic");
    fake.clear();
    invoke(app, "lastfm_now_playing", std::optional<json>(track));
    test::wait_until([&] { return fake.count() > 0; });
    EXPECT_EQ(test::form_fields(fake.requests()[0].body).at("artist"), "Bj\u00f6rk");
}

// A file whose album tag is there but empty (or blanks) has no album: the service would
// otherwise file the play under an album of no name.
TEST_F(LastfmTest, ABlankAlbumIsSentAsNoAlbum) {
    signed_in();
    start();
    fake.set_default({200, {}, "{}"});
    for (const char* album : {"", "   ", "\t \u00a0"}) {
        SCOPED_TRACE(album);
        json track = kTrack;
        track["album"] = album;
        fake.clear();
        invoke(app, "lastfm_scrobble", std::optional<json>(track));
        ASSERT_EQ(fake.count(), 1u);
        auto sent = test::form_fields(fake.requests()[0].body);
        EXPECT_EQ(sent.at("method"), "track.scrobble");
        EXPECT_EQ(sent.count("album"), 0u);
        fake.clear();
        invoke(app, "lastfm_now_playing", std::optional<json>(track));
        test::wait_until([&] { return fake.count() > 0; });
        EXPECT_EQ(test::form_fields(fake.requests()[0].body).count("album"), 0u);
    }
    // An album with blanks around its name keeps them: they are the tag's.
    json track = kTrack;
    track["album"] = " Post ";
    fake.clear();
    invoke(app, "lastfm_scrobble", std::optional<json>(track));
    ASSERT_EQ(fake.count(), 1u);
    EXPECT_EQ(test::form_fields(fake.requests()[0].body).at("album"), " Post ");
}

// A queue written by an older build stored a play without an album as "" (or blanks):
// such a play goes out without an album, as a new one does, and a named album still goes.
TEST_F(LastfmTest, AQueuedPlayStoredWithABlankAlbumIsSentAsNoAlbum) {
    test::write_file(dir / "scrobble_queue_lastfm.json",
                     R"([{"artist":"Low","title":"Lazy","album":"","timestamp":1700000000,"duration":null},)"
                     R"({"artist":"Low","title":"Laser","album":" \u00a0","timestamp":1700000001,"duration":null},)"
                     R"({"artist":"Low","title":"Sunflower","album":"Things We Lost","timestamp":1700000002,"duration":null}])");
    signed_in();
    start();
    fake.set_default({200, {}, "{}"});
    invoke(app, "lastfm_scrobble", std::optional<json>(kTrack));
    EXPECT_EQ(queued(), 0u);
    std::map<std::string, std::optional<std::string>> album_of;
    for (const auto& r : fake.requests()) {
        auto f = test::form_fields(r.body);
        for (int i = 0; f.contains(fmt::format("track[{}]", i)); ++i) {
            auto a = f.find(fmt::format("album[{}]", i));
            album_of[f.at(fmt::format("track[{}]", i))] = a == f.end() ? std::nullopt : std::optional(a->second);
        }
    }
    ASSERT_EQ(album_of.size(), 4u);
    EXPECT_EQ(album_of.at("Lazy"), std::nullopt);
    EXPECT_EQ(album_of.at("Laser"), std::nullopt);
    EXPECT_EQ(album_of.at("Sunflower"), "Things We Lost");
}

TEST_F(LastfmTest, NowPlayingPostsOnItsOwnThread) {
    signed_in();
    start();
    // The service holds its answer for a minute (until it stops, at the test's end): a
    // command that waited for it could not answer within half of that, however busy the
    // machine.
    fake.stall_ms(60000);
    auto t0 = std::chrono::steady_clock::now();
    json track = kTrack;
    track["duration"] = 215;
    EXPECT_EQ(invoke(app, "lastfm_now_playing", std::optional<json>(track)).text, "null");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    test::wait_until([&] { return fake.count() > 0; });
    ASSERT_EQ(fake.count(), 1u);
    auto f = test::form_fields(fake.requests()[0].body);
    EXPECT_EQ(f.at("method"), "track.updateNowPlaying");
    EXPECT_EQ(f.at("duration"), "215");
    EXPECT_EQ(f.count("timestamp"), 0u);
    EXPECT_EQ(queued(), 0u);
}

// The service shows as playing now what it was told last. An announcement still on its way
// (a service slow to answer) must not land after the track that followed it, and a track
// left before its turn came is not announced at all.
TEST_F(LastfmTest, NowPlayingAnnouncementsLandInTheOrderTheTracksPlayed) {
    signed_in();
    start();
    fake.stall_ms(60000);  // no answer comes until the test ends
    test::TempDir tmp;
    auto err = std::make_optional<test::OutputFile>(2, tmp.path() / "stderr.txt");
    auto announce = [&](const char* title) {
        json track = kTrack;
        track["title"] = title;
        EXPECT_EQ(invoke(app, "lastfm_now_playing", std::optional<json>(track)).text, "null");
    };
    auto announced = [&] {
        std::vector<std::string> out;
        for (const auto& r : fake.requests()) out.push_back(test::form_fields(r.body).at("track"));
        return out;
    };
    auto seen = [&](const std::string& title) {
        auto all = announced();
        return std::find(all.begin(), all.end(), title) != all.end();
    };
    announce("A");
    ASSERT_TRUE(test::wait_until([&] { return fake.count() == 1; }));
    announce("B");
    announce("C");
    // C goes out once A's request has ended, at its time-out.
    ASSERT_TRUE(test::wait_until([&] {
        return seen("C") && (seen("B") || err->text().find("[Last.fm] now-playing HTTP error: ") != std::string::npos);
    }));
    err.reset();
    EXPECT_EQ(announced(), (std::vector<std::string>{"A", "C"}));
}

TEST_F(LastfmTest, WithoutACredentialStoreTheSessionLivesInMemoryOnly) {
    start();
    store->set_available(false);
    fake.script({{200, {}, R"({"token":"T"})"}, {200, {}, R"({"session":{"name":"ann","key":"SESSION"}})"}});
    ASSERT_TRUE(invoke(app, "lastfm_auth_start", json{{"apiKey", "K"}, {"apiSecret", "S3CRET"}}).ok);
    test::CapturedLogs logs;
    EXPECT_EQ(invoke(app, "lastfm_auth_complete").text, R"("ann")");
    logs.finish();
    EXPECT_NE(logs.err.find("[Last.fm] config not persisted: keychain unavailable"), std::string::npos) << logs.err;
    EXPECT_EQ(logs.err.find("S3CRET"), std::string::npos);
    EXPECT_EQ(logs.err.find("SESSION"), std::string::npos);
    EXPECT_EQ(invoke(app, "lastfm_get_status").value()["connected"], true);
    EXPECT_EQ(store->size(), 0u);
}

TEST_F(LastfmTest, ArgumentsAndAPoisonedLockAnswerTheirErrors) {
    start();
    json track = kTrack;
    track["duration"] = 4294967296LL;
    EXPECT_TRUE(invoke(app, "lastfm_scrobble", std::optional<json>(track)).error().starts_with("invalid args `duration` for command `lastfm_scrobble`"));
    track["duration"] = -1;
    EXPECT_FALSE(invoke(app, "lastfm_now_playing", std::optional<json>(track)).ok);
    EXPECT_THROW(client->locked([](LastfmState&) -> int { throw std::logic_error("crash"); }), std::logic_error);
    for (const char* cmd : {"lastfm_get_status", "lastfm_logout", "lastfm_auth_complete"})
        EXPECT_EQ(invoke(app, cmd).error(), "Lock error: poisoned lock: another task failed inside") << cmd;
    EXPECT_EQ(invoke(app, "lastfm_scrobble", std::optional<json>(kTrack)).error(), "Lock error: poisoned lock: another task failed inside");
}

// An address that answers "nothing here" or "not this method" without the service's error
// (a load balancer's page while the service restarts, a redirect that turned the post into
// a fetch) has said nothing about the plays: they stay queued, none offered alone and
// dropped.
TEST_F(LastfmTest, AnAddressThatServesNoScrobbleKeepsThePlays) {
    std::deque<ScrobbleEntry> backlog;
    for (int i = 0; i < 5; ++i) backlog.push_back({"A", "T" + std::to_string(i), {}, 1700000000 + i, {}});
    test::write_file(dir / "scrobble_queue_lastfm.json", write_queue_text(backlog));
    signed_in();
    start();
    for (int status : {404, 405}) {
        SCOPED_TRACE(status);
        fake.clear();
        fake.set_default({status, {{"Content-Type", "text/html"}}, "<html><body>404 page not found</body></html>"});
        test::CapturedLogs logs;
        invoke(app, "lastfm_scrobble", std::optional<json>(kTrack));
        logs.finish();
        EXPECT_EQ(fake.count(), 1u);
        EXPECT_EQ(logs.err.find("refused, dropped"), std::string::npos) << logs.err;
    }
    EXPECT_EQ(queued(), 7u);
    EXPECT_EQ(read_queue_text(test::read_file(dir / "scrobble_queue_lastfm.json")).size(), 7u);
}

// Access revoked on the service's side: every scrobble is answered "Invalid session key".
// The plays wait for a new session, and the settings no longer show the account as
// connected, which would claim that scrobbles go out. A new sign-in connects it again, and
// the next play takes the waiting ones along.
TEST_F(LastfmTest, ARevokedSessionShowsAsNotConnectedAndKeepsThePlays) {
    signed_in();
    start();
    const ServedReply revoked{403, {}, R"({"error":9,"message":"Invalid session key - Please re-authenticate"})"};
    fake.script({revoked, revoked});
    invoke(app, "lastfm_scrobble", std::optional<json>(kTrack));
    invoke(app, "lastfm_scrobble", std::optional<json>(kTrack));
    EXPECT_EQ(queued(), 2u);
    EXPECT_EQ(invoke(app, "lastfm_get_status").text,
              R"({"api_key":"KEY","username":"ann","connected":false,"enabled":true})");

    // A passing fault says nothing of the session, a delivered call that it works.
    fake.script({{503, {}, "busy"}, {503, {}, "busy"}});
    invoke(app, "lastfm_scrobble", std::optional<json>(kTrack));
    EXPECT_EQ(invoke(app, "lastfm_get_status").value()["connected"], false);
    fake.script({{200, {}, "{}"}});
    invoke(app, "lastfm_scrobble", std::optional<json>(kTrack));
    EXPECT_EQ(queued(), 0u);
    EXPECT_EQ(invoke(app, "lastfm_get_status").value()["connected"], true);

    // Revoked again, then signed in anew: connected, and the waiting play goes with the next.
    fake.script({revoked});
    invoke(app, "lastfm_scrobble", std::optional<json>(kTrack));
    EXPECT_EQ(invoke(app, "lastfm_get_status").value()["connected"], false);
    fake.script({{200, {}, R"({"token":"TOK"})"}, {200, {}, R"({"session":{"name":"ann","key":"NEW","subscriber":0}})"}});
    ASSERT_TRUE(invoke(app, "lastfm_auth_start", json{{"apiKey", "KEY"}, {"apiSecret", "SECRET"}}).ok);
    ASSERT_TRUE(invoke(app, "lastfm_auth_complete").ok);
    EXPECT_EQ(invoke(app, "lastfm_get_status").value()["connected"], true);
    fake.clear();
    fake.script({{200, {}, "{}"}});
    invoke(app, "lastfm_scrobble", std::optional<json>(kTrack));
    ASSERT_EQ(fake.count(), 1u);
    auto sent = test::form_fields(fake.requests()[0].body);
    EXPECT_EQ(sent.at("sk"), "NEW");
    EXPECT_EQ(sent.count("track[1]"), 1u);
    EXPECT_EQ(queued(), 0u);
}

// Plays the service ignores in a call it accepts (an artist it filters, a time more than
// two weeks back) are not taken now or later: they leave the queue, and each is named in
// the log so that a play missing from the account can be traced.
TEST_F(LastfmTest, IgnoredPlaysAreNamedInTheLog) {
    std::deque<ScrobbleEntry> backlog{{"Unknown Artist", "Track 01", {}, 1700000000, {}},
                                      {"Low", "Old one", {}, 1700000100, {}}};
    test::write_file(dir / "scrobble_queue_lastfm.json", write_queue_text(backlog));
    signed_in();
    start();
    auto play = [](std::string_view artist, std::string_view code, std::string_view text) {
        return fmt::format(R"({{"artist":{{"corrected":"0","#text":"{}"}},"album":{{"corrected":"0"}},)"
                           R"("track":{{"corrected":"0","#text":"T"}},"ignoredMessage":{{"code":"{}","#text":"{}"}},)"
                           R"("albumArtist":{{"corrected":"0","#text":""}},"timestamp":"1700000000"}})",
                           artist, code, text);
    };
    fake.script({{200, {}, R"({"scrobbles":{"scrobble":[)" + play("Unknown Artist", "1", "Artist was ignored") + "," +
                               play("Low", "3", "Timestamp was too old") + "," + play("Björk", "0", "") +
                               R"(],"@attr":{"ignored":2,"accepted":1}}})"}});
    test::CapturedLogs logs;
    invoke(app, "lastfm_scrobble", std::optional<json>(kTrack));
    logs.finish();
    EXPECT_EQ(queued(), 0u);
    EXPECT_NE(logs.err.find("[Last.fm] Scrobble ignored, dropped: Unknown Artist – Track 01 (code 1: Artist was ignored)"),
              std::string::npos)
        << logs.err;
    EXPECT_NE(logs.err.find("[Last.fm] Scrobble ignored, dropped: Low – Old one (code 3: Timestamp was too old)"),
              std::string::npos)
        << logs.err;
    EXPECT_EQ(logs.err.find("Björk"), std::string::npos) << logs.err;
}

// Two people on one program: a play queued while one was signed in is hers, and goes to no
// one who signs in after her; it waits and goes out once she is back. A restart in between
// keeps whose it is.
TEST_F(LastfmTest, QueuedPlaysGoOnlyToTheAccountTheyWerePlayedUnder) {
    signed_in();  // ann
    start();
    fake.set_default({503, {}, "busy"});
    json anns = kTrack;
    anns["startedAt"] = 1798362975;
    invoke(app, "lastfm_scrobble", std::optional<json>(anns));
    ASSERT_EQ(queued(), 1u);

    auto sign_in = [&](const char* name, const char* key) {
        fake.script({{200, {}, R"({"token":"TOK"})"},
                      {200, {}, fmt::format(R"({{"session":{{"name":"{}","key":"{}"}}}})", name, key)}});
        ASSERT_TRUE(invoke(app, "lastfm_auth_start", json{{"apiKey", "KEY"}, {"apiSecret", "SECRET"}}).ok);
        ASSERT_EQ(invoke(app, "lastfm_auth_complete").text, fmt::format(R"("{}")", name));
    };
    invoke(app, "lastfm_logout");
    sign_in("bob", "SK-BOB");

    fake.clear();
    fake.set_default({200, {}, "{}"});
    json bobs = kTrack;
    bobs["title"] = "Bob's";
    bobs["startedAt"] = 1798363975;
    invoke(app, "lastfm_scrobble", std::optional<json>(bobs));
    {
        auto reqs = fake.requests();
        ASSERT_EQ(reqs.size(), 1u);
        auto f = test::form_fields(reqs[0].body);
        ASSERT_EQ(f.count("track[0]"), 0u);
        EXPECT_EQ(f.at("sk"), "SK-BOB");
        EXPECT_EQ(f.at("track"), "Bob's");
    }
    EXPECT_EQ(queued(), 1u);

    // A start reads the queue file again: ann's play is still not bob's.
    auto again = std::make_shared<LastfmClient>(LastfmEndpoints::at(fake.base()));
    again->locked([&](LastfmState& s) { attach_lastfm_queue(s, dir / "scrobble_queue_lastfm.json"); });
    fake.clear();
    again->locked([&](LastfmState& s) { lastfm_flush_queue(s, TrackReport{"Low", "Words", {}, {}}, 1798364975); });
    ASSERT_EQ(fake.count(), 1u);
    EXPECT_EQ(test::form_fields(fake.requests()[0].body)["track"], "Words");
    EXPECT_EQ(again->locked([](LastfmState& s) { return s.queue.size(); }), 1u);

    invoke(app, "lastfm_logout");
    sign_in("ann", "SK-ANN");
    fake.clear();
    invoke(app, "lastfm_scrobble", std::optional<json>(kTrack));
    ASSERT_EQ(fake.count(), 1u);
    auto f = test::form_fields(fake.requests()[0].body);
    EXPECT_EQ(f.at("sk"), "SK-ANN");
    EXPECT_EQ(f.at("timestamp[0]"), "1798362975");
    EXPECT_EQ(f.count("track[2]"), 0u);
    EXPECT_EQ(queued(), 0u);
}
