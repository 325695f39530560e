#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "core/error.hpp"
#include "core/json.hpp"
#include "http/server.hpp"
#include "lib/openssl/tls.hpp"
#include "lib/openssl/x509.hpp"
#include "support/loopback_http.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

using namespace mavelin;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// The bytes a peer gets until the server ends the connection (or `limit` passes). The limit
// only bounds a server that never closes: a busy machine may take long over a correct one.
std::string read_until_closed(tcp::socket& s, std::chrono::milliseconds limit = test::kPatience) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    s.non_blocking(true);
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        beast::error_code ec;
        const auto n = s.read_some(asio::buffer(buf), ec);
        if (ec == asio::error::would_block) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        if (ec) break;
        got.append(buf, n);
    }
    return got;
}

// The bytes a peer gets up to and with `end`, or all of them when the connection ends first.
std::string read_through(tcp::socket& s, std::string_view end) {
    std::string got;
    char ch;
    beast::error_code ec;
    while (!got.ends_with(end) && s.read_some(asio::buffer(&ch, 1), ec) == 1) got.push_back(ch);
    return got;
}

std::string raw_exchange(std::uint16_t port, const std::string& request) {
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect(test::loopback_endpoint(port));
    asio::write(s, asio::buffer(request));
    return read_until_closed(s);
}

// The same over TLS (the certificate is not checked): the bytes decrypted until the server
// ends the connection, with or without a close_notify. `data_segments`, when given, gets
// how many TCP segments with data the connection received.
std::string tls_exchange(std::uint16_t port, const std::string& request, unsigned* data_segments = nullptr,
                         std::chrono::milliseconds limit = test::kPatience) {
    asio::io_context ioc;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.set_verify_mode(asio::ssl::verify_none);
    asio::ssl::stream<tcp::socket> s(ioc, ctx);
    s.next_layer().connect(test::loopback_endpoint(port));
    s.handshake(asio::ssl::stream_base::client);
    asio::write(s, asio::buffer(request));
    std::string got;
    std::array<char, 16384> buf;
    std::function<void()> read = [&] {
        s.async_read_some(asio::buffer(buf), [&](beast::error_code ec, std::size_t n) {
            got.append(buf.data(), n);
            if (!ec) read();
        });
    };
    read();
    ioc.run_for(limit);
    if (data_segments) {
        // The kernel's record goes on past the C library's.
        struct {
            tcp_info known;
            std::uint64_t pacing_rate, max_pacing_rate, bytes_acked, bytes_received;
            std::uint32_t segs_out, segs_in, notsent_bytes, min_rtt, data_segs_in;
        } info{};
        socklen_t size = sizeof info;
        ::getsockopt(s.next_layer().native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size);
        *data_segments = size == sizeof info ? info.data_segs_in : 0;
    }
    return got;
}

std::shared_ptr<const openssl::TlsServerConfig> test_tls_config() {
    static const auto cert = openssl::make_self_signed_certificate({"x", "x.local", "20200101000000Z", "20991231000000Z"});
    return openssl::TlsServerConfig::create(cert.certificate, cert.private_key);
}

// A connection from `source` (any 127.x address is this machine's) to the server.
std::unique_ptr<tcp::socket> connect_from(asio::io_context& ioc, const std::string& source, std::uint16_t port) {
    auto s = std::make_unique<tcp::socket>(ioc);
    s->open(tcp::v4());
    s->bind({asio::ip::make_address(source), 0});
    s->connect(test::loopback_endpoint(port));
    return s;
}

// The seconds since `start`.
double since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Served {
    explicit Served(http::Handler handler, http::ServerOptions options = {})
        : server(std::move(options), std::move(handler)) {
        server.start();
    }
    http::Server server;
    std::uint16_t port() const { return server.port(); }
};

// A server that answers every request with "1" and keeps the targets it served.
struct TargetsServed {
    std::mutex mutex;
    std::vector<std::string> served;
    Served server{[this](http::Request&& req, http::Exchange ex) {
        {
            std::lock_guard lock(mutex);
            served.emplace_back(req.target());
        }
        ex.respond(http::json_response(req.version(), http::Status::ok, "1"));
    }};
    std::uint16_t port() const { return server.port(); }
    // The targets served since the last call.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(served, {});
    }
};

// A body of `total` bytes handed out in pieces no larger than the buffer offered.
http::BodySource counting_source(std::size_t total) {
    auto left = std::make_shared<std::size_t>(total);
    return [left](std::span<char> out) {
        const auto n = std::min(out.size(), *left);
        std::fill_n(out.data(), n, 'b');
        *left -= n;
        return n;
    };
}

// What a user reads when a port is taken or an address is wrong (the browser mode's one
// line before it ends, the log the settings point to for the Remote API): the step and the
// system's words, nothing of the network library's own sources.
TEST(HttpServer, AServerThatCannotListenSaysWhyInTheSystemsWords) {
    Served first([](http::Request&&, http::Exchange) {});
    struct Case {
        std::string address;
        std::uint16_t port;
        std::string expected;
    };
    const Case cases[] = {
        {"127.0.0.1", first.port(),
         fmt::format("cannot listen on 127.0.0.1:{}: bind: Address already in use", first.port())},
        {"127.0.0.300", 0, "cannot listen on 127.0.0.300:0: address: Invalid argument"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        try {
            http::Server second({.address = c.address, .port = c.port}, [](http::Request&&, http::Exchange) {});
            ADD_FAILURE() << "listened";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), c.expected);
        }
    }
}

TEST(HttpServer, KeepsTheConnectionForTheNextRequestAndAnswersAThrowWith500) {
    Served s([](http::Request&& req, http::Exchange ex) {
        if (req.target() == "/throw") throw std::runtime_error("boom");
        ex.respond(http::json_response(req.version(), http::Status::ok, "\"" + std::string(req.target()) + "\""));
    });
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.connect(test::loopback_endpoint(s.port()));
    beast::flat_buffer buf;
    for (const std::string target : {"/a", "/b", "/throw", "/c"}) {
        bhttp::request<bhttp::empty_body> req{bhttp::verb::get, target, 11};
        bhttp::write(stream, req);
        bhttp::response<bhttp::string_body> res;
        bhttp::read(stream, buf, res);
        if (target == "/throw") {
            EXPECT_EQ(res.result(), http::Status::internal_server_error);
            EXPECT_EQ(res.body(), "\"Internal error\"");
        } else {
            EXPECT_EQ(res.result(), http::Status::ok);
            EXPECT_EQ(res.body(), "\"" + target + "\"");
            EXPECT_EQ(res[bhttp::field::cache_control], "no-store");
        }
    }
}

TEST(HttpServer, StreamedBodiesFollowTheirHeadAndTheProtocolVersion) {
    struct Case {
        const char* name;
        const char* request;
        bool with_length;
        const char* must_contain;
        bool body_expected;
    };
    const Case cases[] = {
        {"declared length", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", true, "Content-Length: 200000",
         true},
        {"chunked on 1.1", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false,
         "Transfer-Encoding: chunked", true},
        {"until close on 1.0", "GET / HTTP/1.0\r\n\r\n", false, "HTTP/1.0 200", true},
        {"HEAD keeps the length, sends nothing", "HEAD / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", true,
         "Content-Length: 200000", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::promise<std::string> ended;
        Served s([&](http::Request&& req, http::Exchange ex) {
            http::Response head{http::Status::ok, req.version()};
            if (c.with_length) head.content_length(200000);
            ex.respond_body(std::move(head), counting_source(200000),
                            [&](std::string error) { ended.set_value(std::move(error)); });
        });
        const auto got = raw_exchange(s.port(), c.request);
        const auto split = got.find("\r\n\r\n");
        ASSERT_NE(split, std::string::npos) << got;
        EXPECT_NE(got.substr(0, split).find(c.must_contain), std::string::npos) << got.substr(0, split);
        const auto body_bytes = static_cast<std::size_t>(std::count(got.begin() + split, got.end(), 'b'));
        EXPECT_EQ(body_bytes, c.body_expected ? 200000u : 0u);
        EXPECT_EQ(ended.get_future().get(), "");
    }
}

// A server whose head check refuses "/private" unread and lets any other body of up to
// 1000 bytes in.
http::ServerOptions refusing_private() {
    http::ServerOptions options;
    options.head_check = [](const http::Request& head, const asio::ip::address&, bool, http::HeadDecision decide) {
        if (head.target() == "/private")
            return decide(http::HeadVerdict::refuse(http::error_response(head.version(), http::Status::unauthorized, "no")));
        decide(http::HeadVerdict::read(1000));
    };
    return options;
}

// An answer to HEAD states the length of the body a GET would get and sends none of it,
// whoever wrote the answer: a byte of it would be read as the start of the next answer on
// the connection.
TEST(HttpServer, AnAnswerToHeadSendsNoBodyWhateverItHolds) {
    const auto options = refusing_private();
    Served s([](http::Request&& req, http::Exchange ex) {
        if (req.target() == "/throw") throw std::runtime_error("boom");
        ex.respond(http::json_response(req.version(), http::Status::ok, "\"" + std::string(req.target()) + "\""));
    }, options);
    struct Case {
        const char* target;
        const char* status;
        std::size_t length;  // of the body left out
        bool kept;           // the connection serves the request after it
    };
    const Case cases[] = {
        {"/answer", "HTTP/1.1 200", 9, true},
        {"/throw", "HTTP/1.1 500", 16, true},
        {"/private", "HTTP/1.1 401", 4, false},
    };
    const std::string next = "GET /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto got = raw_exchange(s.port(), std::string("HEAD ") + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n" + next);
        const auto split = got.find("\r\n\r\n");
        ASSERT_NE(split, std::string::npos) << got;
        EXPECT_EQ(got.rfind(c.status, 0), 0u) << got;
        EXPECT_NE(got.substr(0, split).find("Content-Length: " + std::to_string(c.length)), std::string::npos) << got;
        const auto after = got.substr(split + 4);
        if (c.kept)
            EXPECT_EQ(after.rfind("HTTP/1.1 200", 0), 0u) << got;
        else
            EXPECT_EQ(after, "") << got;
    }
}

// An answer that can have no content names no length for it: 204 may carry none at all, and
// a 304's would be read as the length of the file the client holds, by a cache or a player
// that takes it over into its stored copy. Either leaves the connection ready for the next.
TEST(HttpServer, AnAnswerWithoutContentNamesNoLengthForIt) {
    Served s([](http::Request&& req, http::Exchange ex) {
        if (req.target() == "/next") return ex.respond(http::json_response(req.version(), http::Status::ok, "1"));
        http::Response full{http::Status::ok, req.version()};
        full.set(http::beast_http::field::etag, "\"v1\"");
        full.content_length(1000);
        if (req.target() == "/unchanged") return ex.respond(http::not_modified(full));
        ex.respond(http::Response{http::Status::no_content, req.version()});
    });
    const std::string next = "GET /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    for (const char* target : {"/unchanged", "/nothing"}) {
        for (const char* method : {"GET", "HEAD"}) {
            SCOPED_TRACE(std::string(method) + " " + target);
            const auto got = raw_exchange(s.port(), std::string(method) + " " + target + " HTTP/1.1\r\nHost: x\r\n\r\n" + next);
            const auto split = got.find("\r\n\r\n");
            ASSERT_NE(split, std::string::npos) << got;
            EXPECT_EQ(got.substr(0, split).find("Content-Length"), std::string::npos) << got;
            EXPECT_EQ(got.rfind(target == std::string("/unchanged") ? "HTTP/1.1 304" : "HTTP/1.1 204", 0), 0u) << got;
            EXPECT_EQ(got.substr(split + 4).rfind("HTTP/1.1 200", 0), 0u) << got;
        }
    }
}

// Every answer says when it was made, in the one date form HTTP senders use: written
// whole, streamed, refused from its head and to a request that could not be read.
TEST(HttpServer, EveryAnswerCarriesItsDate) {
    const auto options = refusing_private();
    Served s([](http::Request&& req, http::Exchange ex) {
        if (req.target() == "/streamed") {
            auto sent = std::make_shared<bool>(false);
            return ex.respond_body(http::Response{http::Status::ok, req.version()}, [sent](std::span<char> out) {
                if (std::exchange(*sent, true)) return std::size_t{0};
                out[0] = 'x';
                return std::size_t{1};
            });
        }
        ex.respond(http::json_response(req.version(), http::Status::ok, "{}"));
    }, options);
    const char* requests[] = {
        "GET /answer HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
        "GET /streamed HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
        "HEAD /private HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET /answer HTTP/1.0\r\n\r\n",
        "GET\x01 / HTTP/1.1\r\n\r\n",
    };
    for (const char* request : requests) {
        SCOPED_TRACE(request);
        const auto before = std::chrono::system_clock::now() - std::chrono::seconds(1);
        const auto got = raw_exchange(s.port(), request);
        const auto after = std::chrono::system_clock::now() + std::chrono::seconds(1);
        const auto head = got.substr(0, got.find("\r\n\r\n"));
        const auto at = head.find("\r\nDate: ");
        ASSERT_NE(at, std::string::npos) << got;
        const auto value = head.substr(at + 8, head.find("\r\n", at + 2) - at - 8);
        ASSERT_EQ(value.size(), 29u) << value;  // "Sun, 06 Nov 1994 08:49:37 GMT"
        std::tm tm{};
        const char* end = strptime(value.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
        ASSERT_TRUE(end && *end == '\0') << value;
        const auto when = std::chrono::system_clock::from_time_t(timegm(&tm));
        EXPECT_GE(when, std::chrono::floor<std::chrono::seconds>(before)) << value;
        EXPECT_LE(when, after) << value;
    }
}

// A file slice goes out byte for byte (through the kernel on a plain connection, read and
// written in records, corked, over TLS), keeps the connection for the next request, sends
// nothing to HEAD, and a file shorter than the slice it was answered with ends the answer
// with an error and the connection with it.
TEST(HttpServer, FileSlicesArriveWholeAndAShrunkFileEndsTheConnection) {
    test::TempDir dir;
    const auto path = dir.path() / "f.bin";
    std::string content(3u << 20, '\0');  // larger than one sendfile turn
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    std::ofstream(path, std::ios::binary) << content;

    struct Case {
        const char* name;
        std::uint64_t offset, length;
        const char* method;
        bool whole;  // the answer ends well and the connection stays
    };
    const Case cases[] = {
        {"the whole file", 0, content.size(), "GET", true},
        {"a slice inside", 1000001, 1234567, "GET", true},
        {"HEAD: the length only", 5, 10, "HEAD", true},
        {"past the file's end", content.size() - 100, 1000, "GET", false},
    };
    for (const bool secure : {false, true})
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (secure ? " over TLS" : ""));
        http::ServerOptions options;
        if (secure) options.tls = test_tls_config();
        std::promise<std::string> ended;
        Served s([&](http::Request&& req, http::Exchange ex) {
            if (req.target() == "/next") return ex.respond(http::json_response(req.version(), http::Status::ok, "1"));
            auto fd = std::shared_ptr<int>(new int(::open(path.c_str(), O_RDONLY)), [](int* f) {
                ::close(*f);
                delete f;
            });
            http::Response head{http::Status::ok, req.version()};
            ex.respond_file(std::move(head), http::FileSlice{fd, *fd, c.offset, c.length},
                            [&](std::string error) { ended.set_value(std::move(error)); });
        }, options);
        std::string request = std::string(c.method) + " / HTTP/1.1\r\nHost: x\r\n\r\n";
        // Keep-alive: a second request on the same connection is answered once the first ended.
        if (c.whole) request += "GET /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        const auto got = secure ? tls_exchange(s.port(), request) : raw_exchange(s.port(), request);
        const auto split = got.find("\r\n\r\n");
        ASSERT_NE(split, std::string::npos) << got.substr(0, 200);
        EXPECT_NE(got.substr(0, split).find("Content-Length: " + std::to_string(c.length)), std::string::npos)
            << got.substr(0, split);
        const auto error = ended.get_future().get();
        if (!c.whole) {
            EXPECT_NE(error, "");
            EXPECT_EQ(got.substr(split + 4), content.substr(c.offset));
            continue;
        }
        EXPECT_EQ(error, "");
        const auto body = std::string(c.method) == "HEAD" ? std::string() : content.substr(c.offset, c.length);
        ASSERT_GE(got.size(), split + 4 + body.size());
        EXPECT_TRUE(got.compare(split + 4, body.size(), body) == 0);
        // The second answer follows right after the first body.
        EXPECT_EQ(got.compare(split + 4 + body.size(), 9, "HTTP/1.1 "), 0);
    }
}

// Each TLS record is written by itself; sent one segment each, a stream costs the peer a
// wake-up and an acknowledgement per 16 KiB. Over loopback (64 KiB segments) a file slice
// arrives in far fewer segments than it has records.
TEST(HttpServer, AFileSliceOverTlsArrivesInSegmentsLargerThanItsRecords) {
    test::TempDir dir;
    const auto path = dir.path() / "f.bin";
    const std::size_t size = 4u << 20;
    std::ofstream(path, std::ios::binary) << std::string(size, 'f');
    http::ServerOptions options;
    options.tls = test_tls_config();
    Served s([&](http::Request&& req, http::Exchange ex) {
        auto fd = std::shared_ptr<int>(new int(::open(path.c_str(), O_RDONLY)), [](int* f) {
            ::close(*f);
            delete f;
        });
        ex.respond_file(http::Response{http::Status::ok, req.version()}, http::FileSlice{fd, *fd, 0, size});
    }, options);
    unsigned segments = 0;
    const auto got = tls_exchange(s.port(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", &segments,
                                  std::chrono::seconds(30));
    ASSERT_EQ(got.size() - got.find("\r\n\r\n") - 4, size);
    const unsigned records = size / 16384;
    EXPECT_GT(segments, 0u);
    EXPECT_LT(segments, records / 2) << records << " records";
}

// A peer that hangs up while a file goes out ends that answer with an error, never the
// process: this test process keeps SIGPIPE's default, as a program that embeds the server
// may, and neither sendfile nor a TLS library's socket writes have a flag against the signal
// of their own.
TEST(HttpServer, APeerHangingUpMidFileEndsTheAnswerNotTheProcess) {
    const auto before = ::signal(SIGPIPE, SIG_DFL);
    ASSERT_NE(before, SIG_ERR);
    test::TempDir dir;
    const auto path = dir.path() / "f.bin";
    const std::size_t size = 32u << 20;
    std::ofstream(path, std::ios::binary) << std::string(size, 'f');
    constexpr int kPeers = 8;
    for (const bool secure : {false, true}) {
        SCOPED_TRACE(secure ? "over TLS" : "plain");
        std::array<std::promise<std::string>, kPeers> ended;
        std::atomic<int> next{0};
        http::ServerOptions options;
        if (secure) options.tls = test_tls_config();
        Served s([&](http::Request&& req, http::Exchange ex) {
            auto fd = std::shared_ptr<int>(new int(::open(path.c_str(), O_RDONLY)), [](int* f) {
                ::close(*f);
                delete f;
            });
            auto& mine = ended[static_cast<std::size_t>(next++)];
            ex.respond_file(http::Response{http::Status::ok, req.version()}, http::FileSlice{fd, *fd, 0, size},
                            [&mine](std::string error) { mine.set_value(std::move(error)); });
        }, options);
        asio::ssl::context client(asio::ssl::context::tls_client);
        client.set_verify_mode(asio::ssl::verify_none);
        for (int i = 0; i < kPeers; ++i) {
            asio::io_context ioc;
            asio::ssl::stream<tcp::socket> peer(ioc, client);
            peer.next_layer().connect(test::loopback_endpoint(s.port()));
            const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
            char buf[4096];
            if (secure) {
                peer.handshake(asio::ssl::stream_base::client);
                asio::write(peer, asio::buffer(request));
                peer.read_some(asio::buffer(buf));
            } else {
                asio::write(peer.next_layer(), asio::buffer(request));
                peer.next_layer().read_some(asio::buffer(buf));
            }
            // Unread bytes and no linger: the kernel answers the server's next segment with a reset.
            peer.next_layer().set_option(asio::socket_base::linger(true, 0));
            peer.next_layer().close();
            auto f = ended[static_cast<std::size_t>(i)].get_future();
            ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready) << i;
            EXPECT_NE(f.get(), "") << i;
        }
    }
    ::signal(SIGPIPE, before);
}

// A TLS peer behind a small window, reading a file three times the most a send buffer grows
// to here, fills the server's socket now and then, so records wait for room and are sent by
// a later call than the one that made them: the file still arrives byte for byte, and the
// connection serves the next request.
TEST(HttpServer, AFileSliceOverTlsToASlowReaderArrivesWhole) {
    test::TempDir dir;
    const auto path = dir.path() / "f.bin";
    std::string content(12u << 20, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 + i / 4099);
    std::ofstream(path, std::ios::binary) << content;
    http::ServerOptions options;
    options.tls = test_tls_config();
    std::promise<std::string> ended;
    Served s([&](http::Request&& req, http::Exchange ex) {
        if (req.target() == "/next") return ex.respond(http::json_response(req.version(), http::Status::ok, "1"));
        auto fd = std::shared_ptr<int>(new int(::open(path.c_str(), O_RDONLY)), [](int* f) {
            ::close(*f);
            delete f;
        });
        ex.respond_file(http::Response{http::Status::ok, req.version()},
                        http::FileSlice{fd, *fd, 7, content.size() - 7},
                        [&](std::string error) { ended.set_value(std::move(error)); });
    }, options);

    asio::io_context ioc;
    asio::ssl::context client(asio::ssl::context::tls_client);
    client.set_verify_mode(asio::ssl::verify_none);
    asio::ssl::stream<tcp::socket> peer(ioc, client);
    peer.next_layer().open(tcp::v4());
    // Set before connecting, so the window the server sees stays this small.
    peer.next_layer().set_option(asio::socket_base::receive_buffer_size(4096));
    peer.next_layer().connect(test::loopback_endpoint(s.port()));
    peer.handshake(asio::ssl::stream_base::client);
    asio::write(peer, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n"
                                               "GET /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
    std::string got;
    char buf[1024];  // a little at a time
    beast::error_code ec;
    while (!ec) got.append(buf, peer.read_some(asio::buffer(buf), ec));
    const auto split = got.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos);
    EXPECT_EQ(ended.get_future().get(), "");
    const std::size_t length = content.size() - 7;
    ASSERT_GE(got.size(), split + 4 + length);
    EXPECT_TRUE(got.compare(split + 4, length, content, 7, length) == 0);
    EXPECT_EQ(got.compare(split + 4 + length, 9, "HTTP/1.1 "), 0);
}

// A peer of `port`, plain or over TLS (the certificate is not checked), behind a receive
// window of 4 KiB, so what it leaves unread backs up into the server soon.
struct NarrowPeer {
    NarrowPeer(asio::io_context& ioc, asio::ssl::context& client, std::uint16_t port, bool tls)
        : stream(ioc, client), secure(tls) {
        stream.next_layer().open(tcp::v4());
        // Set before connecting, so the window the server sees stays this small.
        stream.next_layer().set_option(asio::socket_base::receive_buffer_size(4096));
        stream.next_layer().connect(test::loopback_endpoint(port));
        if (secure) stream.handshake(asio::ssl::stream_base::client);
    }
    void write(const std::string& bytes) {
        if (secure)
            asio::write(stream, asio::buffer(bytes));
        else
            asio::write(stream.next_layer(), asio::buffer(bytes));
    }
    std::size_t read_some(asio::mutable_buffer into, beast::error_code& ec) {
        return secure ? stream.read_some(into, ec) : stream.next_layer().read_some(into, ec);
    }
    asio::ssl::stream<tcp::socket> stream;
    bool secure;
};

// The answer of a server whose every request but "/next" proves its caller and is answered
// with `size` bytes, of the file at `path` or pulled from a source; `ended` is told how.
http::Handler proven_long_answers(const std::filesystem::path& path, std::size_t size, bool from_file,
                                  std::promise<std::string>& ended) {
    return [&path, size, from_file, &ended](http::Request&& req, http::Exchange ex) {
        if (req.target() == "/next") return ex.respond(http::json_response(req.version(), http::Status::ok, "1"));
        ex.authenticated();
        http::Response head{http::Status::ok, req.version()};
        auto done = [&ended](std::string error) { ended.set_value(std::move(error)); };
        if (!from_file) {
            head.content_length(size);
            return ex.respond_body(std::move(head), counting_source(size), done);
        }
        auto fd = std::shared_ptr<int>(new int(::open(path.c_str(), O_RDONLY)), [](int* f) {
            ::close(*f);
            delete f;
        });
        ex.respond_file(std::move(head), http::FileSlice{fd, *fd, 0, size}, done);
    };
}

// Runs `check` once for each road a long answer's body goes out by (a file or a pulled body,
// plain or over TLS): a server whose proven answers are `size` bytes, that cuts one its peer
// takes nothing of for a second and gives an address `per_peer` places (0: any), and a peer
// connected to it that reads only as much as it asks for.
void each_road_of_a_long_answer(std::size_t size, std::size_t per_peer,
                                const std::function<void(Served&, NarrowPeer&, bool secure, std::promise<std::string>& ended)>& check) {
    test::TempDir dir;
    const auto path = dir.path() / "f.bin";
    std::ofstream(path, std::ios::binary) << std::string(size, 'b');
    asio::ssl::context client(asio::ssl::context::tls_client);
    client.set_verify_mode(asio::ssl::verify_none);
    for (const bool secure : {false, true})
    for (const bool from_file : {true, false}) {
        SCOPED_TRACE(std::string(from_file ? "a file" : "a pulled body") + (secure ? " over TLS" : ""));
        http::ServerOptions options;
        if (secure) options.tls = test_tls_config();
        options.write_stall_seconds = 1;
        options.max_connections_per_peer = per_peer;
        std::promise<std::string> ended;
        Served s(proven_long_answers(path, size, from_file, ended), options);
        asio::io_context ioc;
        NarrowPeer peer(ioc, client, s.port(), secure);
        check(s, peer, secure, ended);
    }
}

// A phone that falls asleep mid-stream, or a renderer that loses its power, stops reading
// and never hangs up. Its caller proved its token, so its place is never given to another:
// the answer is cut off once the peer has taken nothing for a while, and the peer gets the
// place back, whichever way the body goes out.
TEST(HttpServer, AProvenAnswerThePeerStopsTakingIsCutOffAndItsPlaceComesBack) {
    const std::size_t size = 16u << 20;  // far more than the socket buffers of both sides hold
    each_road_of_a_long_answer(size, 1, [&](Served& s, NarrowPeer& peer, bool secure, std::promise<std::string>& ended) {
        peer.write("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        char buf[4096];
        beast::error_code ec;
        ASSERT_GT(peer.read_some(asio::buffer(buf), ec), 0u) << ec.message();
        // From here on the peer reads nothing and keeps its connection open.
        auto f = ended.get_future();
        ASSERT_EQ(f.wait_for(test::kPatience), std::future_status::ready) << "the stalled answer was never cut off";
        EXPECT_NE(f.get().find("timeout"), std::string::npos);
        // The same address is served again: the stalled connection's place was its only one.
        std::string got;
        test::wait_until([&] {
            try {
                got = secure ? tls_exchange(s.port(), "GET /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                             : raw_exchange(s.port(), "GET /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
            } catch (const std::exception&) {
                got.clear();  // refused during the handshake
            }
            return !got.empty();
        });
        EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
    });
}

// A renderer buffering at playback speed takes a little now and then, and a long answer
// then takes far longer in all than the stall it is allowed: such a peer is never cut off.
TEST(HttpServer, APeerReadingSlowlyButSteadilyGetsItsWholeAnswer) {
    const std::size_t size = 8u << 20;  // twice the most a send buffer grows to here
    each_road_of_a_long_answer(size, 0, [&](Served&, NarrowPeer& peer, bool, std::promise<std::string>& ended) {
        peer.write("GET / HTTP/1.1\r\nHost: x\r\n\r\nGET /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        // 128 KiB, then a pause a twentieth of the stall allowed: some three seconds in all.
        std::string got;
        char buf[16384];
        beast::error_code ec;
        while (!ec) {
            for (std::size_t taken = 0; taken < (128u << 10) && !ec;) {
                const auto n = peer.read_some(asio::buffer(buf), ec);
                got.append(buf, n);
                taken += n;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_EQ(ended.get_future().get(), "");
        const auto split = got.find("\r\n\r\n");
        ASSERT_NE(split, std::string::npos);
        ASSERT_GE(got.size(), split + 4 + size);
        EXPECT_EQ(got.find_first_not_of('b', split + 4), split + 4 + size);
        EXPECT_EQ(got.compare(split + 4 + size, 9, "HTTP/1.1 "), 0);
    });
}

TEST(HttpServer, RefusesABodyFromItsHeadWithoutReadingIt) {
    std::atomic<int> handled{0};
    http::ServerOptions options;
    options.body_limit = 1000;
    options.head_check = [](const http::Request& head, const asio::ip::address&, bool, http::HeadDecision decide) {
        if (head.target() == "/private")
            return decide(http::HeadVerdict::refuse(http::error_response(head.version(), http::Status::unauthorized, "no")));
        decide(http::HeadVerdict::read(1000));
    };
    Served s([&](http::Request&& req, http::Exchange ex) {
        ++handled;
        ex.respond(http::json_response(req.version(), http::Status::ok, std::to_string(req.body().size())));
    }, options);

    // A body the check refuses is never taken for a request of its own: the connection ends.
    const std::string smuggled = "GET /after HTTP/1.1\r\nHost: x\r\n\r\n";
    auto got = raw_exchange(s.port(), "POST /private HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                          std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled);
    EXPECT_EQ(got.rfind("HTTP/1.1 401", 0), 0u) << got;
    EXPECT_EQ(got.find("HTTP/1.1 200"), std::string::npos) << got;

    got = raw_exchange(s.port(), "POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n");
    EXPECT_EQ(got.rfind("HTTP/1.1 413", 0), 0u) << got;
    EXPECT_NE(got.find("\"request body too large\""), std::string::npos);
    EXPECT_EQ(handled.load(), 0);

    got = raw_exchange(s.port(), "POST /fits HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 1000\r\n\r\n" +
                                     std::string(1000, 'x'));
    EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
    EXPECT_EQ(handled.load(), 1);
}

// A request whose body has no length that can be told (RFC 9112, 6.3) ends its connection
// unserved: what follows its head, taken for a request of its own, could be anything.
TEST(HttpServer, ARequestWhoseBodyLengthCannotBeToldEndsTheConnection) {
    TargetsServed s;
    const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    const char* heads[] = {
        "Transfer-Encoding: chunked, gzip",          // the chunked coding not the last one
        "Transfer-Encoding: gzip",                   // no chunked coding at all
        "Transfer-Encoding: chunked\r\nContent-Length: 5",
        "Content-Length: 5\r\nContent-Length: 6",
    };
    for (const auto* head : heads) {
        SCOPED_TRACE(head);
        const auto got = raw_exchange(s.port(), std::string("POST /first HTTP/1.1\r\nHost: x\r\n") + head + "\r\n\r\n" + smuggled);
        EXPECT_EQ(got.find("HTTP/1.1 200"), std::string::npos) << got;
        const auto served = s.take();
        EXPECT_TRUE(served.empty()) << served.front();
    }
}

// A request the server cannot read gets the answer the protocol names for it before its
// connection ends (RFC 9112: a body whose length cannot be told, or two lengths, is a 400),
// rather than a connection closed with nothing said; what followed it is never served.
TEST(HttpServer, AnUnreadableRequestIsAnsweredBeforeItsConnectionEnds) {
    TargetsServed s;
    const std::string next = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";
    struct Case {
        const char* name;
        std::string request;
        const char* status;
    };
    const Case cases[] = {
        {"a request line that is none", "HELLO THERE\r\n\r\n", "HTTP/1.1 400"},
        {"a field without its colon", "GET / HTTP/1.1\r\nHost x\r\n\r\n", "HTTP/1.1 400"},
        {"a transfer coding that does not end in chunked",
         "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", "HTTP/1.1 400"},
        {"two lengths", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello",
         "HTTP/1.1 400"},
        {"a chunk size that is no number",
         "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 400"},
        {"head fields past the limit",
         "GET / HTTP/1.1\r\nHost: x\r\nCookie: " + std::string(12000, 'c') + "\r\n\r\n", "HTTP/1.1 431"},
        // Longer than the read buffer: the parser has taken the lines before it by then.
        {"one field line of 64 KiB",
         "GET / HTTP/1.1\r\nHost: x\r\nCookie: " + std::string(64 * 1024, 'c') + "\r\n\r\n", "HTTP/1.1 431"},
        {"a request target past the limit", "GET /" + std::string(12000, 't') + " HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 414"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = raw_exchange(s.port(), c.request + next);
        EXPECT_EQ(got.rfind(c.status, 0), 0u) << got.substr(0, 200);
        EXPECT_NE(got.find("Connection: close"), std::string::npos) << got.substr(0, 200);
        EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << "one answer only: " << got.substr(0, 400);
        const auto served = s.take();
        EXPECT_TRUE(served.empty()) << served.front();
    }
}

// A target in absolute form is served as its path and query, its authority taking the Host
// field's place; one in origin form keeps both as sent.
TEST(HttpServer, ATargetInAbsoluteFormIsServedAsItsPath) {
    Served s([](http::Request&& req, http::Exchange ex) {
        const std::string seen = std::string(req.target()) + " " + std::string(req[bhttp::field::host]);
        ex.respond(http::json_response(req.version(), http::Status::ok, json(seen).dump()));
    });
    const struct {
        const char* target;
        const char* seen;
    } cases[] = {
        {"http://127.0.0.1:9/stream?token=a%2Fb", "/stream?token=a%2Fb 127.0.0.1:9"},
        {"HTTPS://user@Box.local/rest/ping.view", "/rest/ping.view Box.local"},
        {"http://box?x=1", "/?x=1 box"},
        {"http://box", "/ box"},
        {"/plain?x=1", "/plain?x=1 sent"},
        {"httpx://box/a", "httpx://box/a sent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto got = raw_exchange(s.port(), std::string("GET ") + c.target +
                                                    " HTTP/1.1\r\nHost: sent\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got.substr(0, 200);
        EXPECT_NE(got.find(json(c.seen).dump()), std::string::npos) << got;
    }
}

// A client that asks to be told before it sends its body hears "100 Continue" only once
// the head is accepted; a refused one hears the refusal instead and need send nothing.
TEST(HttpServer, AClientWaitingToSendItsBodyIsToldOnlyWhenTheHeadIsAccepted) {
    const auto options = refusing_private();
    Served s([](http::Request&& req, http::Exchange ex) {
        ex.respond(http::json_response(req.version(), http::Status::ok, std::to_string(req.body().size())));
    }, options);
    auto head = [](const std::string& target, std::size_t length) {
        return "POST " + target + " HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nConnection: close\r\n"
               "Content-Length: " + std::to_string(length) + "\r\n\r\n";
    };

    asio::io_context ioc;
    tcp::socket c(ioc);
    c.connect(test::loopback_endpoint(s.port()));
    asio::write(c, asio::buffer(head("/fits", 5)));
    std::string interim;
    {
        // Only the interim answer can come before the body is sent; wait for its end.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        c.non_blocking(true);
        char ch;
        while (!interim.ends_with("\r\n\r\n") && std::chrono::steady_clock::now() < deadline) {
            beast::error_code ec;
            if (c.read_some(asio::buffer(&ch, 1), ec) == 1) interim.push_back(ch);
            else if (ec == asio::error::would_block) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            else break;
        }
        c.non_blocking(false);
    }
    EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
    asio::write(c, asio::buffer(std::string("hello")));
    auto got = read_until_closed(c);
    EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\n5")) << got;

    for (const auto& [request, status] : {std::pair{head("/private", 5), "HTTP/1.1 401"}, {head("/big", 1001), "HTTP/1.1 413"}}) {
        got = raw_exchange(s.port(), request);
        EXPECT_EQ(got.rfind(status, 0), 0u) << got;
        EXPECT_EQ(got.find("100 Continue"), std::string::npos) << got;
    }
}

// A client that sends its whole body before it reads, as many do, reads the refusal of it:
// closing on its unread bytes would reset the connection under the answer. Over TLS the
// rest of the body is dropped undecrypted, after the session that answered is gone.
TEST(HttpServer, ARefusedBodySentAnywayStillGetsItsAnswerRead) {
    for (const bool secure : {false, true}) {
        SCOPED_TRACE(secure ? "over TLS" : "plain");
        http::ServerOptions options;
        options.head_check = [](const http::Request&, const asio::ip::address&, bool, http::HeadDecision decide) {
            decide(http::HeadVerdict::read(1000));
        };
        if (secure) options.tls = test_tls_config();
        Served s([](http::Request&& req, http::Exchange ex) {
            ex.respond(http::json_response(req.version(), http::Status::ok, "{}"));
        }, options);
        // More than the sockets' buffers hold between the two ends.
        const std::string body(32u << 20, 'x');
        const std::string request =
            "POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        std::string got;
        if (secure) {
            got = tls_exchange(s.port(), request, nullptr, std::chrono::seconds(30));
        } else {
            asio::io_context ioc;
            tcp::socket c(ioc);
            c.connect(test::loopback_endpoint(s.port()));
            beast::error_code ec;
            asio::write(c, asio::buffer(request), ec);
            EXPECT_FALSE(ec) << ec.message();
            got = read_until_closed(c, std::chrono::seconds(30));
        }
        EXPECT_EQ(got.rfind("HTTP/1.1 413", 0), 0u) << got.substr(0, 200);
    }
}

// A handler that works on another thread (a statement, a slow file) may still hold its
// request when the server is switched off: answering it then goes nowhere, and letting it
// go ends the connection without touching what the server freed.
TEST(HttpServer, ARequestStillHandledWhenItsServerIsGoneEndsWithoutHarm) {
    std::promise<http::Exchange> taken;
    auto served = std::make_unique<Served>([&](http::Request&&, http::Exchange ex) { taken.set_value(ex); });
    asio::io_context ioc;
    tcp::socket c(ioc);
    c.connect(test::loopback_endpoint(served->port()));
    asio::write(c, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
    auto ex = std::make_optional(taken.get_future().get());
    served.reset();
    EXPECT_EQ(read_until_closed(c), "");
    ex->respond(http::json_response(11, http::Status::ok, "1"));
    ex.reset();
}

TEST(HttpServer, AConnectionBeyondTheCapIsClosedAtOnceAndItsPlaceComesBack) {
    http::ServerOptions options;
    options.max_connections = 1;
    // The holder's request is under way: it is no idle connection to make room with.
    std::promise<http::Exchange> held;
    std::atomic<bool> first{true};
    Served s([&](http::Request&& req, http::Exchange ex) {
        if (first.exchange(false)) return held.set_value(ex);
        ex.respond(http::json_response(req.version(), http::Status::ok, "1"));
    }, options);
    asio::io_context ioc;
    {
        tcp::socket holder(ioc);
        holder.connect(test::loopback_endpoint(s.port()));
        asio::write(holder, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
        auto pending = held.get_future().get();
        tcp::socket extra(ioc);
        extra.connect(test::loopback_endpoint(s.port()));
        asio::write(extra, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
        EXPECT_EQ(read_until_closed(extra, std::chrono::seconds(2)), "");
    }
    // The holder went: its place is free again.
    std::string got;
    test::wait_until([&] {
        got = raw_exchange(s.port(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        return !got.empty();
    });
    EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
}

// When every place is taken, a newcomer gets the place of the connection that has waited
// longest without proving anything; one whose caller proved credentials keeps its place.
TEST(HttpServer, AFullServerMakesRoomWithTheLongestWaitingUnprovenConnection) {
    http::ServerOptions options;
    options.places = std::make_shared<http::ConnectionPlaces>(3, 0);
    const auto places = options.places;
    Served s([](http::Request&& req, http::Exchange ex) {
        if (req.target() == "/login") ex.authenticated();
        ex.respond(http::json_response(req.version(), http::Status::ok, "1"));
    }, options);
    asio::io_context ioc;
    auto request = [](tcp::socket& c, const std::string& target) {
        asio::write(c, asio::buffer("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        beast::flat_buffer buf;
        bhttp::response<bhttp::string_body> res;
        beast::error_code ec;
        bhttp::read(c, buf, res, ec);
        return ec ? 0u : res.result_int();
    };
    tcp::socket proven(ioc), oldest(ioc), newer(ioc);
    proven.connect(test::loopback_endpoint(s.port()));
    ASSERT_EQ(request(proven, "/login"), 200u);
    oldest.connect(test::loopback_endpoint(s.port()));
    // The server takes connections one after another: once it holds `oldest`, `oldest` is
    // waiting before `newer` arrives.
    ASSERT_TRUE(test::wait_until([&] { return places->open() == 2; })) << places->open();
    newer.connect(test::loopback_endpoint(s.port()));
    ASSERT_EQ(request(newer, "/"), 200u);  // kept alive, waiting for its next request, unproven

    // Each newcomer stays, kept alive: the second one's room comes from `newer`.
    std::vector<std::unique_ptr<tcp::socket>> comers;
    for (int round = 0; round < 2; ++round) {
        comers.push_back(std::make_unique<tcp::socket>(ioc));
        comers.back()->connect(test::loopback_endpoint(s.port()));
        EXPECT_EQ(request(*comers.back(), "/"), 200u) << "round " << round;
    }
    // The two unproven ones made room, the longest-waiting first; the proven one stays.
    EXPECT_EQ(read_until_closed(oldest, std::chrono::seconds(2)), "");
    EXPECT_EQ(read_until_closed(newer, std::chrono::seconds(2)), "");
    EXPECT_EQ(request(proven, "/"), 200u);
    EXPECT_EQ(request(*comers.back(), "/"), 200u);
}

// An unproven connection that has sent something is no more entitled to its place than an
// idle one: a head left without its body, a head still being judged and a refused body
// being read away each make room for a newcomer. A head whose check found its caller
// proven keeps its place, though its body is as slow.
TEST(HttpServer, AnUnprovenConnectionMakesRoomWhateverItHasSent) {
    struct Case {
        const char* name;
        std::string sent;
        bool proven;
    };
    const Case cases[] = {
        {"a head without its body", "POST /wait HTTP/1.1\r\nHost: x\r\nContent-Length: 4000\r\n\r\n", false},
        {"a head still being judged", "POST /judging HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n", false},
        {"a refused body being read away",
         "POST /closed HTTP/1.1\r\nHost: x\r\nContent-Length: 40000\r\n\r\n" + std::string(1000, 'x'), false},
        {"a proven caller's head without its body", "POST /proven HTTP/1.1\r\nHost: x\r\nContent-Length: 4000\r\n\r\n",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> judged{0};
        std::vector<http::HeadDecision> undecided;
        std::mutex undecided_mutex;
        http::ServerOptions options;
        options.places = std::make_shared<http::ConnectionPlaces>(1, 0);
        const auto places = options.places;
        options.head_check = [&](const http::Request& head, const asio::ip::address&, bool, http::HeadDecision decide) {
            const auto target = head.target();
            if (target == "/judging") {
                std::lock_guard lock(undecided_mutex);
                undecided.push_back(std::move(decide));
            } else if (target == "/closed") {
                decide(http::HeadVerdict::refuse(http::error_response(head.version(), http::Status::forbidden, "closed")));
            } else {
                decide(http::HeadVerdict::read(
                    4000, std::nullopt, target == "/proven" ? http::Caller::proven : http::Caller::unproven));
            }
            ++judged;
        };
        Served s([](http::Request&& req, http::Exchange ex) {
            ex.respond(http::json_response(req.version(), http::Status::ok, "1"));
        }, options);
        asio::io_context ioc;
        tcp::socket holder(ioc);
        holder.connect(test::loopback_endpoint(s.port()));
        asio::write(holder, asio::buffer(c.sent));
        ASSERT_TRUE(test::wait_until([&] { return judged.load() == 1; }));
        if (c.sent.starts_with("POST /closed")) {
            // The refusal has gone out: what is left is the reading away.
            const auto answer = read_through(holder, "\"closed\"");
            ASSERT_EQ(answer.rfind("HTTP/1.1 403", 0), 0u) << answer;
        }
        const auto got = raw_exchange(s.port(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        if (c.proven) {
            EXPECT_EQ(got, "") << "the proven caller's place was given away";
            EXPECT_EQ(places->open(), 1u);
        } else {
            EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
            EXPECT_EQ(read_until_closed(holder), "") << "the holder was not closed";
        }
        std::lock_guard lock(undecided_mutex);
        undecided.clear();
    }
}

// A stranger that sends requests one after another and never reads an answer leaves the
// server writing to it for as long as it likes: that write waits on the peer as an idle
// connection does, and its place goes to a newcomer when none other is free.
TEST(HttpServer, AnUnprovenPeerThatNeverReadsItsAnswersMakesRoom) {
    http::ServerOptions options;
    options.places = std::make_shared<http::ConnectionPlaces>(1, 0);
    std::atomic<int> answered{0};
    // Answers large enough to fill the server's side of the connection in a few.
    const std::string large(256 * 1024, 'a');
    Served s([&](http::Request&& req, http::Exchange ex) {
        ++answered;
        ex.respond(http::json_response(req.version(), http::Status::ok, large));
    }, options);
    asio::io_context ioc;
    tcp::socket stalled(ioc);
    stalled.open(tcp::v4());
    // Small buffers, so the answers back up into the server soon.
    stalled.set_option(asio::socket_base::receive_buffer_size(4096));
    stalled.set_option(asio::socket_base::send_buffer_size(4096));
    stalled.connect(test::loopback_endpoint(s.port()));
    stalled.non_blocking(true);
    std::string pipeline;
    for (int i = 0; i < 256; ++i) pipeline += "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    // Until the server takes no more: it is stuck writing answers nobody reads.
    for (;;) {
        beast::error_code ec;
        stalled.write_some(asio::buffer(pipeline), ec);
        if (ec == asio::error::would_block) break;
        ASSERT_FALSE(ec) << ec.message();
    }
    // The server has stopped taking requests: only a stalled write holds it up now.
    ASSERT_TRUE(test::wait_until([&] {
        const int before = answered.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return answered.load() == before;
    }));
    std::string got;
    test::wait_until([&] {
        got = raw_exchange(s.port(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        return !got.empty();
    });
    EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
}

// A refused body is read away so that the refusal is not overtaken by a reset, but only for
// a while in all: a peer that sends a byte now and then, never falling silent for long,
// must not hold its connection for ever.
TEST(HttpServer, ARefusedBodyTrickledInIsReadAwayForAWhileOnly) {
    http::ServerOptions options;
    options.places = std::make_shared<http::ConnectionPlaces>(0, 0);
    const auto places = options.places;
    options.body_limit = 1000;
    Served s([](http::Request&& req, http::Exchange ex) {
        ex.respond(http::json_response(req.version(), http::Status::ok, "1"));
    }, options);
    asio::io_context ioc;
    tcp::socket c(ioc);
    c.connect(test::loopback_endpoint(s.port()));
    asio::write(c, asio::buffer(std::string("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 41943040\r\n\r\n")));
    const auto answer = read_through(c, "\"request body too large\"");
    ASSERT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer;
    ASSERT_EQ(places->open(), 1u);
    // A byte a second, well within any silence the server allows.
    auto next = std::chrono::steady_clock::now();
    const bool closed = test::wait_until([&] {
        if (places->open() == 0) return true;
        if (std::chrono::steady_clock::now() >= next) {
            beast::error_code ignored;
            asio::write(c, asio::buffer("x", 1), ignored);
            next += std::chrono::seconds(1);
        }
        return false;
    });
    EXPECT_TRUE(closed) << "a trickled body was read away for as long as it came";
}

// Servers that share their places share the cap, and a kept-alive connection whose caller
// proved nothing waits only briefly for its next request.
TEST(HttpServer, SharedPlacesAndTheShortWaitOfAnUnprovenConnection) {
    auto places = std::make_shared<http::ConnectionPlaces>(1, 0);
    std::promise<http::Exchange> held;
    http::ServerOptions one;
    one.places = places;
    Served a([&](http::Request&&, http::Exchange ex) { held.set_value(ex); }, one);
    http::ServerOptions two;
    two.places = places;
    two.idle_seconds = 30;
    two.unauthenticated_idle_seconds = 1;  // far apart, so that a slow machine cannot mix them up
    Served b([](http::Request&& req, http::Exchange ex) {
        if (req.target() == "/login") ex.authenticated();
        ex.respond(http::json_response(req.version(), http::Status::ok, "1"));
    }, two);
    asio::io_context ioc;
    {
        tcp::socket busy(ioc);
        busy.connect(test::loopback_endpoint(a.port()));
        asio::write(busy, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
        auto pending = held.get_future().get();
        EXPECT_EQ(raw_exchange(b.port(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"), "")
            << "the other server's connection holds the one place";
    }
    std::string got;
    test::wait_until([&] {
        got = raw_exchange(b.port(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        return !got.empty();
    });
    EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;

    for (const bool login : {false, true}) {
        tcp::socket c(ioc);
        test::wait_until([&] {
            beast::error_code ec;
            c.close(ec);
            c.connect(test::loopback_endpoint(b.port()));
            asio::write(c, asio::buffer(std::string(login ? "GET /login" : "GET /") + " HTTP/1.1\r\nHost: x\r\n\r\n"));
            beast::flat_buffer buf;
            bhttp::response<bhttp::string_body> res;
            bhttp::read(c, buf, res, ec);
            return !ec;
        });
        const auto start = std::chrono::steady_clock::now();
        const auto rest = read_until_closed(c, std::chrono::seconds(login ? 3 : 25));
        EXPECT_EQ(rest, "");
        if (login)
            EXPECT_GE(since(start), 2.5) << "a proven connection keeps the long idle time";
        else
            EXPECT_LT(since(start), 20.0) << "an unproven connection waits its short time, not the long one";
    }
}

// A client that stops sending (its read side ends) while a large message is still being
// written to it: the write in flight must keep its message until it ends (the sanitizer
// build reports a freed one), and a client that stays gets every message.
TEST(HttpServer, WebSocketClientsLeavingMidWriteLeaveTheOthersWhole) {
    http::WebSocketGroup group;
    Served s([&](http::Request&& req, http::Exchange ex) {
        ex.upgrade(std::move(req), 64, [&](std::shared_ptr<http::WebSocketClient> c) { group.add(c); });
    });
    auto connect = [&](asio::io_context& ioc) {
        auto ws = std::make_unique<websocket::stream<beast::tcp_stream>>(ioc);
        beast::get_lowest_layer(*ws).connect(test::loopback_endpoint(s.port()));
        ws->handshake("127.0.0.1", "/");
        return ws;
    };
    auto wait_size = [&](std::size_t n) { return test::wait_until([&] { return group.size() == n; }); };
    asio::io_context ioc;
    auto stays = connect(ioc);
    ASSERT_TRUE(wait_size(1));
    // Far more than the loopback socket buffers hold, so the write to the leaver is in flight.
    const std::string big(8 * 1024 * 1024, 'm');
    beast::flat_buffer buf;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        auto leaver = connect(ioc);
        ASSERT_TRUE(wait_size(2));
        const std::string message = big + std::to_string(round);
        group.broadcast(message);
        buf.clear();
        stays->read(buf);
        EXPECT_EQ(buf.size(), message.size());
        auto& socket = beast::get_lowest_layer(*leaver).socket();
        char some[1024];
        asio::read(socket, asio::buffer(some));
        socket.shutdown(tcp::socket::shutdown_send);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Now take the rest: the server goes on writing the message it was sending.
        std::size_t rest = 0;
        beast::error_code ec;
        char chunk[65536];
        while (!ec) rest += socket.read_some(asio::buffer(chunk), ec);
        EXPECT_GT(rest, 0u);
        socket.close();
        ASSERT_TRUE(wait_size(1));
        group.broadcast("after " + std::to_string(round));
        buf.clear();
        stays->read(buf);
        EXPECT_EQ(beast::buffers_to_string(buf.data()), "after " + std::to_string(round));
    }
    s.server.stop();
    beast::error_code ec;
    buf.clear();
    stays->read(buf, ec);
    EXPECT_TRUE(ec) << "a stopped server ends its WebSocket clients";
}

// Each request gets the limit its head earns, decided on the server's thread or later from
// another one; a refusal comes while the peer has sent nothing of its body.
TEST(HttpServer, EachRequestGetsTheBodyLimitItsHeadEarns) {
    std::atomic<int> handled{0};
    http::ServerOptions options;
    options.head_check = [](const http::Request& head, const asio::ip::address&, bool, http::HeadDecision decide) {
        const auto version = head.version();
        if (head.target() == "/small")
            return decide(http::HeadVerdict::read(
                10, http::error_response(version, http::Status::bad_request, "body too large")));
        const bool refuse = head.target() == "/refuse";
        std::thread([decide, refuse, version] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            decide(refuse ? http::HeadVerdict::refuse(http::error_response(version, http::Status::unauthorized, "no"))
                          : http::HeadVerdict::read(100000));
        }).detach();
    };
    Served s([&](http::Request&& req, http::Exchange ex) {
        ++handled;
        ex.respond(http::json_response(req.version(), http::Status::ok, std::to_string(req.body().size())));
    }, options);

    struct Case {
        const char* name;
        std::string request;
        const char* status;
        const char* body;
    };
    const Case cases[] = {
        {"refused while the body is still to come",
         "POST /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 41943040\r\n\r\n", "HTTP/1.1 401", "\"no\""},
        {"declared longer than the route takes", "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n",
         "HTTP/1.1 400", "\"body too large\""},
        {"sent longer in chunks",
         "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n12345678\r\n8\r\n12345678\r\n0\r\n\r\n",
         "HTTP/1.1 400", "\"body too large\""},
        {"within the limit decided later",
         "POST /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 50000\r\n\r\n" + std::string(50000, 'x'),
         "HTTP/1.1 200", "50000"},
        {"within the small limit", "POST /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 10\r\n\r\n0123456789",
         "HTTP/1.1 200", "10"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = raw_exchange(s.port(), c.request);
        EXPECT_EQ(got.rfind(c.status, 0), 0u) << got;
        EXPECT_TRUE(got.ends_with(std::string("\r\n\r\n") + c.body)) << got;
    }
    EXPECT_EQ(handled.load(), 2);
}

// Only proven callers' bodies are counted: the budget is for what they may send, and
// strangers' bodies, however many, must not use it up.
TEST(HttpServer, BodiesInFlightStayWithinTheirBudget) {
    http::ServerOptions options;
    options.body_budget = std::make_shared<http::BodyBudget>(1000);
    const auto budget = options.body_budget;
    options.head_check = [](const http::Request& head, const asio::ip::address&, bool, http::HeadDecision decide) {
        decide(http::HeadVerdict::read(
            1000, std::nullopt, head.target() == "/stranger" ? http::Caller::unproven : http::Caller::proven));
    };
    Served s([](http::Request&& req, http::Exchange ex) {
        ex.respond(http::json_response(req.version(), http::Status::ok, std::to_string(req.body().size())));
    }, options);
    auto post = [](std::size_t length) {
        return "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " + std::to_string(length) +
               "\r\n\r\n" + std::string(length, 'x');
    };
    asio::io_context ioc;
    // A stranger's body that may be sent (told so by the "100 Continue") and never comes
    // takes nothing of the budget.
    tcp::socket stranger(ioc);
    stranger.connect(test::loopback_endpoint(s.port()));
    asio::write(stranger, asio::buffer(std::string(
                              "POST /stranger HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 1000\r\n\r\n")));
    ASSERT_EQ(read_through(stranger, "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    EXPECT_EQ(budget->left(), 1000u);

    tcp::socket slow(ioc);
    slow.connect(test::loopback_endpoint(s.port()));
    asio::write(slow, asio::buffer(post(800).substr(0, 100)));
    ASSERT_TRUE(test::wait_until([&] { return budget->left() == 200; })) << budget->left();

    // 800 of 1000 bytes are taken by the body still coming.
    auto got = raw_exchange(s.port(), post(300));
    EXPECT_EQ(got.rfind("HTTP/1.1 503", 0), 0u) << got;
    EXPECT_NE(got.find("Retry-After: 1"), std::string::npos) << got;
    got = raw_exchange(s.port(), post(200));
    EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;

    asio::write(slow, asio::buffer(post(800).substr(100)));
    got = read_until_closed(slow);
    EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
    // Its answer written, the slow body's bytes are free again.
    test::wait_until([&] {
        got = raw_exchange(s.port(), post(1000));
        return got.rfind("HTTP/1.1 200", 0) == 0;
    });
    EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
}

// A kept-alive connection may wait for its next request, but once that request begins its
// head must be complete as soon as a first one's.
TEST(HttpServer, AKeptAliveConnectionMustCompleteItsNextHeadInTime) {
    http::ServerOptions options;
    options.header_seconds = 1;
    options.idle_seconds = 30;  // far apart, so that a slow machine cannot mix them up
    Served s([](http::Request&& req, http::Exchange ex) {
        ex.respond(http::json_response(req.version(), http::Status::ok, "1"));
    }, options);
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.connect(test::loopback_endpoint(s.port()));
    beast::flat_buffer buf;
    for (int i = 0; i < 2; ++i) {
        bhttp::request<bhttp::empty_body> req{bhttp::verb::get, "/", 11};
        bhttp::write(stream, req);
        bhttp::response<bhttp::string_body> res;
        bhttp::read(stream, buf, res);
        EXPECT_EQ(res.result(), http::Status::ok);
        // Idle for longer than a head may take: the connection stays.
        if (i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
    auto& socket = stream.socket();
    asio::write(socket, asio::buffer(std::string("GET / HT")));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(read_until_closed(socket, std::chrono::seconds(25)), "");
    EXPECT_LT(since(start), 20.0) << "an unfinished head holds its connection for the head's time, not the idle one";
}

TEST(HttpServer, OnePeerAddressHoldsNoMoreThanItsShare) {
    http::ServerOptions options;
    options.places = std::make_shared<http::ConnectionPlaces>(0, 2);
    const auto places = options.places;
    Served s([](http::Request&& req, http::Exchange ex) {
        ex.respond(http::json_response(req.version(), http::Status::ok, "1"));
    }, options);
    const std::string get = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    asio::io_context ioc;
    auto first = connect_from(ioc, "127.0.0.1", s.port());
    auto second = connect_from(ioc, "127.0.0.1", s.port());
    ASSERT_TRUE(test::wait_until([&] { return places->open() == 2; })) << places->open();

    auto third = connect_from(ioc, "127.0.0.1", s.port());
    asio::write(*third, asio::buffer(get));
    EXPECT_EQ(read_until_closed(*third, std::chrono::seconds(2)), "");
    auto other = connect_from(ioc, "127.0.0.2", s.port());
    asio::write(*other, asio::buffer(get));
    auto got = read_until_closed(*other);
    EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;

    first.reset();
    test::wait_until([&] {
        auto again = connect_from(ioc, "127.0.0.1", s.port());
        asio::write(*again, asio::buffer(get));
        got = read_until_closed(*again);
        return !got.empty();
    });
    EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
}

// A browser or a phone app keeps several connections open between its requests. Once its
// address holds its share, its next request is served in the place of its own connection
// that has waited longest for a request, whether its caller proved anything or not; one
// whose request is being handled or whose answer is going out keeps its place, as does an
// older idle connection of another address, and with none of its own idle the address is
// refused as before.
TEST(HttpServer, AnAddressAtItsShareMakesRoomWithItsOwnOldestIdleConnection) {
    http::ServerOptions options;
    // One thread takes every connection in turn: a connection whose answer the peer has read
    // waits for its next request before the server takes the peer's next connection.
    options.threads = 1;
    options.places = std::make_shared<http::ConnectionPlaces>(0, 5);
    std::mutex mutex;
    std::vector<http::Exchange> held;
    Served s([&](http::Request&& req, http::Exchange ex) {
        const auto target = req.target();
        if (target == "/hold") {
            std::lock_guard lock(mutex);
            return held.push_back(std::move(ex));
        }
        if (target == "/login" || target == "/stream/proven") ex.authenticated();
        if (target.starts_with("/stream")) {
            // Without end: the peer, which reads no more than the head, holds it mid-stream.
            auto head = http::Response(http::Status::ok, req.version());
            return ex.respond_body(std::move(head), [](std::span<char> out) {
                std::fill(out.begin(), out.end(), 'x');
                return out.size();
            });
        }
        ex.respond(http::json_response(req.version(), http::Status::ok, "1"));
    }, options);
    const auto held_now = [&] {
        std::lock_guard lock(mutex);
        return held.size();
    };
    const auto closed_by_server = [](tcp::socket& c) {
        char ch;
        beast::error_code ec;
        c.non_blocking(true);
        c.read_some(asio::buffer(&ch, 1), ec);
        c.non_blocking(false);
        return ec && ec != asio::error::would_block;
    };
    asio::io_context ioc;
    const auto send = [](tcp::socket& c, const std::string& target) {
        asio::write(c, asio::buffer("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    };
    const auto answered = [&](tcp::socket& c, const std::string& target) {
        send(c, target);
        beast::flat_buffer buf;
        bhttp::response<bhttp::string_body> res;
        beast::error_code ec;
        bhttp::read(c, buf, res, ec);
        return ec ? 0u : res.result_int();
    };

    auto other = connect_from(ioc, "127.0.0.2", s.port());
    ASSERT_EQ(answered(*other, "/"), 200u);  // the oldest idle connection of all
    auto handled = connect_from(ioc, "127.0.0.1", s.port());
    send(*handled, "/hold");
    ASSERT_TRUE(test::wait_until([&] { return held_now() == 1; }));
    std::vector<std::unique_ptr<tcp::socket>> streams;
    for (const std::string target : {"/stream/proven", "/stream"}) {
        streams.push_back(connect_from(ioc, "127.0.0.1", s.port()));
        send(*streams.back(), target);
        ASSERT_EQ(read_through(*streams.back(), "\r\n\r\n").rfind("HTTP/1.1 200", 0), 0u) << target;
    }
    auto proven_idle = connect_from(ioc, "127.0.0.1", s.port());
    ASSERT_EQ(answered(*proven_idle, "/login"), 200u);
    auto idle = connect_from(ioc, "127.0.0.1", s.port());
    ASSERT_EQ(answered(*idle, "/"), 200u);

    // The address holds its five places; each newcomer's request is taken in for handling.
    std::vector<std::unique_ptr<tcp::socket>> comers;
    for (auto* expected_closed : {proven_idle.get(), idle.get()}) {
        comers.push_back(connect_from(ioc, "127.0.0.1", s.port()));
        send(*comers.back(), "/hold");
        const auto before = held_now();
        ASSERT_TRUE(test::wait_until([&] { return held_now() > before || closed_by_server(*comers.back()); }));
        ASSERT_EQ(held_now(), before + 1) << "the address's newcomer was refused";
        EXPECT_EQ(read_until_closed(*expected_closed), "") << "its oldest idle connection was not the one closed";
    }
    // Now none of its connections is idle: the next one is refused.
    auto refused = connect_from(ioc, "127.0.0.1", s.port());
    send(*refused, "/hold");
    EXPECT_EQ(read_until_closed(*refused), "");
    EXPECT_EQ(held_now(), 3u);
    EXPECT_EQ(answered(*other, "/"), 200u) << "another address's idle connection was closed";

    // The requests taken in are answered on their own connections.
    {
        std::lock_guard lock(mutex);
        for (auto& ex : held) ex.respond(http::json_response(11, http::Status::ok, "1"));
    }
    for (auto* c : {handled.get(), comers[0].get(), comers[1].get()}) {
        beast::flat_buffer buf;
        bhttp::response<bhttp::string_body> res;
        beast::error_code ec;
        bhttp::read(*c, buf, res, ec);
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(res.result_int(), 200u);
    }
}
// A client we close (a refused token) may never answer our Close: its place must not wait
// for the handshake time-out.
// A page or a phone only listens on its event stream: it stays while it answers the
// server's pings, however long it says nothing else, and goes once it no longer answers.
TEST(HttpServer, ASilentWebSocketClientStaysWhileItAnswersPings) {
    http::ServerOptions options;
    options.websocket_idle_seconds = 1;
    Served s([](http::Request&& req, http::Exchange ex) { ex.upgrade(std::move(req), 4, [](auto) {}); },
             std::move(options));
    {
        asio::io_context ioc;
        websocket::stream<beast::tcp_stream> ws(ioc);
        beast::get_lowest_layer(ws).connect(test::loopback_endpoint(s.port()));
        ws.handshake("127.0.0.1", "/");
        // Three pings span well past the idle time: the connection outlived it.
        int pings = 0;
        ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::ping && ++pings == 3) ioc.stop();
        });
        beast::flat_buffer buf;
        beast::error_code ended;
        ws.async_read(buf, [&](beast::error_code ec, std::size_t) { ended = ec; });
        ioc.run_for(test::kPatience);
        EXPECT_EQ(pings, 3) << "ended: " << ended.message();
    }
    // A peer that reads but never answers (its page frozen, its network gone) is let go.
    asio::io_context ioc;
    tcp::socket socket(ioc);
    socket.connect(test::loopback_endpoint(s.port()));
    asio::write(socket, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                                 "Sec-WebSocket-Version: 13\r\n\r\n")));
    const auto start = std::chrono::steady_clock::now();
    const auto got = read_until_closed(socket);
    EXPECT_LT(since(start), 20.0) << "closed, not left open until the test gave up";
    const auto frames = got.substr(got.find("\r\n\r\n") + 4);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(static_cast<unsigned char>(frames[0]), 0x89) << "pinged first";
}

TEST(HttpServer, AWebSocketWeCloseGoesWithoutWaitingForTheReply) {
    Served s([](http::Request&& req, http::Exchange ex) {
        ex.upgrade(std::move(req), 4, [](std::shared_ptr<http::WebSocketClient> c) { c->close(1008, "refused"); });
    });
    asio::io_context ioc;
    tcp::socket socket(ioc);
    socket.connect(test::loopback_endpoint(s.port()));
    const auto start = std::chrono::steady_clock::now();
    asio::write(socket, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                                 "Sec-WebSocket-Version: 13\r\n\r\n")));
    // The raw bytes: the handshake's answer, then the Close frame, and no reply to it is sent.
    const auto got = read_until_closed(socket, std::chrono::seconds(25));
    ASSERT_EQ(got.rfind("HTTP/1.1 101", 0), 0u) << got;
    const auto frame = got.substr(got.find("\r\n\r\n") + 4);
    ASSERT_GE(frame.size(), 4u);
    EXPECT_EQ(static_cast<unsigned char>(frame[0]), 0x88) << "a Close frame";
    EXPECT_EQ((static_cast<unsigned char>(frame[2]) << 8) | static_cast<unsigned char>(frame[3]), 1008);
    // Well short of the handshake time-out (30 s) it would otherwise wait.
    EXPECT_LT(since(start), 20.0);
}

}  // namespace
