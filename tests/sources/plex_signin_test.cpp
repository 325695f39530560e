// The Plex sign-in against a fake account service over TLS (a test certificate trusted
// through MAVELIN_EXTRA_CA_FILE) and a fake server on plain loopback HTTP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sources/plex_signin.hpp"
#include "fake_tls_service.hpp"
#include "sources_fixture.hpp"

using namespace mavelin;
using ::testing::HasSubstr;

namespace {

using Seen = test::FakeTlsService::Seen;
// The account service on https://localhost:<port>.
using FakeAccountService = test::FakeTlsService;

}  // namespace

class PlexSignInTest : public test::SourcesTest {
protected:
    test::TempDir certs;
    test::FakeServer plex{[](const test::HttpExchange& ex) {
        if (ex.target == "/library/sections")
            return test::json_reply({{"MediaContainer", {{"Directory", {{{"type", "artist"}, {"key", "3"}}}}}}});
        return test::json_reply(json::object(), 404);
    }};
    json resources = json::array({{{"provides", "server"}, {"owned", true}, {"name", "Keller"},
                                   {"productVersion", "1.40"},
                                   {"connections", {{{"local", true}, {"uri", plex.base()}}}}}});
    FakeAccountService account{certs, [this](const Seen& s) -> std::pair<int, json> {
                                   if (s.target == "/api/v2/pins?strong=true") return {201, {{"id", 7}, {"code", "AB12"}}};
                                   if (s.target == "/api/v2/pins/7") return {200, {{"authToken", "tok"}}};
                                   if (s.target == "/api/v2/pins/-3") return {200, {{"authToken", ""}}};
                                   if (s.target == "/api/v2/pins/9") return {200, {{"authToken", "a\r\nb"}}};
                                   if (s.target == "/api/v2/resources?includeHttps=1") return {200, resources};
                                   return {404, json::object()};
                               }};
    test::EnvGuard host{"MAVELIN_PLEX_ACCOUNT_URL", account.url().c_str()};
    test::EnvGuard ca{"MAVELIN_EXTRA_CA_FILE", account.ca_file().c_str()};
};

TEST_F(PlexSignInTest, PinPollAndFinalizeStoreTheOwnedServer) {
    auto pin = call("configure_plex_request_pin", json::object());
    ASSERT_TRUE(pin.ok) << pin.text;
    EXPECT_EQ(pin.text, R"({"id":7,"code":"AB12"})");
    auto first = account.seen().at(0);
    EXPECT_EQ(first.method, "POST");
    EXPECT_EQ(first.headers["x-plex-product"], "Mavelin");
    EXPECT_EQ(first.headers["x-plex-client-identifier"], "mavelin-v4");
    EXPECT_EQ(first.headers["accept"], "application/json");

    EXPECT_EQ(call("configure_plex_poll_pin", {{"pinId", 7}}).text, R"("tok")");
    EXPECT_EQ(call("configure_plex_poll_pin", {{"pinId", -3}}).text, "null");
    EXPECT_EQ(call("configure_plex_poll_pin", {{"pinId", 9}}).error(), "invalid authToken");
    EXPECT_THAT(call("configure_plex_poll_pin", {{"pinId", 1.5}}).error(), HasSubstr("invalid args `pinId`"));
    EXPECT_EQ(call("configure_plex_poll_pin", {{"pinId", 8}}).error(), "poll pin HTTP 404 Not Found");

    auto done = call("configure_plex_finalize", {{"authToken", "tok"}});
    ASSERT_TRUE(done.ok) << done.text;
    EXPECT_EQ(done.text, R"({"ok":true,"server_name":"Keller","server_version":"1.40","message":"Plex verbunden"})");
    EXPECT_EQ(account.seen().back().headers["x-plex-token"], "tok");
    EXPECT_EQ(plex.last().headers["x-plex-token"], "tok");
    EXPECT_EQ(plex.last().headers.count("x-plex-client-identifier"), 0u);
    EXPECT_EQ(stored("plex"), R"({"auth_token":"tok","server_url":")" + plex.base() +
                                  R"(","server_name":"Keller","server_version":"1.40","music_section_id":"3"})");
    EXPECT_EQ(db.get("source.plex.config"), "");
}

// The account still lists a server the user replaced: the sign-in takes the next owned one
// that answers, and fails with the first one's failure only when none does.
TEST_F(PlexSignInTest, AnOwnedServerThatCannotBeReachedGivesWayToTheNext) {
    auto server = [](const std::string& name, const std::string& uri) {
        return json{{"provides", "server"}, {"owned", true}, {"name", name}, {"productVersion", "1.40"},
                    {"connections", {{{"local", true}, {"uri", uri}}}}};
    };
    const std::string gone = "http://127.0.0.1:9";
    resources = json::array({server("Alt", gone), server("Keller", plex.base())});
    auto done = call("configure_plex_finalize", {{"authToken", "tok"}});
    ASSERT_TRUE(done.ok) << done.text;
    EXPECT_EQ(done.value()["server_name"], "Keller");
    EXPECT_THAT(stored("plex"), HasSubstr(R"("server_url":")" + plex.base() + R"(")"));

    // Named as every source names a server it cannot reach, in words the views translate.
    resources = json::array({server("Alt", gone), server("Dachboden", gone)});
    EXPECT_EQ(call("configure_plex_finalize", {{"authToken", "tok"}}).error(), gone + " ist nicht erreichbar");
    EXPECT_THAT(stored("plex"), HasSubstr(R"("server_name":"Keller")"));
}

// A server in a container, or one with a second network card, lists an inner address as
// its home one that this computer cannot reach: the sign-in goes on with the server's other
// addresses, its home ones first, and stores the one that answered.
TEST_F(PlexSignInTest, AServersHomeAddressThatCannotBeReachedGivesWayToItsOthers) {
    const std::string gone = "http://127.0.0.1:9";
    auto server = [](const std::string& name, json connections) {
        return json{{"provides", "server"}, {"owned", true}, {"name", name}, {"productVersion", "1.40"},
                    {"connections", std::move(connections)}};
    };
    test::FakeServer other{[](const test::HttpExchange&) { return test::json_reply({{"MediaContainer", json::object()}}); }};
    struct Case {
        json resources;
        std::string stored_url;
    } cases[] = {
        // the home address first by the rule, the address beyond it after
        {json::array({server("Keller", {{{"local", false}, {"uri", plex.base()}}, {{"local", true}, {"uri", gone}}})}),
         plex.base()},
        // a second home address before any other
        {json::array({server("Keller", {{{"local", true}, {"uri", gone}},
                                        {{"local", false}, {"uri", other.base()}},
                                        {{"local", true}, {"uri", plex.base()}}})}),
         plex.base()},
        // a connection without an address is passed over
        {json::array({server("Keller", {{{"local", true}, {"uri", gone}}, {{"local", false}}, {{"uri", plex.base()}}})}),
         plex.base()},
        // the first owned server is taken at any of its addresses before the next server
        {json::array({server("Keller", {{{"local", true}, {"uri", gone}}, {{"uri", plex.base()}}}),
                      server("Dachboden", {{{"local", true}, {"uri", other.base()}}})}),
         plex.base()},
    };
    for (const auto& c : cases) {
        resources = c.resources;
        auto done = call("configure_plex_finalize", {{"authToken", "tok"}});
        ASSERT_TRUE(done.ok) << done.text << " for " << c.resources.dump();
        EXPECT_EQ(done.value()["server_name"], "Keller");
        EXPECT_THAT(stored("plex"), HasSubstr(R"("server_url":")" + c.stored_url + R"(")")) << c.resources.dump();
    }

    // No address of any server answers: the failure of the first one tried.
    resources = json::array({server("Alt", {{{"local", true}, {"uri", gone}}, {{"uri", "http://127.0.0.1:7"}}})});
    EXPECT_EQ(call("configure_plex_finalize", {{"authToken", "tok"}}).error(), gone + " ist nicht erreichbar");
}

TEST_F(PlexSignInTest, FailuresStoreNothing) {
    resources = json::array({{{"provides", "server"}, {"owned", false}, {"connections", {{{"uri", plex.base()}}}}}});
    EXPECT_EQ(call("configure_plex_finalize", {{"authToken", "tok"}}).error(), "Kein eigener Plex-Server gefunden");
    resources = json::object();
    EXPECT_THAT(call("configure_plex_finalize", {{"authToken", "tok"}}).error(), HasSubstr("expected a sequence"));
    EXPECT_EQ(call("configure_plex_finalize", {{"authToken", "t\nX: y"}}).error(), "invalid authToken");
    EXPECT_EQ(stored("plex"), "<none>");

    account.set([](const Seen&) -> std::pair<int, json> { return {200, {{"id", 1.5}, {"code", "x"}}}; });
    EXPECT_EQ(call("configure_plex_request_pin", json::object()).error(), "missing id");
    account.set([](const Seen&) -> std::pair<int, json> { return {200, {{"id", 1}}}; });
    EXPECT_EQ(call("configure_plex_request_pin", json::object()).error(), "missing code");
    account.set([](const Seen&) -> std::pair<int, json> { return {503, json::object()}; });
    EXPECT_EQ(call("configure_plex_request_pin", json::object()).error(), "PIN request failed: 503 Service Unavailable");
}

TEST(PlexAccountAddress, OnlyAnHttpsReplacementCounts) {
    {
        test::EnvGuard plain{"MAVELIN_PLEX_ACCOUNT_URL", "http://127.0.0.1:9"};
        EXPECT_EQ(sources::plex_account_base(), "https://plex.tv/api/v2");
    }
    test::EnvGuard secure{"MAVELIN_PLEX_ACCOUNT_URL", "https://127.0.0.1:9/"};
    EXPECT_EQ(sources::plex_account_base(), "https://127.0.0.1:9/api/v2");
}

TEST(PlexAccountAddress, AnUntrustedCertificateIsRefused) {
    test::TempDir dir;
    FakeAccountService account(dir, [](const Seen&) -> std::pair<int, json> { return {200, {{"id", 1}, {"code", "c"}}}; });
    test::EnvGuard host{"MAVELIN_PLEX_ACCOUNT_URL", account.url().c_str()};
    test::EnvGuard ca{"MAVELIN_EXTRA_CA_FILE", nullptr};
    try {
        (void)sources::plex_request_pin();
        FAIL() << "an untrusted certificate was accepted";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "Das Zertifikat von " + account.url() + " ist nicht vertrauenswürdig");
    }
    EXPECT_TRUE(account.seen().empty());
}

// "PIN holen" with no way to the account service (offline, or the service down): the user
// reads that it cannot be reached, not the HTTP library's English text.
TEST(PlexAccountAddress, AnAccountServiceNotReachableIsNamed) {
    test::EnvGuard host{"MAVELIN_PLEX_ACCOUNT_URL", "https://127.0.0.1:1"};
    std::string text = "<answered>";
    try {
        (void)sources::plex_request_pin();
    } catch (const Error& e) {
        text = e.what();
    }
    EXPECT_EQ(text, "https://127.0.0.1:1 ist nicht erreichbar");
}
