// The pinned client and the joining side of pairing against a real TLS server of our own
// on 127.0.0.1, playing the other device's peer API.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "http/server.hpp"
#include "lib/openssl/digest.hpp"
#include "lib/openssl/tls.hpp"
#include "lib/openssl/x509.hpp"
#include "peers/pairing.hpp"
#include "peers/pairing_messages.hpp"
#include "peers/peer_client.hpp"
#include "peers/peer_records.hpp"
#include "platform/secret_store.hpp"
#include "settings/settings_database.hpp"
#include "support/temp_dir.hpp"

using namespace mavelin;
using namespace mavelin::peers;

namespace {

struct FakePeer {
    openssl::SelfSignedCertificate cert = openssl::make_self_signed_certificate(
        {"peer", "peer.local", "20240101000000Z", "20340101000000Z"});
    std::string fingerprint = openssl::sha256_hex(std::string(cert.certificate.begin(), cert.certificate.end()));
    std::atomic<int> requests{0};
    std::mutex mutex;
    std::string last_body;
    std::string last_auth;
    http::Server server;

    FakePeer()
        : server(
              [this] {
                  http::ServerOptions o;
                  o.tls = openssl::TlsServerConfig::create(cert.certificate, cert.private_key);
                  return o;
              }(),
              [this](http::Request&& req, http::Exchange ex) { answer(std::move(req), std::move(ex)); }) {
        server.start();
    }

    void answer(http::Request&& req, http::Exchange ex) {
        ++requests;
        {
            std::lock_guard lock(mutex);
            last_body = req.body();
            last_auth = std::string(req[boost::beast::http::field::authorization]);
        }
        const auto target = std::string(req.target());
        if (target == "/api/v2/hello") {
            Hello h{2, "peer-1", "Peer", "windows", "9.1.4", true, "feed", {"10.0.0.9"}};
            ex.respond(http::json_response(req.version(), http::Status::ok, hello_answer(h)));
        } else if (target == "/api/v2/pair") {
            PairResponse r{"peer-1", std::string(50, 'n'), "windows", "token-for-joiner", 0, {"127.0.0.1", "10.0.0.9"}};
            ex.respond(http::json_response(req.version(), http::Status::ok, pair_response_answer(r)));
        } else if (target == "/status/401") {
            ex.respond(http::json_response(req.version(), http::Status::unauthorized,
                                           R"({"error":"unbekanntes Gerät — bitte neu koppeln"})"));
        } else if (target == "/status/404") {
            ex.respond(http::json_response(req.version(), http::Status::not_found, ""));
        } else if (target == "/status/500") {
            ex.respond(http::json_response(req.version(), http::Status::internal_server_error, "plain text"));
        } else {
            ex.respond(http::json_response(req.version(), http::Status::ok, "not json"));
        }
    }
    std::uint16_t port() const { return server.port(); }
};

}  // namespace

TEST(PinnedClient, ProbeLearnsTheFingerprintAndThePinDecides) {
    FakePeer peer;
    auto probe = probe_peer_hello("127.0.0.1", peer.port());
    ASSERT_TRUE(probe) << probe.error();
    EXPECT_EQ(probe.value().fingerprint, peer.fingerprint);
    EXPECT_EQ(probe.value().hello.device_id, "peer-1");

    std::string upper = peer.fingerprint;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(peer_get_hello("127.0.0.1", peer.port(), upper));

    const int before = peer.requests;
    const auto url = "https://127.0.0.1:" + std::to_string(peer.port()) + "/api/v2/hello";
    for (std::string pin : {std::string(64, '0'), std::string(), peer.fingerprint.substr(0, 32),
                            peer.fingerprint.substr(0, 4) + ":" + peer.fingerprint.substr(4)}) {
        std::optional<std::string> seen;
        auto r = peer_request("127.0.0.1", peer.port(), pin, {.path = "/api/v2/hello"}, &seen);
        ASSERT_FALSE(r) << pin;
        EXPECT_EQ(r.error(), "error sending request for url (" + url + ")");
        EXPECT_EQ(seen, peer.fingerprint);  // recorded before the pin was compared
    }
    EXPECT_EQ(peer.requests, before);  // no request left before the handshake passed
}

TEST(PinnedClient, ErrorAnswersAreWorded) {
    FakePeer peer;
    struct Case {
        const char* path;
        const char* text;
    } cases[] = {
        {"/status/401", "HTTP 401: unbekanntes Gerät — bitte neu koppeln"},
        {"/status/404", "HTTP 404: "},
        {"/status/500", "HTTP 500: plain text"},
    };
    for (const auto& c : cases) {
        auto r = peer_request("127.0.0.1", peer.port(), peer.fingerprint, {.path = c.path});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.text);
    }
    auto bad = peer_get_sync_changes("127.0.0.1", peer.port(), peer.fingerprint, "t", 0, 500);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "error decoding response body");
    auto refused = peer_get_hello("127.0.0.1", 1, peer.fingerprint);
    EXPECT_EQ(refused.error(), "error sending request for url (https://127.0.0.1:1/api/v2/hello)");
}

TEST(Pairing, JoiningSideStoresTokenRecordAndPin) {
    FakePeer peer;
    test::TempDir dir;
    auto db = settings::SettingsDatabase::open(dir.path());
    auto store = std::make_shared<secrets::MemoryCredentialStore>();
    secrets::use_credential_store(store);

    std::string upper = peer.fingerprint;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto record = pair_with_peer(db, "me", OwnEndpoint{{std::string(64, 'b'), 4535}}, "127.0.0.1", peer.port(), upper,
                                 " 000042 ");
    ASSERT_TRUE(record) << record.error();

    json body;
    {
        std::lock_guard lock(peer.mutex);
        body = json::parse(peer.last_body);
    }
    std::vector<std::string> keys;
    for (auto& [k, v] : body.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"code", "device_id", "name", "platform", "token_for_you", "fingerprint",
                                              "https_port", "hosts"}));
    EXPECT_EQ(body["code"], "000042");
    EXPECT_EQ(body["https_port"], 4535);
    const auto sent_token = body["token_for_you"].get<std::string>();
    EXPECT_EQ(sent_token.size(), 32u);

    auto stored = load_peers(db);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].fingerprint, peer.fingerprint);
    EXPECT_EQ(stored[0].https_port, peer.port());  // the answer's 0 means "the port dialled"
    EXPECT_EQ(stored[0].hosts, (std::vector<std::string>{"127.0.0.1", "10.0.0.9"}));
    EXPECT_EQ(stored[0].name, std::string(40, 'n'));
    EXPECT_EQ(stored[0].incoming_hash, sha256_hex(sent_token));
    EXPECT_EQ(store->peek("mavelin-v9", "peer.peer-1"), "token-for-joiner");

    auto self = pair_with_peer(db, "peer-1", std::nullopt, "127.0.0.1", peer.port(), peer.fingerprint, "1");
    EXPECT_EQ(self.error(), "Das ist dieses Gerät selbst.");

    store->set_available(false);
    auto no_store = pair_with_peer(db, "other", std::nullopt, "127.0.0.1", peer.port(), peer.fingerprint, "1");
    EXPECT_FALSE(no_store);
    secrets::use_credential_store(nullptr);
}
