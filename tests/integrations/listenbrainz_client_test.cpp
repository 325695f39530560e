#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <thread>

#include "core/time.hpp"
#include "fake_service.hpp"
#include "integrations/listenbrainz_client.hpp"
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

const json kTrack{{"artist", "Low"}, {"title", "Words"}};

class ListenBrainzTest : public test::SecretsTest {
protected:
    std::shared_ptr<ListenBrainzClient> start() {
        auto c = std::make_shared<ListenBrainzClient>(ListenBrainzEndpoints::at(fake.base()));
        c->locked([&](ListenBrainzState& s) { attach_listenbrainz_queue(s, dir / "scrobble_queue_listenbrainz.json"); });
        return c;
    }
    void start_app() {
        client = start();
        app.state().manage(client);
    }
    std::size_t queued() { return invoke(app, "listenbrainz_get_queue_size").value().get<std::size_t>(); }
    void wait_for_requests(std::size_t n) {
        test::wait_until([&] { return fake.count() >= n; });
    }

    test::FakeService fake;
    test::TestApp app;
    std::shared_ptr<ListenBrainzClient> client;
};

}  // namespace

TEST(ListenBrainzPayload, KeysInByteOrderAndThePlayerAlwaysNamed) {
    auto single = listenbrainz_payload("single", {"A", "T", "Alb", 215}, 1700000000);
    EXPECT_EQ(single.dump(),
              R"({"listen_type":"single","payload":[{"listened_at":1700000000,"track_metadata":{"additional_info":)"
              R"({"duration":215,"media_player":"Mavelin","submission_client":"Mavelin"},"artist_name":"A",)"
              R"("release_name":"Alb","track_name":"T"}}]})");
    auto bare = listenbrainz_payload("single", {"A", "T", std::nullopt, std::nullopt}, 5);
    EXPECT_EQ(bare["payload"][0]["track_metadata"].dump(),
              R"({"additional_info":{"media_player":"Mavelin","submission_client":"Mavelin"},"artist_name":"A","track_name":"T"})");
    auto now = listenbrainz_payload("playing_now", {"A", "T", std::nullopt, 3}, std::nullopt);
    EXPECT_EQ(now["listen_type"], "playing_now");
    EXPECT_FALSE(now["payload"][0].contains("listened_at"));
}

TEST_F(ListenBrainzTest, StartUpStatesFromTheStoredTokenAndFlag) {
    struct Case {
        std::optional<std::string> token, flag;
        std::string want_token;
        bool enabled;
    };
    const std::vector<Case> cases{
        {std::nullopt, std::nullopt, "", false},
        {std::nullopt, "1", "", false},          // a flag without a token is not read
        {"  tok \n", std::nullopt, "tok", true},  // trimmed
        {"tok", "0", "tok", false},
        {"tok", "1", "tok", true},
        {"tok", "yes", "tok", false},
    };
    for (const auto& c : cases) {
        store = std::make_shared<secrets::MemoryCredentialStore>();
        secrets::use_credential_store(store);
        if (c.token) store->put(secrets::kService, "listenbrainz.token", *c.token);
        if (c.flag) store->put(secrets::kService, "listenbrainz.enabled", *c.flag);
        auto lb = start();
        lb->locked([&](ListenBrainzState& s) {
            EXPECT_EQ(s.token, c.want_token);
            EXPECT_EQ(s.enabled, c.enabled) << c.token.value_or("-") << "/" << c.flag.value_or("-");
        });
    }
}

TEST_F(ListenBrainzTest, ASwitchedOffClientIsConfiguredButSubmitsNothing) {
    store->put(secrets::kService, "listenbrainz.token", "tok");
    store->put(secrets::kService, "listenbrainz.enabled", "0");
    start_app();
    EXPECT_EQ(invoke(app, "listenbrainz_is_configured").text, "true");
    EXPECT_EQ(invoke(app, "listenbrainz_scrobble", std::optional<json>(kTrack)).text, "null");
    EXPECT_EQ(invoke(app, "listenbrainz_now_playing", std::optional<json>(kTrack)).text, "null");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(fake.count(), 0u);
    EXPECT_EQ(queued(), 0u);
}

TEST_F(ListenBrainzTest, ConfigureStoresTheTrimmedTokenAndReconnectingSurvivesARestart) {
    start_app();
    EXPECT_EQ(invoke(app, "listenbrainz_configure", json{{"token", "  abc  "}, {"username", nullptr}}).text, "null");
    EXPECT_EQ(current("listenbrainz.token"), "abc");
    EXPECT_EQ(invoke(app, "listenbrainz_is_configured").text, "true");

    // Disconnect as the front end does it, then connect again, then restart.
    invoke(app, "listenbrainz_configure", json{{"token", ""}});
    invoke(app, "listenbrainz_set_enabled", json{{"enabled", false}});
    EXPECT_EQ(current("listenbrainz.token"), std::nullopt);
    EXPECT_EQ(current("listenbrainz.enabled"), "0");
    EXPECT_EQ(invoke(app, "listenbrainz_is_configured").text, "false");
    invoke(app, "listenbrainz_configure", json{{"token", "abc"}});
    auto restarted = start();
    restarted->locked([](ListenBrainzState& s) { EXPECT_TRUE(s.active()); });

    EXPECT_EQ(invoke(app, "listenbrainz_configure", json{{"token", "   "}}).text, "null");
    EXPECT_EQ(invoke(app, "listenbrainz_is_configured").text, "false");
    EXPECT_EQ(invoke(app, "listenbrainz_set_enabled", json{{"enabled", true}}).text, "null");
    EXPECT_EQ(invoke(app, "listenbrainz_is_configured").text, "false");
}

TEST_F(ListenBrainzTest, StoreFailuresAreLoggedWithoutTheToken) {
    start_app();
    store->refuse_writes(true);
    test::CapturedLogs logs;
    EXPECT_EQ(invoke(app, "listenbrainz_configure", json{{"token", "t0ken"}}).text, "null");
    EXPECT_EQ(invoke(app, "listenbrainz_set_enabled", json{{"enabled", false}}).text, "null");
    logs.finish();
    EXPECT_NE(logs.err.find("[ListenBrainz] token not persisted: keychain unavailable"), std::string::npos) << logs.err;
    EXPECT_NE(logs.err.find("[ListenBrainz] enabled flag not persisted: "), std::string::npos);
    EXPECT_EQ(logs.err.find("t0ken"), std::string::npos);
    EXPECT_EQ(invoke(app, "listenbrainz_is_configured").text, "true");
}

// A disconnect whose removal the credential store refused left the token there and answered
// success: the next start connected the account again, scrobbling on where the switch had
// not been stored either.
TEST_F(ListenBrainzTest, ADisconnectTheStoreRefusesToRemoveSaysSoAndLeavesTheClientSignedOut) {
    start_app();
    ASSERT_EQ(invoke(app, "listenbrainz_configure", json{{"token", "t0ken"}}).text, "null");
    store->refuse_removes(true);
    test::CapturedLogs logs;
    auto r = invoke(app, "listenbrainz_configure", json{{"token", ""}});
    logs.finish();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error(), "keychain unavailable: the store refused the removal");
    EXPECT_EQ(logs.err.find("t0ken"), std::string::npos);
    EXPECT_EQ(invoke(app, "listenbrainz_is_configured").text, "false");

    // Removed, or a store that cannot be asked at all: nothing is left to read.
    store->refuse_removes(false);
    EXPECT_EQ(invoke(app, "listenbrainz_configure", json{{"token", ""}}).text, "null");
    EXPECT_EQ(current("listenbrainz.token"), std::nullopt);
    store->set_available(false);
    test::CapturedLogs quiet;
    EXPECT_EQ(invoke(app, "listenbrainz_configure", json{{"token", ""}}).text, "null");
    quiet.finish();
}

TEST_F(ListenBrainzTest, ValidateAnswersTheServicesVerdict) {
    start_app();
    EXPECT_EQ(invoke(app, "listenbrainz_validate").error(), "Kein Token konfiguriert");
    EXPECT_EQ(fake.count(), 0u);
    invoke(app, "listenbrainz_configure", json{{"token", "tok"}});
    struct Case {
        ServedReply reply;
        bool ok;
        std::string text;
    };
    const std::vector<Case> cases{
        {{200, {}, R"({"valid":true,"user_name":"ann","code":200})"}, true, "ann"},
        {{200, {}, R"({"valid":true})"}, true, "?"},
        {{200, {}, R"({"valid":false})"}, false, "Token ungültig"},
        {{200, {}, R"({"valid":false,"message":"Invalid authorization token."})"}, false, "Invalid authorization token."},
        {{401, {}, R"({"code":401})"}, false, "HTTP 401 Unauthorized"},
        {{200, {}, "<html>"}, false, "Antwort kaputt: "},
    };
    for (const auto& c : cases) {
        fake.script({c.reply});
        auto a = invoke(app, "listenbrainz_validate");
        EXPECT_EQ(a.ok, c.ok) << a.text;
        EXPECT_TRUE((c.ok ? a.value().get<std::string>() : a.error()).starts_with(c.text)) << a.text;
    }
    auto r = fake.requests().back();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/1/validate-token");
    EXPECT_EQ(r.headers.at("authorization"), "Token tok");
    EXPECT_EQ(r.headers.at("user-agent"), net::catalogue_user_agent());
}

TEST_F(ListenBrainzTest, ValidateAgainstAServiceThatNeverAnswersTimesOut) {
    start_app();
    invoke(app, "listenbrainz_configure", json{{"token", "tok"}});
    fake.stall_ms(20000);
    auto a = invoke(app, "listenbrainz_validate");
    EXPECT_TRUE(a.error().starts_with("HTTP-Fehler: ")) << a.text;
}

// A proxy or the service itself giving up on a slow upload (408) says nothing against the
// listen: dropped as refused, it would be lost for good by a passing bad connection.
TEST_F(ListenBrainzTest, ARequestThatTimedOutOnTheWayKeepsTheListenQueued) {
    start_app();
    invoke(app, "listenbrainz_configure", json{{"token", "tok"}});
    fake.script({{408, {}, "Request Timeout"}});
    invoke(app, "listenbrainz_scrobble", std::optional<json>(kTrack));
    EXPECT_EQ(queued(), 1u);
    EXPECT_EQ(read_queue_text(test::read_file(dir / "scrobble_queue_listenbrainz.json")).size(), 1u);
}

// A name spelt with a decomposed accent (a file tagged on a Mac) is sent composed, as the
// service's other listens of the artist spell it.
TEST_F(ListenBrainzTest, NamesGoOutComposed) {
    start_app();
    invoke(app, "listenbrainz_configure", json{{"token", "tok"}});
    fake.set_default({200, {}, R"({"status":"ok"})"});
    const json track{{"artist", "Bjo\u0308rk"}, {"title", "Jo\u0301ga"}, {"album", "Homoge\u0301nic"}, {"duration", 305}};
    invoke(app, "listenbrainz_scrobble", std::optional<json>(track));
    ASSERT_GE(fake.count(), 1u);
    const auto meta = json::parse(fake.requests().back().body)["payload"][0]["track_metadata"];
    EXPECT_EQ(meta["artist_name"], "Bj\u00f6rk");
    EXPECT_EQ(meta["track_name"], "J\u00f3ga");
    EXPECT_EQ(meta["release_name"], "Homog\u00e9nic");
}

TEST_F(ListenBrainzTest, ListensCarryTheirStartAndOnlyWhatMayPassLaterIsQueued) {
    start_app();
    invoke(app, "listenbrainz_configure", json{{"token", "tok"}});
    json track = kTrack;
    track["startedAt"] = 1798362975;

    // Refused for good at once: logged, never queued.
    fake.script({{400, {}, R"({"code":400,"error":"bad"})"}});
    test::CapturedLogs logs;
    EXPECT_EQ(invoke(app, "listenbrainz_scrobble", std::optional<json>(track)).text, "null");
    logs.finish();
    EXPECT_NE(logs.err.find(R"(refused, dropped: )"), std::string::npos) << logs.err;
    EXPECT_NE(logs.err.find(R"(HTTP 400 Bad Request — {"code":400,"error":"bad"})"), std::string::npos) << logs.err;
    EXPECT_EQ(queued(), 0u);
    auto first = fake.requests().at(0);
    EXPECT_EQ(first.target, "/1/submit-listens");
    EXPECT_EQ(first.headers.at("content-type"), "application/json");
    EXPECT_EQ(first.headers.at("authorization"), "Token tok");
    EXPECT_EQ(json::parse(first.body)["payload"][0]["listened_at"], 1798362975);

    // What may pass later waits in the queue, each with its own start.
    const std::vector<int> later = {401, 403, 429, 500, 503};
    for (std::size_t i = 0; i < later.size(); ++i) {
        // A server error meets the new listen offered alone after it too.
        fake.script(std::vector<ServedReply>(later[i] >= 500 ? 2 : 1, ServedReply{later[i], {}, ""}));
        json t = kTrack;
        t["title"] = "Later " + std::to_string(later[i]);
        t["startedAt"] = 1798362000 + static_cast<std::int64_t>(i);
        invoke(app, "listenbrainz_scrobble", std::optional<json>(t));
        EXPECT_EQ(queued(), i + 1) << later[i];
    }

    // The queued listens go before the new one, in one "import"; failing, and the new one
    // failing alone too, all stay, the new one behind them.
    fake.clear();
    fake.script({{500, {}, ""}, {500, {}, ""}});
    invoke(app, "listenbrainz_scrobble", std::optional<json>(kTrack));
    ASSERT_EQ(fake.count(), 2u);
    EXPECT_EQ(json::parse(fake.requests()[1].body)["listen_type"], "single");
    EXPECT_EQ(queued(), 6u);
    auto import = json::parse(fake.requests()[0].body);
    EXPECT_EQ(import["listen_type"], "import");
    ASSERT_EQ(import["payload"].size(), 6u);
    EXPECT_EQ(import["payload"][0]["listened_at"], 1798362000);
    EXPECT_EQ(import["payload"][0]["track_metadata"]["track_name"], "Later 401");
    EXPECT_EQ(import["payload"][5]["track_metadata"]["track_name"], "Words");

    // An import the service refuses is offered listen by listen: the one it refuses for good
    // (400) is dropped rather than kept for the next time, the others go.
    fake.clear();
    const ServedReply bad{400, {}, R"({"code":400,"error":"Value for key listened_at is too low."})"};
    fake.script({bad, {200, {}, "{}"}, bad});
    fake.set_default({200, {}, "{}"});
    test::CapturedLogs drain;
    invoke(app, "listenbrainz_scrobble", std::optional<json>(kTrack));
    drain.finish();
    EXPECT_EQ(fake.count(), 8u);
    EXPECT_EQ(queued(), 0u);
    EXPECT_NE(drain.err.find("Later 403"), std::string::npos) << drain.err;
    EXPECT_EQ(drain.err.find("Later 401"), std::string::npos) << drain.err;
    auto resent = json::parse(fake.requests()[1].body);
    EXPECT_EQ(resent["listen_type"], "single");
    EXPECT_EQ(resent["payload"][0]["listened_at"], 1798362000);
    EXPECT_TRUE(read_queue_text(test::read_file(dir / "scrobble_queue_listenbrainz.json")).empty());

    // Without a start (or one that cannot be one), the listen is dated now.
    for (json started : {json(nullptr), json(-5), json(4102444800LL)}) {
        fake.clear();
        json t = kTrack;
        t["startedAt"] = started;
        auto before = unix_seconds(now_utc());
        invoke(app, "listenbrainz_scrobble", std::optional<json>(t));
        auto at = json::parse(fake.requests().at(0).body)["payload"][0]["listened_at"].get<std::int64_t>();
        EXPECT_GE(at, before) << started;
        EXPECT_LE(at, before + 2) << started;
    }
}

// A full queue after an outage: 1000 listens in one import (the most one submission takes),
// oldest first, then the new play; a failing second submission keeps only the new play.
TEST_F(ListenBrainzTest, AFullQueueGoesOutInImportsOfAThousandOldestFirst) {
    std::deque<ScrobbleEntry> backlog;
    for (int i = 0; i < 1000; ++i) backlog.push_back({"A", "T" + std::to_string(i), {}, 1700000000 + i, {}});
    test::write_file(dir / "scrobble_queue_listenbrainz.json", write_queue_text(backlog));
    start_app();
    invoke(app, "listenbrainz_configure", json{{"token", "tok"}});
    fake.script({{200, {}, "{}"}, {503, {}, "busy"}});
    invoke(app, "listenbrainz_scrobble", std::optional<json>(kTrack));
    ASSERT_EQ(fake.count(), 2u);
    auto first = json::parse(fake.requests()[0].body);
    EXPECT_EQ(first["listen_type"], "import");
    ASSERT_EQ(first["payload"].size(), 1000u);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(first["payload"][i]["listened_at"], 1700000000 + i) << i;
    auto second = json::parse(fake.requests()[1].body);
    EXPECT_EQ(second["listen_type"], "single");
    EXPECT_EQ(second["payload"][0]["track_metadata"]["track_name"], "Words");
    EXPECT_EQ(queued(), 1u);
    for (const auto& r : fake.requests()) EXPECT_EQ(r.headers.at("user-agent"), net::catalogue_user_agent());
}

// Long texts: every submission stays within the byte limit, none is empty, and a listen
// too big alone still goes (the service's to refuse).
TEST(ListenBrainzBatch, SubmissionsStayWithinTheByteLimit) {
    std::vector<LbListen> listens;
    for (int i = 0; i < 400; ++i) listens.push_back({"A", std::string(60'000, 'x'), {}, 1700000000 + i, {}});
    listens.insert(listens.begin() + 200, LbListen{"A", std::string(kSubmissionBytes, 'y'), {}, 1, {}});
    std::size_t done = 0;
    std::vector<std::size_t> sizes;
    while (done < listens.size()) {
        auto [doc, taken] = listenbrainz_batch(std::span(listens).subspan(done));
        ASSERT_GE(taken, 1u);
        ASSERT_EQ(doc["payload"].size(), taken);
        EXPECT_EQ(doc["listen_type"], taken == 1 ? "single" : "import");
        if (taken > 1) { EXPECT_LE(doc.dump().size(), kSubmissionBytes); }
        EXPECT_EQ(doc["payload"][0]["listened_at"], listens[done].timestamp);
        sizes.push_back(taken);
        done += taken;
    }
    // 170 of these fit; the huge one goes alone.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{170, 30, 1, 170, 30}));
}

// A success that is no answer of the service's (a proxy's or portal's page) took no listen.
TEST_F(ListenBrainzTest, ASuccessWithoutTheServicesAnswerKeepsTheListen) {
    start_app();
    invoke(app, "listenbrainz_configure", json{{"token", "tok"}});
    for (const char* body : {"<html><body>Anmeldung erforderlich</body></html>", ""}) {
        SCOPED_TRACE(body);
        fake.script({{200, {}, body}});
        test::CapturedLogs logs;
        invoke(app, "listenbrainz_scrobble", std::optional<json>(kTrack));
        logs.finish();
        EXPECT_NE(logs.err.find("scrobble queued (offline): HTTP 200 OK — Ungültige Antwort"), std::string::npos)
            << logs.err;
    }
    EXPECT_EQ(queued(), 2u);
    fake.clear();
    fake.script({{200, {}, R"({"status":"ok"})"}});
    invoke(app, "listenbrainz_scrobble", std::optional<json>(kTrack));
    EXPECT_EQ(fake.count(), 1u);
    EXPECT_EQ(queued(), 0u);
}

// A proxy in between answers with a page of its own: kilobytes of HTML over many lines, here
// quoting the request's headers back. The log takes one short line of it, never the token.
TEST_F(ListenBrainzTest, AProxysErrorPageIsLoggedAsOneShortLineWithoutTheToken) {
    start_app();
    invoke(app, "listenbrainz_configure", json{{"token", "tok-4711-secret"}});
    std::string page = "<html>\r\n<head><title>Gateway</title></head>\n<body>\n<pre>Authorization: Token tok-4711-secret\n";
    for (int i = 0; i < 200; ++i) page += "<p>upstream said no, line " + std::to_string(i) + "</p>\n";
    page += "</pre></body></html>\n";
    // Refused for good (dropped), then failing for now (queued).
    for (const auto& [status, said] : {std::pair{400, "refused, dropped: "}, std::pair{502, "scrobble queued (offline): "}}) {
        SCOPED_TRACE(status);
        fake.script({{status, {}, page}});
        test::CapturedLogs logs;
        invoke(app, "listenbrainz_scrobble", std::optional<json>(kTrack));
        logs.finish();
        EXPECT_EQ(logs.err.find("tok-4711-secret"), std::string::npos) << logs.err;
        EXPECT_NE(logs.err.find(said), std::string::npos) << logs.err;
        EXPECT_NE(logs.err.find(" — <html> <head><title>Gateway</title></head> <body> <pre>Authorization: Token *** "
                                "<p>upstream said no, line 0</p>"),
                  std::string::npos)
            << logs.err;
        EXPECT_EQ(std::count(logs.err.begin(), logs.err.end(), '\n'), 1) << logs.err;
        EXPECT_LT(logs.err.size(), 1024u) << logs.err;
        EXPECT_NE(logs.err.find("…"), std::string::npos) << logs.err;
    }
    EXPECT_EQ(queued(), 1u);
}

TEST_F(ListenBrainzTest, ADeadServiceQueuesTheListen) {
    auto lb = std::make_shared<ListenBrainzClient>(ListenBrainzEndpoints::at("http://127.0.0.1:1"));
    app.state().manage(lb);
    invoke(app, "listenbrainz_configure", json{{"token", "tok"}});
    test::CapturedLogs logs;
    EXPECT_EQ(invoke(app, "listenbrainz_scrobble", std::optional<json>(kTrack)).text, "null");
    logs.finish();
    EXPECT_NE(logs.err.find("[ListenBrainz] scrobble queued (offline): HTTP-Fehler: "), std::string::npos) << logs.err;
    EXPECT_EQ(invoke(app, "listenbrainz_get_queue_size").text, "1");
}

// A file whose album tag is there but empty (or blanks) has no release: the service would
// otherwise list the listen under a release of no name.
TEST_F(ListenBrainzTest, ABlankAlbumIsSentAsNoRelease) {
    start_app();
    invoke(app, "listenbrainz_configure", json{{"token", "tok"}});
    fake.set_default({200, {}, R"({"status":"ok"})"});
    for (const char* album : {"", "   ", "\t \u00a0"}) {
        SCOPED_TRACE(album);
        json track = kTrack;
        track["album"] = album;
        fake.clear();
        invoke(app, "listenbrainz_scrobble", std::optional<json>(track));
        ASSERT_EQ(fake.count(), 1u);
        auto single = json::parse(fake.requests()[0].body);
        EXPECT_EQ(single["listen_type"], "single");
        EXPECT_FALSE(single["payload"][0]["track_metadata"].contains("release_name")) << single.dump();
        fake.clear();
        invoke(app, "listenbrainz_now_playing", std::optional<json>(track));
        test::wait_until([&] { return fake.count() > 0; });
        auto now = json::parse(fake.requests()[0].body);
        EXPECT_FALSE(now["payload"][0]["track_metadata"].contains("release_name")) << now.dump();
    }
}

// A queue written by an older build stored a listen without a release as "" (or blanks):
// it goes out without a release, as a new one does, and a named release still goes.
TEST_F(ListenBrainzTest, AQueuedListenStoredWithABlankAlbumIsSentAsNoRelease) {
    test::write_file(dir / "scrobble_queue_listenbrainz.json",
                     R"([{"artist":"Low","title":"Lazy","album":"","timestamp":1700000000,"duration":null},)"
                     R"({"artist":"Low","title":"Laser","album":" \u00a0","timestamp":1700000001,"duration":null},)"
                     R"({"artist":"Low","title":"Sunflower","album":"Things We Lost","timestamp":1700000002,"duration":null}])");
    start_app();
    invoke(app, "listenbrainz_configure", json{{"token", "tok"}});
    fake.set_default({200, {}, R"({"status":"ok"})"});
    invoke(app, "listenbrainz_scrobble", std::optional<json>(kTrack));
    EXPECT_EQ(queued(), 0u);
    std::map<std::string, json> meta_of;
    for (const auto& r : fake.requests()) {
        const json sent = json::parse(r.body);
        for (const auto& listen : sent["payload"])
            meta_of[listen["track_metadata"]["track_name"].get<std::string>()] = listen["track_metadata"];
    }
    ASSERT_EQ(meta_of.size(), 4u);
    EXPECT_FALSE(meta_of.at("Lazy").contains("release_name")) << meta_of.at("Lazy").dump();
    EXPECT_FALSE(meta_of.at("Laser").contains("release_name")) << meta_of.at("Laser").dump();
    EXPECT_EQ(meta_of.at("Sunflower")["release_name"], "Things We Lost");
}

TEST_F(ListenBrainzTest, NowPlayingIsAPlayingNowListenThatIsNeverQueued) {
    start_app();
    invoke(app, "listenbrainz_configure", json{{"token", "tok"}});
    fake.set_default({500, {}, "down"});
    test::TempDir tmp;
    auto err = std::make_optional<test::OutputFile>(2, tmp.path() / "stderr.txt");
    EXPECT_EQ(invoke(app, "listenbrainz_now_playing", std::optional<json>(kTrack)).text, "null");
    // The post's thread logs once the answer is in, some time after the service saw it.
    const std::string line = "[ListenBrainz] now-playing error: HTTP 500 Internal Server Error — down";
    const auto logged = err->wait_for(line);
    err.reset();
    ASSERT_EQ(fake.count(), 1u);
    auto doc = json::parse(fake.requests()[0].body);
    EXPECT_EQ(doc["listen_type"], "playing_now");
    EXPECT_FALSE(doc["payload"][0].contains("listened_at"));
    EXPECT_NE(logged.find(line), std::string::npos) << logged;
    EXPECT_EQ(queued(), 0u);
}

// The service takes a track length only from 1 s to 24 days and refuses a whole submission
// with any other (a damaged file's header may claim weeks; a length rounded from under half a
// second is 0). Such a listen goes without its length rather than being refused and lost.
TEST_F(ListenBrainzTest, ALengthTheServiceCannotTakeIsLeftOutNotTheListen) {
    constexpr std::int64_t kMostSeconds = 24 * 24 * 60 * 60;
    fake.judge([](const test::HttpExchange& ex) -> std::optional<ServedReply> {
        const json doc = json::parse(ex.body);
        for (const auto& listen : doc["payload"]) {
            const auto& info = listen["track_metadata"]["additional_info"];
            if (!info.contains("duration")) continue;
            const auto d = info["duration"].get<std::int64_t>();
            if (d <= 0 || d > kMostSeconds)
                return ServedReply{400, {}, R"({"code":400,"error":"Value for duration is invalid, should be a positive integer."})"};
        }
        return ServedReply{200, {}, R"({"status":"ok"})"};
    });
    start_app();
    invoke(app, "listenbrainz_configure", json{{"token", "tok"}});
    struct Case {
        std::uint32_t duration;
        bool sent;
    };
    const std::vector<Case> cases{{0, false}, {1, true}, {215, true}, {2073600, true}, {2073601, false}, {4294967295u, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.duration);
        fake.clear();
        json track = kTrack;
        track["duration"] = c.duration;
        test::CapturedLogs logs;
        invoke(app, "listenbrainz_scrobble", std::optional<json>(track));
        logs.finish();
        EXPECT_EQ(logs.err.find("refused, dropped"), std::string::npos) << logs.err;
        ASSERT_EQ(fake.count(), 1u);
        const auto info = json::parse(fake.requests()[0].body)["payload"][0]["track_metadata"]["additional_info"];
        EXPECT_EQ(info.contains("duration"), c.sent) << info.dump();
        if (c.sent) { EXPECT_EQ(info["duration"], c.duration); }
        EXPECT_EQ(info["media_player"], "Mavelin");
        EXPECT_EQ(queued(), 0u);
    }
    // The announcement of such a track is taken too.
    auto now = listenbrainz_payload("playing_now", {"A", "T", std::nullopt, 0}, std::nullopt);
    EXPECT_FALSE(now["payload"][0]["track_metadata"]["additional_info"].contains("duration")) << now.dump();
}

// An address that answers "nothing here" (a load balancer's page while the service
// restarts) or "not this method" (a redirect that turned the post into a fetch) has said
// nothing about the listens: a queue after an outage is kept whole, not offered listen by
// listen and dropped.
TEST_F(ListenBrainzTest, AnAddressThatServesNoSubmissionKeepsTheQueue) {
    std::deque<ScrobbleEntry> backlog;
    for (int i = 0; i < 5; ++i) backlog.push_back({"A", "T" + std::to_string(i), {}, 1700000000 + i, {}});
    test::write_file(dir / "scrobble_queue_listenbrainz.json", write_queue_text(backlog));
    start_app();
    invoke(app, "listenbrainz_configure", json{{"token", "tok"}});
    for (int status : {404, 405}) {
        SCOPED_TRACE(status);
        fake.clear();
        fake.set_default({status, {{"Content-Type", "text/html"}}, "<html><body>404 page not found</body></html>"});
        invoke(app, "listenbrainz_scrobble", std::optional<json>(kTrack));
        EXPECT_EQ(fake.count(), 1u);
        EXPECT_EQ(read_queue_text(test::read_file(dir / "scrobble_queue_listenbrainz.json")).front().title, "T0");
    }
    EXPECT_EQ(queued(), 7u);
}

// A token names no account, and a new one is most often the same person's after a reset: a
// listen queued under the old token goes out with the new one, also after a restart.
TEST_F(ListenBrainzTest, AListenQueuedBeforeTheTokenChangedGoesOutWithTheNewOne) {
    start_app();
    invoke(app, "listenbrainz_configure", json{{"token", "token-before"}});
    fake.set_default({503, {}, "busy"});
    json first = kTrack;
    first["startedAt"] = 1798362975;
    invoke(app, "listenbrainz_scrobble", std::optional<json>(first));
    ASSERT_EQ(queued(), 1u);

    auto again = start();
    fake.clear();
    fake.set_default({200, {}, R"({"status":"ok"})"});
    again->locked([&](ListenBrainzState& s) {
        listenbrainz_set_token(s, "token-after", std::nullopt);
        listenbrainz_submit(s, TrackReport{"Low", "Words", {}, {}}, 1798364975);
    });
    ASSERT_EQ(fake.count(), 1u);
    EXPECT_EQ(fake.requests()[0].headers.at("authorization"), "Token token-after");
    auto doc = json::parse(fake.requests()[0].body);
    ASSERT_EQ(doc["payload"].size(), 2u);
    EXPECT_EQ(doc["payload"][0]["listened_at"], 1798362975);
    EXPECT_EQ(again->locked([](ListenBrainzState& s) { return s.queue.size(); }), 0u);
}
