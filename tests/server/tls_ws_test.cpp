#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "core/base64.hpp"
#include "audio/controller.hpp"
#include "core/json.hpp"
#include "lib/openssl/digest.hpp"
#include "lib/openssl/x509.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "server/lan_fixture.hpp"
#include "server/remote_api_config.hpp"
#include "server/tls_identity.hpp"
#include "server/ws_backend.hpp"
#include "shell/player_event_forwarder.hpp"
#include "support/test_app.hpp"
#include "support/loopback_http.hpp"
#include "support/wait_until.hpp"

using namespace mavelin;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// One HTTPS GET; throws when the handshake fails.
std::pair<unsigned, std::string> https_get(std::uint16_t port, const std::string& target, int max_version = 0) {
    auto r = test::https_request(port, bhttp::verb::get, target, {}, {}, nullptr, max_version);
    return {r.status, r.body};
}

class LanTlsTest : public test::LanTest {};

TEST_F(LanTlsTest, FrontServesTheRoutesAsLoopbackWithOneLastingIdentity) {
    auto ep = start();
    ASSERT_TRUE(ep && ep->tls);
    EXPECT_EQ(ep->tls->https_port, ep->http_port + 2);
    EXPECT_EQ(ep->tls->wss_port, ep->http_port + 1);
    EXPECT_EQ(https_get(ep->tls->https_port, "/health"), std::make_pair(200u, std::string("OK")));
    // Through the front the Remote API route is reached (its router is not installed here).
    EXPECT_EQ(https_get(ep->tls->https_port, "/api/v1/status").first, 503u);
    // A plain request to the TLS port gets no HTTP answer.
    EXPECT_THROW(test::raw_request(ep->tls->https_port, bhttp::verb::get, "/health"), std::exception);
    // TLS 1.1 and older are refused.
    EXPECT_THROW(https_get(ep->tls->https_port, "/health", TLS1_1_VERSION), std::exception);

    // The key is only in the credential store; the record carries the certificate.
    auto record = parse_strict(*setting("remote_api.tls"));
    EXPECT_EQ(record["key_der"], "");
    ASSERT_TRUE(current("remote_api.tls_key"));
    auto cert = base64_decode(record["cert_der"].get<std::string>());
    ASSERT_TRUE(cert);
    EXPECT_EQ(ep->tls->fingerprint,
              openssl::sha256_hex(*cert));
    openssl::Der der(cert->begin(), cert->end());
    auto serial = openssl::certificate_serial(der);
    // A positive serial of at most 20 octets as DER writes it: a byte with its high bit
    // first gets a 0x00 before it. The serial is the first 20 bytes of a hash with the top
    // bit cleared, and when the hash begins with a zero byte, the next one comes first.
    ASSERT_FALSE(serial.empty());
    EXPECT_LE(serial.size() + (serial[0] >= 0x80 ? 1 : 0), 20u);

    const auto fingerprint = ep->tls->fingerprint;
    lan->stop();
    auto again = start();
    ASSERT_TRUE(again && again->tls);
    EXPECT_EQ(again->tls->fingerprint, fingerprint);
}

// A client that reads to the end of the stream learns that it has the whole answer: the
// server's end comes with close_notify, not as a bare TCP close that a cut looks like too.
TEST_F(LanTlsTest, TheEndOfAConnectionIsAnnouncedOverTls) {
    auto ep = start();
    ASSERT_TRUE(ep && ep->tls);
    struct Case {
        const char* what;
        const char* request;
        bool half_close;  // the client ends its side once the request is out
    } cases[] = {
        {"Connection: close", "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false},
        {"HTTP/1.0", "GET /health HTTP/1.0\r\n\r\n", false},
        {"half-closed", "GET /health HTTP/1.1\r\nHost: x\r\n\r\n", true},
    };
    for (const auto& c : cases) {
        asio::io_context ioc;
        ssl::context ctx(ssl::context::tls_client);
        ctx.set_verify_mode(ssl::verify_none);
        beast::ssl_stream<beast::tcp_stream> s(ioc, ctx);
        beast::get_lowest_layer(s).connect(test::loopback_endpoint(ep->tls->https_port));
        s.handshake(ssl::stream_base::client);
        asio::write(s, asio::buffer(std::string_view(c.request)));
        if (c.half_close) beast::get_lowest_layer(s).socket().shutdown(tcp::socket::shutdown_send);
        std::string got;
        beast::error_code ec;
        char buf[4096];
        while (!ec) got.append(buf, s.read_some(asio::buffer(buf), ec));
        EXPECT_EQ(ec, asio::error::eof) << c.what << ": " << ec.message();
        EXPECT_TRUE(got.ends_with("\r\n\r\nOK")) << c.what << ": " << got;
    }
}

TEST_F(LanTlsTest, IdentityRulesOfTheStores) {
    auto first = server::load_or_create_tls_identity(db);
    ASSERT_TRUE(first.ok()) << first.error();
    // A stored key that does not fit the certificate: an error, nothing replaced.
    auto other = openssl::make_self_signed_certificate({"x", "x.local", "19750101000000Z", "40960101000000Z"});
    const auto record = *setting("remote_api.tls");
    store->put(secrets::kService, "remote_api.tls_key", base64_encode(other.private_key));
    auto mismatch = server::load_or_create_tls_identity(db);
    ASSERT_FALSE(mismatch.ok());
    EXPECT_TRUE(mismatch.error().starts_with("tls config: ")) << mismatch.error();
    EXPECT_EQ(*setting("remote_api.tls"), record);

    // An unreadable credential store ends the load without regenerating.
    store->make_unreadable("remote_api.tls_key");
    auto unreadable = server::load_or_create_tls_identity(db);
    ASSERT_FALSE(unreadable.ok());
    EXPECT_TRUE(unreadable.error().starts_with("tls key: ")) << unreadable.error();

    // No credential store at all: a new identity each time, nothing persisted.
    auto none = std::make_shared<secrets::MemoryCredentialStore>();
    none->set_available(false);
    secrets::use_credential_store(none);
    db.delete_key("remote_api.tls");
    test::CapturedLogs logs;
    auto a = server::load_or_create_tls_identity(db);
    auto b = server::load_or_create_tls_identity(db);
    logs.finish();
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(a.value().fingerprint, b.value().fingerprint);
    EXPECT_FALSE(setting("remote_api.tls"));
    EXPECT_NE(logs.err.find("[tls] identity not persisted: "), std::string::npos);
}

// Going back to a build that cannot read the newer build's record: a new identity serves,
// but the one the paired devices pinned is kept, record and key, for the build that reads
// it; where it cannot be kept, nothing of it is written over.
TEST_F(LanTlsTest, ARecordThisBuildCannotReadIsKeptWithItsKey) {
    auto first = server::load_or_create_tls_identity(db);
    ASSERT_TRUE(first.ok()) << first.error();
    const auto key = current("remote_api.tls_key");
    ASSERT_TRUE(key);
    const std::string newer = R"({"format":2,"chain":[")" + parse_strict(*setting("remote_api.tls"))["cert_der"].get<std::string>() + R"("]})";
    db.set("remote_api.tls", newer);

    store->refuse_writes(true);
    auto unkept = server::load_or_create_tls_identity(db);
    ASSERT_TRUE(unkept.ok()) << unkept.error();
    EXPECT_EQ(*setting("remote_api.tls"), newer);
    EXPECT_EQ(current("remote_api.tls_key"), key);
    EXPECT_FALSE(setting("remote_api.tls.unreadable"));

    store->refuse_writes(false);
    auto fresh = server::load_or_create_tls_identity(db);
    ASSERT_TRUE(fresh.ok()) << fresh.error();
    EXPECT_NE(fresh.value().fingerprint, first.value().fingerprint);
    EXPECT_EQ(setting("remote_api.tls.unreadable"), newer);
    EXPECT_EQ(current("remote_api.tls_key.unreadable"), key);
    EXPECT_NE(current("remote_api.tls_key"), key);
    // The new identity is the lasting one from now on.
    auto again = server::load_or_create_tls_identity(db);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again.value().fingerprint, fresh.value().fingerprint);
}

// The data folder copied to a second computer brings the identity's record but not its key,
// which stayed in the first computer's keyring. A new identity serves there; the record, which
// this build reads, is not set aside as one it cannot read, and a pair kept earlier from a
// newer build stays as it was.
TEST_F(LanTlsTest, ARecordWhoseKeyStayedBehindIsReplacedNotKeptAsUnreadable) {
    auto first = server::load_or_create_tls_identity(db);
    ASSERT_TRUE(first.ok()) << first.error();
    const std::string newer = R"({"format":2,"chain":[]})";
    db.set("remote_api.tls.unreadable", newer);
    ASSERT_TRUE(secrets::store_secret("remote_api.tls_key.unreadable", "newer-key").ok());
    ASSERT_TRUE(secrets::delete_secret("remote_api.tls_key").ok());

    test::CapturedLogs logs;
    auto fresh = server::load_or_create_tls_identity(db);
    logs.finish();
    ASSERT_TRUE(fresh.ok()) << fresh.error();
    EXPECT_NE(fresh.value().fingerprint, first.value().fingerprint);
    EXPECT_EQ(logs.err.find("does not read"), std::string::npos) << logs.err;
    EXPECT_NE(logs.out.find("[tls] generated new self-signed Remote API certificate"), std::string::npos);
    EXPECT_EQ(setting("remote_api.tls.unreadable"), newer);
    EXPECT_EQ(current("remote_api.tls_key.unreadable"), "newer-key");
    auto again = server::load_or_create_tls_identity(db);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again.value().fingerprint, fresh.value().fingerprint);
}

// A settings store that cannot be read at the start (locked, failing for a moment) keeps the
// identity: the load fails and replaces nothing, and the next one serves the same identity.
TEST_F(LanTlsTest, ASettingsStoreThatCannotBeReadReplacesNoIdentity) {
    auto first = server::load_or_create_tls_identity(db);
    ASSERT_TRUE(first.ok()) << first.error();
    const auto key = current("remote_api.tls_key");
    const auto settings_file = (dir.path() / "settings.db").string();
    sqlite::Connection::open(settings_file).exec("ALTER TABLE settings RENAME TO settings_away");
    auto failed = server::load_or_create_tls_identity(db);
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(failed.error().starts_with("tls record: ")) << failed.error();
    EXPECT_EQ(current("remote_api.tls_key"), key);
    sqlite::Connection::open(settings_file).exec("ALTER TABLE settings_away RENAME TO settings");
    auto again = server::load_or_create_tls_identity(db);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again.value().fingerprint, first.value().fingerprint);
}

// The first start after an upgrade from a version that kept the key in the older credential
// namespace starts the LAN server before the secret migration has run: the identity the
// paired devices and Remote API clients pinned stays, its key copied over. Once the
// migration is done, the older namespace is not asked again.
TEST_F(LanTlsTest, AKeyStillInTheOlderNamespaceKeepsItsIdentity) {
    auto first = server::load_or_create_tls_identity(db);
    ASSERT_TRUE(first.ok()) << first.error();
    const auto key = current("remote_api.tls_key");
    ASSERT_TRUE(key);
    store->put(secrets::kLegacyService, "remote_api.tls_key", *key);
    ASSERT_FALSE(secrets::keychain_delete("remote_api.tls_key"));

    auto kept = server::load_or_create_tls_identity(db);
    ASSERT_TRUE(kept.ok()) << kept.error();
    EXPECT_EQ(kept.value().fingerprint, first.value().fingerprint);
    EXPECT_EQ(current("remote_api.tls_key"), key);

    db.set("secrets.namespace_migrated", "1");
    ASSERT_FALSE(secrets::keychain_delete("remote_api.tls_key"));
    auto fresh = server::load_or_create_tls_identity(db);
    ASSERT_TRUE(fresh.ok()) << fresh.error();
    EXPECT_NE(fresh.value().fingerprint, first.value().fingerprint);
}

// The TLS front that did not come up at the start (one of its ports taken, the credential
// store locked) comes up with the next switch the user flips, once the cause is gone, on
// the server that is already running; a half that was listening is kept, not bound twice.
TEST_F(LanTlsTest, ATlsFrontThatFailedComesUpAtTheNextSwitch) {
    ASSERT_TRUE(server::save_remote_api_config(db, {true, "tok_tok_tok_tok_tok_tok_tok_tok_", std::nullopt}).ok());
    struct Case {
        const char* name;
        bool take_https_port;
        bool lock_key;
    };
    for (const Case c : {Case{"HTTPS port taken", true, false}, Case{"credential store locked", false, true}}) {
        SCOPED_TRACE(c.name);
        lan->stop();
        lan->set_preferred_port(test::free_port_triple());
        auto first_identity = server::load_or_create_tls_identity(db);
        ASSERT_TRUE(first_identity.ok()) << first_identity.error();
        auto locked = std::make_shared<secrets::MemoryCredentialStore>();
        locked->set_available(false);
        if (c.lock_key) secrets::use_credential_store(locked);
        asio::io_context ioc;
        auto taken = std::make_unique<tcp::acceptor>(ioc);
        if (c.take_https_port) {
            const tcp::endpoint at(asio::ip::address_v4::any(), static_cast<std::uint16_t>(lan->preferred_port() + 2));
            taken->open(at.protocol());
            taken->bind(at);
            taken->listen();
        }

        test::CapturedLogs logs;
        auto ep = lan->reconcile();
        logs.finish();
        ASSERT_TRUE(ep);
        ASSERT_FALSE(ep->tls);
        const auto http_port = ep->http_port;

        taken.reset();
        secrets::use_credential_store(store);
        auto again = lan->reconcile();
        ASSERT_TRUE(again && again->tls);
        EXPECT_EQ(again->http_port, http_port);
        EXPECT_EQ(again->tls->https_port, http_port + 2);
        EXPECT_EQ(again->tls->wss_port, http_port + 1);
        EXPECT_EQ(again->tls->fingerprint, first_identity.value().fingerprint);
        ASSERT_TRUE(lan->running() && lan->running()->tls);
        std::string seen;
        const auto r = test::https_request(again->tls->https_port, bhttp::verb::get, "/health", {}, {}, &seen);
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(seen, first_identity.value().fingerprint);
    }
}

// A record whose certificate has bytes after it (a copy cut or padded by hand, a restore
// that appended to the text) still loads: the fingerprint the mDNS record and the pairing
// link carry must be the one the handshake shows, or every device pinning it is refused.
TEST_F(LanTlsTest, TheFingerprintIsThatOfThePresentedCertificate) {
    auto first = server::load_or_create_tls_identity(db);
    ASSERT_TRUE(first.ok()) << first.error();
    auto record = parse_strict(*setting("remote_api.tls"));
    auto cert = base64_decode(record["cert_der"].get<std::string>());
    ASSERT_TRUE(cert);
    const std::string padded = *cert + std::string(4, '\0');
    record["cert_der"] = base64_encode(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(padded.data()), padded.size()));
    db.set("remote_api.tls", dump(record));

    auto ep = start();
    ASSERT_TRUE(ep && ep->tls);
    std::string presented;
    test::https_request(ep->tls->https_port, bhttp::verb::get, "/health", {}, {}, &presented);
    EXPECT_EQ(ep->tls->fingerprint, presented);
    EXPECT_EQ(ep->tls->fingerprint, first.value().fingerprint);
}

// A WebSocket client of the push channel over plain loopback.
struct WsClient {
    asio::io_context ioc;
    websocket::stream<beast::tcp_stream> ws{ioc};
    beast::flat_buffer buf;

    WsClient(std::uint16_t port, const std::string& target) {
        beast::get_lowest_layer(ws).connect(test::loopback_endpoint(port));
        ws.handshake("127.0.0.1", target);
    }
    // The next text, or the close's error.
    std::string read(beast::error_code& ec) {
        buf.clear();
        ws.read(buf, ec);
        return beast::buffers_to_string(buf.data());
    }
};

using PushChannelTest = test::PushChannelLanTest;

TEST_F(PushChannelTest, TokenDecidesAndEveryEventArrives) {
    EXPECT_TRUE(server::ws_handshake_check("/api/v1/stream?x=1&token=" + token, token));
    EXPECT_TRUE(server::ws_handshake_check("/api/v1/stream?token=tok%5Ftok_tok_tok_tok_tok_tok_tok_", token));
    EXPECT_FALSE(server::ws_handshake_check("/api/v1/stream/?token=" + token, token));
    EXPECT_FALSE(server::ws_handshake_check("/api/v1/stream", token));
    EXPECT_FALSE(server::ws_handshake_check("/api/v1/stream?auth=" + token, token));

    for (const std::string target : {"/api/v1/stream", "/api/v1/stream?token=wrong"}) {
        WsClient bad(ep->ws->port(), target);  // 101 first
        beast::error_code ec;
        bad.read(ec);
        EXPECT_EQ(ec, websocket::error::closed) << target;
        EXPECT_EQ(bad.ws.reason().code, 1008);
        EXPECT_EQ(std::string(bad.ws.reason().reason.c_str()), "missing or invalid token");
    }

    WsClient good(ep->ws->port(), "/api/v1/stream?token=" + token);
    ASSERT_TRUE(wait_clients(1));
    server::ws_broadcast(*hub, "player:position", json(1.5));
    beast::error_code ec;
    EXPECT_EQ(good.read(ec), R"({"payload":1.5,"type":"player:position"})");

    // WSS on P+1 carries the same channel.
    ssl::context ctx(ssl::context::tls_client);
    ctx.set_verify_mode(ssl::verify_none);
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> wss(good.ioc, ctx);
    beast::get_lowest_layer(wss).connect(test::loopback_endpoint(ep->tls->wss_port));
    wss.next_layer().handshake(ssl::stream_base::client);
    wss.handshake("127.0.0.1", "/api/v1/stream?token=" + token);
    ASSERT_TRUE(wait_clients(2));
    server::ws_broadcast(*hub, "player:paused", json{{"position", 2}});
    beast::flat_buffer b;
    wss.read(b);
    EXPECT_EQ(beast::buffers_to_string(b.data()), R"({"payload":{"position":2},"type":"player:paused"})");

    // A new token closes both within about a second.
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(server::save_remote_api_config(db, {true, "another-token", std::nullopt}).ok());
    for (int i = 0; i < 5 && !ec; ++i) good.read(ec);  // the paused event is still queued for it
    EXPECT_TRUE(ec);
    // Closed by the change, not by the idle time-out minutes later; the bound leaves room for
    // a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
    EXPECT_TRUE(wait_clients(0));
}

TEST_F(PushChannelTest, DisabledApiAndStopCloseConnections) {
    WsClient c(ep->ws->port(), "/api/v1/stream?token=" + token);
    ASSERT_TRUE(wait_clients(1));
    const auto t0 = std::chrono::steady_clock::now();
    lan->stop();
    beast::error_code ec;
    c.read(ec);
    EXPECT_TRUE(ec);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));

    ep = start();
    ASSERT_TRUE(server::save_remote_api_config(db, {false, token, std::nullopt}).ok());
    // Switched off: the connection is closed without an answer.
    EXPECT_THROW(WsClient(ep->ws->port(), "/api/v1/stream?token=" + token), std::exception);
}

// A token taken away (the credential store's entries reset) leaves the API with none: a
// phone admitted with the old one is sent away as by a new token.
TEST_F(PushChannelTest, ATokenTakenAwayClosesTheConnectionsItAdmitted) {
    WsClient c(ep->ws->port(), "/api/v1/stream?token=" + token);
    ASSERT_TRUE(wait_clients(1));
    ASSERT_TRUE(secrets::delete_secret("remote_api.token").ok());
    ASSERT_TRUE(server::load_remote_api_config(db).token.empty());
    ASSERT_TRUE(wait_clients(0));
    beast::error_code ec;
    c.read(ec);
    EXPECT_TRUE(ec);
}

TEST_F(PushChannelTest, PhonesThatComeAndGoLeaveNothingBehind) {
    WsClient stays(ep->ws->port(), "/api/v1/stream?token=" + token);
    ASSERT_TRUE(wait_clients(1));
    // A phone opens the channel each time its screen wakes, and goes (closing or simply
    // dropping off) when it sleeps.
    for (int i = 0; i < 40; ++i) {
        WsClient visit(ep->ws->port(), "/api/v1/stream?token=" + token);
        ASSERT_TRUE(wait_clients(2)) << i;
        if (i % 2 == 0) visit.ws.close(websocket::close_code::normal);
        else beast::get_lowest_layer(visit.ws).socket().close();
        ASSERT_TRUE(wait_clients(1)) << i;
    }
    EXPECT_TRUE(test::wait_until([&] { return ep->ws->sessions() == 1; })) << ep->ws->sessions();

    // The one that stayed is still the one a new token sends away.
    ASSERT_TRUE(server::save_remote_api_config(db, {true, "another-token", std::nullopt}).ok());
    beast::error_code ec;
    for (int i = 0; i < 5 && !ec; ++i) stays.read(ec);
    EXPECT_TRUE(ec);
    EXPECT_TRUE(test::wait_until([&] { return ep->ws->sessions() == 0; }));
}

TEST_F(PushChannelTest, AStalledClientLosesMessagesTheOthersGetEveryOne) {
    WsClient stalled(ep->ws->port(), "/api/v1/stream?token=" + token);
    WsClient reader(ep->ws->port(), "/api/v1/stream?token=" + token);
    ASSERT_TRUE(wait_clients(2));
    test::TestApp app;
    shell::WsLagReporter lag;
    const std::string big(64 * 1024, 'x');
    int received = 0;
    test::CapturedLogs logs;
    for (int i = 0; i < 400; ++i) {
        server::ws_broadcast(*hub, "radio:status", json{{"i", i}, {"pad", big}});
        beast::error_code ec;
        auto text = reader.read(ec);
        ASSERT_FALSE(ec);
        if (parse_strict(text)["payload"]["i"] == i) ++received;
        lag.tick(app, *hub, std::chrono::steady_clock::now());
    }
    logs.finish();
    EXPECT_EQ(received, 400);
    EXPECT_GT(hub->dropped(), 0u);
    EXPECT_NE(logs.err.find("backpressure, dropping event"), std::string::npos);
    auto lagging = app.wait_event("remote:ws-lagging");
    ASSERT_TRUE(lagging);
    EXPECT_TRUE(lagging->is_number_unsigned());
}

}  // namespace

namespace {

// What a client sends is ignored: a short message costs nothing, a large one is not gathered
// in memory but ends that client's connection, and the others hear every event as before.
TEST_F(PushChannelTest, WhatAClientSaysIsIgnoredAndALargeMessageEndsItsConnection) {
    WsClient chatty(ep->ws->port(), "/api/v1/stream?token=" + token);
    WsClient flooding(ep->ws->port(), "/api/v1/stream?token=" + token);
    ASSERT_TRUE(wait_clients(2));
    chatty.ws.write(asio::buffer(std::string(R"({"hello":"phone"})")));
    beast::error_code ec;
    flooding.ws.write(asio::buffer(std::string(1024 * 1024, 'x')), ec);  // may break off midway
    ASSERT_TRUE(wait_clients(1));
    flooding.read(ec);
    ASSERT_TRUE(ec);
    if (ec == websocket::error::closed) {
        EXPECT_EQ(flooding.ws.reason().code, websocket::close_code::too_big);
    }

    server::ws_broadcast(*hub, "player:position", json(4.25));
    ec = {};
    EXPECT_EQ(chatty.read(ec), R"({"payload":4.25,"type":"player:position"})");
    EXPECT_FALSE(ec);
}

}  // namespace

namespace {

// Every object in `j`, nested ones included, with its members in ascending byte order.
bool members_sorted(const json& j) {
    if (j.is_array()) return std::all_of(j.begin(), j.end(), members_sorted);
    if (!j.is_object()) return true;
    std::string previous;
    bool first = true;
    for (const auto& [key, value] : j.items()) {
        if (!first && !(previous < key)) return false;
        previous = key;
        first = false;
        if (!members_sorted(value)) return false;
    }
    return true;
}

// A record reaches a push client as the Remote API answers it: every object's members
// sorted by name, the track inside a gapless change as "/api/v1/status" writes it.
TEST_F(PushChannelTest, RecordsArriveWithTheirMembersSortedByName) {
    WsClient c(ep->ws->port(), "/api/v1/stream?token=" + token);
    ASSERT_TRUE(wait_clients(1));
    audio::TrackMetadata track;
    track.path = "/music/b.flac";
    track.title = "B";
    track.replaygain = audio::ReplayGainInfo{};
    const std::vector<std::pair<std::string, audio::PlayerEvent>> cases = {
        {"player:play-failed", audio::event::PlayFailed{"/music/a.flac", "no decoder"}},
        {"radio:icy-metadata", audio::event::IcyMetadata{"Song", "Station", std::nullopt}},
        {"radio:status", audio::event::RadioStatus{"http://radio/live", "playing", std::nullopt}},
        {"player:gapless-track-changed", audio::event::GaplessTrackChanged{track}},
    };
    for (const auto& [name, event] : cases) server::ws_broadcast(*hub, name, audio::player_event_payload(event));
    for (const auto& [name, event] : cases) {
        beast::error_code ec;
        const auto text = c.read(ec);
        ASSERT_FALSE(ec) << name;
        const auto message = json::parse(text);  // keeps the order of the text
        EXPECT_EQ(message.at("type"), name);
        EXPECT_TRUE(members_sorted(message)) << text;
    }
}

}  // namespace

namespace {

// A credential store whose reads wait until the test lets them through, as the Secret
// Service does while it is slow or waits for the keyring to be unlocked.
class HeldCredentialStore : public secrets::MemoryCredentialStore {
public:
    secrets::KeychainLookup get(std::string_view service, std::string_view key) noexcept override {
        {
            std::unique_lock lock(mutex_);
            ++waiting_;
            open_.wait(lock, [&] { return !held_; });
            --waiting_;
        }
        return MemoryCredentialStore::get(service, key);
    }
    int waiting() {
        std::lock_guard lock(mutex_);
        return waiting_;
    }
    void hold(bool held) {
        {
            std::lock_guard lock(mutex_);
            held_ = held;
        }
        open_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable open_;
    bool held_ = false;
    int waiting_ = 0;
};

// Clients that connect while the token has to come from a slow credential store wait for
// it; the clients already admitted go on receiving every event meanwhile.
TEST_F(PushChannelTest, ASlowCredentialStoreHoldsUpOnlyTheClientsThatConnect) {
    auto held = std::make_shared<HeldCredentialStore>();
    secrets::use_credential_store(held);
    ASSERT_TRUE(server::save_remote_api_config(db, {true, token, std::nullopt}).ok());
    // The first connection of this backend, so the ones below take both of its threads.
    WsClient admitted(ep->ws->port(), "/api/v1/stream?token=" + token);
    ASSERT_TRUE(wait_clients(1));

    held->hold(true);
    settings->set("ui.theme", "dark");  // any write: the kept copy of the configuration is stale
    std::vector<std::thread> arriving;
    std::atomic<int> opened{0};
    for (int i = 0; i < 2; ++i)
        arriving.emplace_back([&] {
            WsClient c(ep->ws->port(), "/api/v1/stream?token=" + token);
            ++opened;
        });
    struct Release {
        HeldCredentialStore& store;
        std::vector<std::thread>& threads;
        ~Release() {
            store.hold(false);
            for (auto& t : threads) t.join();
        }
    } release{*held, arriving};
    // Both arrivals and the once-a-second look at the token wait for the store.
    ASSERT_TRUE(test::wait_until([&] { return held->waiting() == 3; })) << held->waiting();

    for (int i = 0; i < 3; ++i) {
        server::ws_broadcast(*hub, "player:position", json(i));
        // Bounded only so that the failure ends: far beyond a busy machine's delay.
        std::optional<beast::error_code> read;
        admitted.buf.clear();
        admitted.ws.async_read(admitted.buf, [&](beast::error_code ec, std::size_t) { read = ec; });
        admitted.ioc.restart();
        admitted.ioc.run_for(std::chrono::seconds(30));
        ASSERT_TRUE(read) << "no event while others wait for the credential store";
        ASSERT_FALSE(*read) << read->message();
        EXPECT_EQ(beast::buffers_to_string(admitted.buf.data()),
                  fmt::format(R"({{"payload":{},"type":"player:position"}})", i));
    }
    EXPECT_EQ(opened.load(), 0);
    held->hold(false);
    EXPECT_TRUE(test::wait_until([&] { return opened.load() == 2; }));
}

// Counts the reads of the credential store: the once-a-second look at the token reads it
// after the settings, so two more reads tell that a whole look has been taken.
class CountingCredentialStore : public secrets::MemoryCredentialStore {
public:
    secrets::KeychainLookup get(std::string_view service, std::string_view key) noexcept override {
        ++reads_;
        return MemoryCredentialStore::get(service, key);
    }
    int reads() const { return reads_.load(); }

private:
    std::atomic<int> reads_{0};
};

// A settings store that cannot be read for a moment (a disk not back yet after a wake, a
// file another program holds) says nothing about the Remote API: the once-a-second look took
// the unread setting for "switched off" and sent every phone away.
TEST_F(PushChannelTest, ASettingsStoreThatCannotBeReadForAMomentSendsNoClientAway) {
    auto counting = std::make_shared<CountingCredentialStore>();
    secrets::use_credential_store(counting);
    ASSERT_TRUE(server::save_remote_api_config(db, {true, token, std::nullopt}).ok());
    WsClient phone(ep->ws->port(), target());
    ASSERT_TRUE(wait_clients(1));

    const auto settings_file = (dir / "settings.db").string();
    sqlite::Connection::open(settings_file).exec("ALTER TABLE settings RENAME TO settings_away");
    EXPECT_THROW(settings->set("ui.theme", "dark"), std::exception);  // the kept copy is stale
    const int before = counting->reads();
    // Two looks, or the phone sent away at the first.
    ASSERT_TRUE(test::wait_until([&] { return counting->reads() >= before + 2 || hub->clients() == 0; }))
        << "no look at the token";
    sqlite::Connection::open(settings_file).exec("ALTER TABLE settings_away RENAME TO settings");

    EXPECT_EQ(hub->clients(), 1u);
    server::ws_broadcast(*hub, "player:position", json(3));
    beast::error_code ec;
    EXPECT_EQ(phone.read(ec), R"({"payload":3,"type":"player:position"})") << ec.message();
}

}  // namespace
