// What the push channel does with clients that break the WebSocket protocol, hammer it or
// vanish: each is sent away with the close code the protocol names for its fault, and the
// well-behaved clients beside it go on hearing every event.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "core/json.hpp"
#include "server/lan_fixture.hpp"
#include "server/remote_api_config.hpp"
#include "server/ws_backend.hpp"
#include "support/loopback_http.hpp"
#include "support/wait_until.hpp"

using namespace mavelin;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// A client that writes frames byte by byte as it is told, hostile ones included.
struct RawWsClient {
    asio::io_context ioc;
    tcp::socket s{ioc};
    std::string pending;  // read past the last whole frame

    explicit RawWsClient(std::uint16_t port) { s.connect(test::loopback_endpoint(port)); }

    void send_bytes(const std::string& bytes) { asio::write(s, asio::buffer(bytes)); }

    // The whole answer head to `request`, or what came before the server hung up.
    std::string exchange_head(const std::string& request) {
        send_bytes(request);
        std::string got;
        while (got.find("\r\n\r\n") == std::string::npos) {
            if (!receive_some(got)) break;
        }
        const auto end = got.find("\r\n\r\n");
        if (end != std::string::npos) {
            pending = got.substr(end + 4);
            got.resize(end + 4);
        }
        return got;
    }

    bool upgrade(const std::string& target) {
        return exchange_head("GET " + target +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
            .starts_with("HTTP/1.1 101");
    }

    // False when the server ended the connection or nothing came for a long while.
    bool receive_some(std::string& into) {
        pollfd p{s.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(test::kPatience.count())) <= 0) return false;
        char buf[16384];
        const auto n = ::recv(s.native_handle(), buf, sizeof buf, 0);
        if (n <= 0) return false;
        into.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    struct Frame {
        int opcode = -1;
        std::string payload;
    };
    // The next whole frame from the server; none when the connection ended first.
    std::optional<Frame> next_frame() {
        for (;;) {
            if (pending.size() >= 2) {
                const auto b0 = static_cast<unsigned char>(pending[0]);
                const auto b1 = static_cast<unsigned char>(pending[1]);
                std::size_t head = 2;
                std::uint64_t len = b1 & 0x7f;
                if (len == 126 && pending.size() >= 4) {
                    len = (std::uint64_t(static_cast<unsigned char>(pending[2])) << 8) |
                          static_cast<unsigned char>(pending[3]);
                    head = 4;
                } else if (len == 127 && pending.size() >= 10) {
                    len = 0;
                    for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(pending[2 + i]);
                    head = 10;
                }
                const bool head_complete = (b1 & 0x7f) < 126 || head > 2;
                if (head_complete && pending.size() >= head + len) {
                    Frame f{b0 & 0x0f, pending.substr(head, len)};
                    pending.erase(0, head + len);
                    return f;
                }
            }
            if (!receive_some(pending)) return std::nullopt;
        }
    }
    // The next text the server sends, passing over its pings; none when the connection ended.
    std::optional<std::string> next_text() {
        while (auto f = next_frame())
            if (f->opcode == 1) return f->payload;
        return std::nullopt;
    }
    // The status code of the server's Close (0: a Close without one; -1: no Close came).
    int close_code() {
        while (auto f = next_frame()) {
            if (f->opcode != 8) continue;
            if (f->payload.size() < 2) return 0;
            return (static_cast<unsigned char>(f->payload[0]) << 8) | static_cast<unsigned char>(f->payload[1]);
        }
        return -1;
    }
};

// One frame as a client writes it: masked unless told otherwise.
std::string frame(int opcode, const std::string& payload, bool fin = true, bool masked = true, int rsv = 0) {
    std::string f;
    f += static_cast<char>((fin ? 0x80 : 0) | (rsv << 4) | opcode);
    const char mask_bit = masked ? char(0x80) : 0;
    if (payload.size() < 126) {
        f += static_cast<char>(mask_bit | static_cast<char>(payload.size()));
    } else if (payload.size() < 65536) {
        f += static_cast<char>(mask_bit | 126);
        f += static_cast<char>(payload.size() >> 8);
        f += static_cast<char>(payload.size() & 0xff);
    } else {
        f += static_cast<char>(mask_bit | 127);
        for (int i = 7; i >= 0; --i) f += static_cast<char>((std::uint64_t(payload.size()) >> (8 * i)) & 0xff);
    }
    const unsigned char key[4] = {0x37, 0xfa, 0x21, 0x3d};
    if (masked) f.append(reinterpret_cast<const char*>(key), 4);
    for (std::size_t i = 0; i < payload.size(); ++i)
        f += masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
    return f;
}

std::string close_payload(int code, const std::string& reason = {}) {
    return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)} + reason;
}

using PushChannelFramesTest = test::PushChannelLanTest;

TEST_F(PushChannelFramesTest, AFaultyFrameEndsOnlyItsSenderWithTheProtocolsCode) {
    RawWsClient good(ep->ws->port());
    ASSERT_TRUE(good.upgrade(target()));
    ASSERT_TRUE(wait_clients(1));

    const std::string big(64 * 1024, 'x');
    struct Case {
        const char* what;
        std::string bytes;
        int code;
        int or_code = 0;  // where the protocol lets either stand
    };
    const std::vector<Case> cases = {
        {"text that is not UTF-8", frame(1, "caf\xc3"), 1007},
        {"UTF-8 broken in the second fragment", frame(1, "caf\xc3", false) + frame(0, "\x28"), 1007},
        {"an unmasked frame", frame(1, "hello", true, false), 1002},
        {"a ping of 126 bytes", frame(9, std::string(126, 'p')), 1002},
        {"a fragmented ping", frame(9, "p", false), 1002},
        {"a continuation without a start", frame(0, "tail"), 1002},
        {"a new message inside a fragmented one", frame(1, "a", false) + frame(1, "b"), 1002},
        {"a reserved bit", frame(1, "x", true, true, 4), 1002},
        {"a reserved opcode", frame(3, "x"), 1002},
        {"a close with the code 1005", frame(8, close_payload(1005)), 1002},
        {"a close with the code 999", frame(8, close_payload(999)), 1002},
        {"a close with one byte", frame(8, "\x03"), 1002},
        {"a close whose reason is not UTF-8", frame(8, close_payload(1000, "\xff\xfe")), 1007, 1002},
        {"a message beyond the limit", frame(2, big + "x"), 1009},
        {"fragments beyond the limit", frame(1, big, false) + frame(0, "x"), 1009},
        {"a length with its top bit set", std::string("\x82\xff\x80\x00\x00\x00\x00\x00\x00\x01", 10) + "abcd", 1009},
    };
    for (const auto& c : cases) {
        RawWsClient bad(ep->ws->port());
        ASSERT_TRUE(bad.upgrade(target())) << c.what;
        ASSERT_TRUE(wait_clients(2)) << c.what;
        // The server may name the fault and hang up before it has read the rest of a long
        // frame; the write of that rest then fails, and the Close is read all the same.
        try {
            bad.send_bytes(c.bytes);
        } catch (const boost::system::system_error&) {
        }
        const int code = bad.close_code();
        EXPECT_TRUE(code == c.code || (c.or_code && code == c.or_code)) << c.what << ": " << code;
        bad.s.close();
        EXPECT_TRUE(wait_clients(1)) << c.what;

        server::ws_broadcast(*hub, "player:position", json(c.code));
        EXPECT_EQ(good.next_text(), fmt::format(R"({{"payload":{},"type":"player:position"}})", c.code)) << c.what;
    }
}

// A client that has had our Close (its own Close answered, or its fault named) and keeps its
// connection open all the same: the protocol lets the server drop it after a short grace,
// and its place, the one its address may hold among few, comes back then, not minutes later.
TEST_F(PushChannelFramesTest, AClientKeepingItsConnectionAfterTheClosingHandshakeIsDropped) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"its own Close", frame(8, close_payload(1000))},
        {"an unmasked frame", frame(1, "hello", true, false)},
    };
    const auto& places = *ep->http->connection_places();
    for (const auto& [what, bytes] : cases) {
        RawWsClient plain(ep->ws->port());
        ASSERT_TRUE(plain.upgrade(target())) << what;
        ASSERT_TRUE(wait_clients(1)) << what;
        plain.send_bytes(bytes);
        EXPECT_NE(plain.close_code(), -1) << what;
        // Nothing more is read or sent, and the socket stays open until the server ends it.
        EXPECT_TRUE(wait_clients(0)) << what << " (plain)";

        asio::io_context ioc;
        asio::ssl::context ctx(asio::ssl::context::tls_client);
        ctx.set_verify_mode(asio::ssl::verify_none);
        asio::ssl::stream<tcp::socket> tls(ioc, ctx);
        tls.next_layer().connect(test::loopback_endpoint(ep->tls->wss_port));
        tls.handshake(asio::ssl::stream_base::client);
        asio::write(tls, asio::buffer("GET " + target() +
                                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) head.append(buf, tls.read_some(asio::buffer(buf)));
        ASSERT_TRUE(head.starts_with("HTTP/1.1 101")) << what << ": " << head;
        ASSERT_TRUE(wait_clients(1)) << what;
        ASSERT_EQ(places.open(), 1u) << what;
        asio::write(tls, asio::buffer(bytes));
        EXPECT_TRUE(wait_clients(0)) << what << " (TLS)";
        EXPECT_TRUE(test::wait_until([&] { return places.open() == 0; })) << what << " (TLS): " << places.open();
    }

    // One that had stopped reading before it sent its Close: our answer cannot even go out.
    RawWsClient stalled(ep->ws->port());
    ASSERT_TRUE(stalled.upgrade(target()));
    ASSERT_TRUE(wait_clients(1));
    const std::string pad(64 * 1024, 'x');
    for (int i = 0; i < 2000 && hub->dropped() == 0; ++i)
        server::ws_broadcast(*hub, "radio:status", json{{"i", i}, {"pad", pad}});
    ASSERT_GT(hub->dropped(), 0u);
    stalled.send_bytes(frame(8, close_payload(1001)));
    EXPECT_TRUE(wait_clients(0));
}

// A phone that stopped reading (its app frozen, its buffers full) is sent away as any other
// when the token changes: its connection goes within about a second, not when its idle time
// runs out minutes later with the messages still queued for it.
TEST_F(PushChannelFramesTest, AClientThatStoppedReadingIsSentAwayAllTheSame) {
    asio::io_context ioc;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.set_verify_mode(asio::ssl::verify_none);
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> stalled(ioc, ctx);
    beast::get_lowest_layer(stalled).connect(test::loopback_endpoint(ep->tls->wss_port));
    stalled.next_layer().handshake(asio::ssl::stream_base::client);
    stalled.handshake("127.0.0.1", target());
    ASSERT_TRUE(wait_clients(1));
    const auto& places = *ep->http->connection_places();
    ASSERT_EQ(places.open(), 1u);

    // Until its queue is full: the socket's buffers are then full as well.
    const std::string pad(64 * 1024, 'x');
    for (int i = 0; i < 2000 && hub->dropped() == 0; ++i)
        server::ws_broadcast(*hub, "radio:status", json{{"i", i}, {"pad", pad}});
    ASSERT_GT(hub->dropped(), 0u);

    ASSERT_TRUE(server::save_remote_api_config(db, {true, token + "-new", std::nullopt}).ok());
    EXPECT_TRUE(test::wait_until([&] { return places.open() == 0; })) << places.open();
}

// An upgrade the protocol cannot accept is answered as it says (400, or 426 naming the
// version spoken), and nothing is registered; a ping flood is answered pong for pong while
// the others hear every event.
TEST_F(PushChannelFramesTest, BrokenUpgradesAreAnsweredAndPingsArePonged) {
    const std::string head = "GET " + target() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
    struct Case {
        const char* what;
        std::string fields;
        const char* status;
    };
    const std::vector<Case> cases = {
        {"no key", "Sec-WebSocket-Version: 13\r\n", "HTTP/1.1 400"},
        {"an empty key", "Sec-WebSocket-Key: \r\nSec-WebSocket-Version: 13\r\n", "HTTP/1.1 400"},
        {"a key without its padding", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ\r\nSec-WebSocket-Version: 13\r\n", "HTTP/1.1 400"},
        {"a key that is no Base64", "Sec-WebSocket-Key: not-a-key-at-all-at-all\r\nSec-WebSocket-Version: 13\r\n", "HTTP/1.1 400"},
        {"no version", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n", "HTTP/1.1 400"},
        {"version 8", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n", "HTTP/1.1 426"},
    };
    for (const auto& c : cases) {
        RawWsClient client(ep->ws->port());
        const auto answer = client.exchange_head(head + c.fields + "\r\n");
        EXPECT_TRUE(answer.starts_with(c.status)) << c.what << ": " << answer;
        if (std::string_view(c.status).ends_with("426")) {
            EXPECT_NE(answer.find("Sec-WebSocket-Version: 13"), std::string::npos) << c.what << ": " << answer;
        }
    }
    EXPECT_EQ(hub->clients(), 0u);

    RawWsClient good(ep->ws->port());
    RawWsClient pinging(ep->ws->port());
    ASSERT_TRUE(good.upgrade(target()));
    ASSERT_TRUE(pinging.upgrade(target()));
    ASSERT_TRUE(wait_clients(2));
    std::string flood;
    for (int i = 0; i < 2000; ++i) flood += frame(9, "p" + std::to_string(i));
    pinging.send_bytes(flood);
    server::ws_broadcast(*hub, "player:track-ended", json());
    EXPECT_EQ(good.next_text(), R"({"payload":null,"type":"player:track-ended"})");
    int pongs = 0;
    for (; pongs < 2000; ++pongs) {
        std::optional<RawWsClient::Frame> f;
        do f = pinging.next_frame();
        while (f && f->opcode == 1);
        ASSERT_TRUE(f) << pongs;
        ASSERT_EQ(f->opcode, 10);
        ASSERT_EQ(f->payload, "p" + std::to_string(pongs));
    }
}

}  // namespace

// Switching the LAN server off says goodbye to every phone listening: each
// gets the events already sent to it and then a Close, not a connection that just breaks,
// which apps take for a network fault and keep reconnecting to.
TEST_F(PushChannelFramesTest, StoppingTheServerSendsEveryClientItsEventsAndAClose) {
    std::vector<std::unique_ptr<RawWsClient>> clients;
    for (int i = 0; i < 100; ++i) {
        clients.push_back(std::make_unique<RawWsClient>(ep->ws->port()));
        ASSERT_TRUE(clients.back()->upgrade(target())) << i;
    }
    ASSERT_TRUE(wait_clients(clients.size()));
    for (int i = 0; i < 20; ++i) server::ws_broadcast(*hub, "player:position", json(i));
    lan->stop();
    for (std::size_t n = 0; n < clients.size(); ++n) {
        for (int i = 0; i < 20; ++i)
            ASSERT_EQ(clients[n]->next_text(), fmt::format(R"({{"payload":{},"type":"player:position"}})", i)) << n;
        EXPECT_EQ(clients[n]->close_code(), 0) << n;
    }
}
