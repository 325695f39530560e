#pragma once
// A LAN server on free ports below the ephemeral range over a fresh settings.db and an in-memory credential
// store, and a raw HTTP/1.1 client for loopback requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "lib/openssl/digest.hpp"

#include "server/lan_server.hpp"
#include "server/remote_api_config.hpp"
#include "server/ws_hub.hpp"
#include "settings/secrets_fixture.hpp"
#include "support/loopback_http.hpp"
#include "support/wait_until.hpp"

namespace mavelin::test {

struct RawReply {
    unsigned status = 0;
    std::map<std::string, std::string> headers;
    std::string body;
};

// One request over a fresh connection; `headers` are sent as given.
inline RawReply raw_request(std::uint16_t port, boost::beast::http::verb verb, const std::string& target,
                            const std::map<std::string, std::string>& headers = {}) {
    namespace beast = boost::beast;
    namespace bhttp = beast::http;
    boost::asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.connect(test::loopback_endpoint(port));
    bhttp::request<bhttp::empty_body> req{verb, target, 11};
    req.set(bhttp::field::host, "127.0.0.1");
    for (const auto& [k, v] : headers) req.set(k, v);
    bhttp::write(stream, req);
    beast::flat_buffer buf;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    if (verb == bhttp::verb::head) parser.skip(true);
    bhttp::read(stream, buf, parser);
    RawReply r;
    auto res = parser.release();
    r.status = res.result_int();
    for (const auto& f : res) r.headers[std::string(f.name_string())] = std::string(f.value());
    r.body = res.body();
    return r;
}

// One request over TLS on a fresh connection, as a LAN client that pins the server's
// certificate does: the chain is not checked, `fingerprint` gets the SHA-256 of the
// certificate seen. `max_version` (0: any) caps the protocol. Throws when the handshake fails.
inline RawReply https_request(std::uint16_t port, boost::beast::http::verb verb, const std::string& target,
                              const std::map<std::string, std::string>& headers = {}, const std::string& body = {},
                              std::string* fingerprint = nullptr, int max_version = 0) {
    namespace beast = boost::beast;
    namespace bhttp = beast::http;
    namespace ssl = boost::asio::ssl;
    boost::asio::io_context ioc;
    ssl::context ctx(ssl::context::tls_client);
    ctx.set_verify_mode(ssl::verify_none);  // self-signed: pinned by fingerprint, not by a CA
    if (max_version) SSL_CTX_set_max_proto_version(ctx.native_handle(), max_version);
    beast::ssl_stream<beast::tcp_stream> s(ioc, ctx);
    beast::get_lowest_layer(s).connect(test::loopback_endpoint(port));
    s.handshake(ssl::stream_base::client);
    if (fingerprint) {
        X509* cert = SSL_get1_peer_certificate(s.native_handle());
        unsigned char* der = nullptr;
        const int n = cert ? i2d_X509(cert, &der) : 0;
        *fingerprint = n > 0 ? openssl::sha256_hex(std::string(reinterpret_cast<char*>(der), static_cast<std::size_t>(n)))
                             : std::string();
        OPENSSL_free(der);
        X509_free(cert);
    }
    bhttp::request<bhttp::string_body> req{verb, target, 11};
    req.set(bhttp::field::host, "127.0.0.1");
    for (const auto& [k, v] : headers) req.set(k, v);
    if (!body.empty() || verb == bhttp::verb::put || verb == bhttp::verb::post) {
        req.body() = body;
        req.prepare_payload();
    }
    bhttp::write(s, req);
    beast::flat_buffer buf;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(s, buf, res);
    RawReply r;
    r.status = res.result_int();
    for (const auto& f : res) r.headers[std::string(f.name_string())] = std::string(f.value());
    r.body = res.body();
    return r;
}

// A socket from `source` to `server` (one of the peer's namespace when made on a thread
// inside it); null when the connection could not be made.
inline std::unique_ptr<boost::asio::ip::tcp::socket> connect_from(boost::asio::io_context& ioc, const std::string& source,
                                                                  const boost::asio::ip::tcp::endpoint& server) {
    namespace asio = boost::asio;
    auto s = std::make_unique<asio::ip::tcp::socket>(ioc);
    boost::system::error_code ec;
    s->open(asio::ip::tcp::v4(), ec);
    if (!ec) s->bind({asio::ip::make_address(source), 0}, ec);
    if (!ec) s->connect(server, ec);
    return ec ? nullptr : std::move(s);
}

// The status of the answer to `request` sent from `source`, over TLS when `tls`; 0 when none
// came.
inline unsigned answer_status(const std::string& source, const boost::asio::ip::tcp::endpoint& server, bool tls,
                              const std::string& request) {
    namespace asio = boost::asio;
    asio::io_context ioc;
    auto socket = connect_from(ioc, source, server);
    if (!socket) return 0;
    boost::beast::flat_buffer buffer;
    boost::beast::http::response<boost::beast::http::string_body> res;
    boost::system::error_code ec;
    // A generous bound for a busy machine; a refused connection ends far sooner.
    ::timeval limit{20, 0};
    ::setsockopt(socket->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (tls) {
        asio::ssl::context ctx(asio::ssl::context::tls_client);
        ctx.set_verify_mode(asio::ssl::verify_none);
        asio::ssl::stream<asio::ip::tcp::socket&> stream(*socket, ctx);
        stream.handshake(asio::ssl::stream_base::client, ec);
        if (!ec) asio::write(stream, asio::buffer(request), ec);
        if (!ec) boost::beast::http::read(stream, buffer, res, ec);
    } else {
        asio::write(*socket, asio::buffer(request), ec);
        if (!ec) boost::beast::http::read(*socket, buffer, res, ec);
    }
    return ec ? 0 : res.result_int();
}

// A port P with P, P+1 and P+2 free on every address, below the kernel's ephemeral range,
// so neither another test nor a listener the server opens on port 0 can take P+1 or P+2
// between this probe and the server's own bind. Nor does a triple handed out before in this
// process: a test that starts several servers probes them all before the first binds, and
// two overlapping triples left one server on another's port.
inline std::uint16_t free_port_triple() {
    static std::mutex handed_lock;
    static std::vector<std::uint16_t> handed;
    std::lock_guard hold(handed_lock);
    std::mt19937 pick(std::random_device{}());
    std::uniform_int_distribution<int> base(20000, 29990);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto p = static_cast<std::uint16_t>(base(pick));
        if (std::any_of(handed.begin(), handed.end(), [p](std::uint16_t q) { return p < q + 3 && q < p + 3; }))
            continue;
        bool all_free = true;
        for (int i = 0; i < 3 && all_free; ++i) {
            boost::asio::io_context ioc;
            boost::asio::ip::tcp::acceptor a(ioc);
            boost::system::error_code ec;
            boost::asio::ip::tcp::endpoint ep(boost::asio::ip::address_v4::any(), static_cast<std::uint16_t>(p + i));
            a.open(ep.protocol(), ec);
            if (!ec) a.bind(ep, ec);
            all_free = !ec;
        }
        if (all_free) {
            handed.push_back(p);
            return p;
        }
    }
    return 0;
}

class LanTest : public SecretsTest {
protected:
    void SetUp() override {
        SecretsTest::SetUp();
        settings = std::make_shared<settings::SettingsDatabase>(db);
        lan = std::make_shared<server::LanServer>(settings, hub, server::LanHooks{});
        lan->set_preferred_port(free_port_triple());
    }
    void TearDown() override {
        lan.reset();
        SecretsTest::TearDown();
    }
    std::shared_ptr<server::LanEndpoints> start() {
        auto r = lan->ensure_started();
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
        return r.ok() ? r.value() : nullptr;
    }

    std::shared_ptr<settings::SettingsDatabase> settings;
    std::shared_ptr<server::WsHub> hub = std::make_shared<server::WsHub>();
    std::shared_ptr<server::LanServer> lan;
};

// The server started with the Remote API on: its token opens the push channel.
class PushChannelLanTest : public LanTest {
protected:
    void SetUp() override {
        LanTest::SetUp();
        ASSERT_TRUE(server::save_remote_api_config(db, {true, token, std::nullopt}).ok());
        ep = start();
        ASSERT_TRUE(ep && ep->ws);
    }
    std::string target() const { return "/api/v1/stream?token=" + token; }
    bool wait_clients(std::size_t n) {
        return wait_until([&] { return hub->clients() == n; });
    }
    std::string token = "tok_tok_tok_tok_tok_tok_tok_tok_";
    std::shared_ptr<server::LanEndpoints> ep;
};

}  // namespace mavelin::test
