#pragma once
// A LAN server on OS-assigned ports over a fresh settings.db and an in-memory credential
// store, and a raw HTTP/1.1 client for loopback requests.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "server/lan_server.hpp"
#include "server/ws_hub.hpp"
#include "settings/secrets_fixture.hpp"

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
    stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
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

class LanTest : public SecretsTest {
protected:
    void SetUp() override {
        SecretsTest::SetUp();
        settings = std::make_shared<settings::SettingsDatabase>(db);
        lan = std::make_shared<server::LanServer>(settings, hub, server::LanHooks{});
        lan->set_preferred_port(0);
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

}  // namespace mavelin::test
