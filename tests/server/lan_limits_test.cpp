// What a LAN peer without credentials can make the server hold: a connection's body is
// judged from its head, one address gets a share of the places, an unfinished head goes
// after a few seconds; and what the server's threads wait for (nothing a file does).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "server/lan_fixture.hpp"
#include "support/audio_fixtures.hpp"
#include "support/private_network.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

using namespace mavelin;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// True when the server has ended the connection (nothing more is to come).
bool closed_by_server(tcp::socket& s) {
    pollfd p{s.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char c;
    return ::recv(s.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// The bytes until the server ends the connection or `limit` passes (a bound for a server
// that never ends it: a right one ends it at once, and on a busy machine later).
std::string read_answer(tcp::socket& s, std::chrono::milliseconds limit) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{s.native_handle(), POLLIN, 50};
        if (::poll(&p, 1, 50) <= 0) continue;
        const auto n = ::recv(s.native_handle(), buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

class LanLimitsTest : public test::LanTest {};

TEST_F(LanLimitsTest, ALanPeerIsJudgedFromItsHeadAndHoldsOnlyItsShare) {
    MAVELIN_IN_PRIVATE_NETWORK();
    auto ep = start();
    ASSERT_TRUE(ep);
    const auto& peer = test::lan_peer();
    const tcp::endpoint server(asio::ip::make_address(peer.host_address), ep->http_port);

    asio::io_context ioc;
    // A route that takes no body answers a declared 40 MiB one at once, reading none of it.
    std::unique_ptr<tcp::socket> big;
    test::as_lan_peer([&] {
        big = std::make_unique<tcp::socket>(ioc);
        big->connect(server);
    });
    asio::write(*big, asio::buffer(std::string("POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 41943040\r\n\r\n")));
    const auto answer = read_answer(*big, std::chrono::seconds(30));
    EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer;
    big.reset();

    std::vector<std::unique_ptr<tcp::socket>> idle;
    const auto opened = std::chrono::steady_clock::now();
    test::as_lan_peer([&] {
        for (std::size_t i = 0; i < server::kLanConnectionsPerPeer + 8; ++i) {
            idle.push_back(std::make_unique<tcp::socket>(ioc));
            idle.back()->connect(server);
        }
    });
    auto closed = [&] {
        std::size_t n = 0;
        for (auto& s : idle) n += closed_by_server(*s) ? 1 : 0;
        return n;
    };
    // Beyond its share the peer's connections are closed at once.
    test::wait_until([&] { return closed() >= 8; });
    EXPECT_EQ(closed(), 8u);
    // Meanwhile this machine is served.
    auto health = test::raw_request(ep->http_port, boost::beast::http::verb::get, "/health");
    EXPECT_EQ(health.status, 200u);
    EXPECT_EQ(health.body, "OK");

    // Connections that never complete a head go after a few seconds, well before a kept-alive
    // connection's idle time (30 s) would end them.
    const auto waited = std::chrono::steady_clock::now() - opened;
    test::wait_until([&] { return closed() == idle.size(); },
                     std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(25) - waited));
    EXPECT_EQ(closed(), idle.size());
}

// Holds every open() of one file until released, as a slow or hung file system would.
class OpenGate {
public:
    explicit OpenGate(const std::filesystem::path& file) {
        fd_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) return;
        if (::fanotify_mark(fd_, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, file.c_str()) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        thread_ = std::thread([this] { run(); });
    }
    ~OpenGate() {
        release();
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    bool works() const { return fd_ >= 0; }
    std::size_t held() const { return held_.load(); }
    void release() { open_ = true; }

private:
    void run() {
        std::vector<int> waiting;
        while (!stop_ || !waiting.empty()) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) {
                alignas(fanotify_event_metadata) char buf[4096];
                const auto n = ::read(fd_, buf, sizeof buf);
                auto* m = reinterpret_cast<fanotify_event_metadata*>(buf);
                for (auto len = n; len > 0 && FAN_EVENT_OK(m, len); m = FAN_EVENT_NEXT(m, len)) {
                    if (m->fd < 0) continue;
                    waiting.push_back(m->fd);
                    ++held_;
                }
            }
            if (!open_) continue;
            for (int fd : waiting) {
                fanotify_response r{fd, FAN_ALLOW};
                [[maybe_unused]] auto w = ::write(fd_, &r, sizeof r);
                ::close(fd);
            }
            waiting.clear();
        }
    }

    int fd_ = -1;
    std::thread thread_;
    std::atomic<bool> open_{false}, stop_{false};
    std::atomic<std::size_t> held_{0};
};

// A stream or a transcode waits for its file to open (a network share waking, a disk
// spinning up); the server's threads, each serving every connection it was given, must not
// wait with it.
TEST_F(LanLimitsTest, AFileWaitingToOpenHoldsNoServerThread) {
    test::TempDir tmp;
    const auto file = tmp.path() / "tone.wav";
    test::write_wav(file);
    const auto registered = server::validate_streamable_path(file.string());
    ASSERT_TRUE(registered.ok()) << registered.error();
    auto ep = start();
    ASSERT_TRUE(ep);

    for (const std::string route : {"/stream", "/transcode"}) {
        OpenGate gate(file);
        if (!gate.works()) GTEST_SKIP() << "needs fanotify permission events (root)";
        // One request for each of the server's threads (connections are dealt round).
        constexpr int kThreads = 4;
        asio::io_context ioc;
        std::vector<std::unique_ptr<tcp::socket>> waiting;
        for (int i = 0; i < kThreads; ++i) {
            const auto token = ep->registry->insert(registered.value());
            waiting.push_back(std::make_unique<tcp::socket>(ioc));
            waiting.back()->connect(test::loopback_endpoint(ep->http_port));
            asio::write(*waiting.back(),
                        asio::buffer("GET " + route + "?token=" + token + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
        }
        test::wait_until([&] { return gate.held() >= kThreads; }, test::kProgramPatience);
        EXPECT_GE(gate.held(), static_cast<std::size_t>(kThreads)) << route;

        for (int i = 0; i < kThreads; ++i) {
            tcp::socket health(ioc);
            health.connect(test::loopback_endpoint(ep->http_port));
            asio::write(health, asio::buffer(std::string("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
            // One that waited for the file would wait until the gate opens, long after this.
            const auto got = read_answer(health, std::chrono::seconds(30));
            EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << route << ": request " << i << " waited for the file: " << got;
        }
        gate.release();
        for (auto& s : waiting) {
            const auto got = read_answer(*s, std::chrono::seconds(60));
            EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << route << ": " << got.substr(0, 200);
            EXPECT_NE(got.find("RIFF"), std::string::npos) << route;
        }
    }
}

}  // namespace

namespace {

// A phone on poor Wi-Fi takes a stream far slower than the server sends it: the server's
// threads, each serving every connection it was given, must not wait on such a reader.
TEST_F(LanLimitsTest, ReadersThatStallLeaveTheServerAnsweringOthers) {
    test::TempDir tmp;
    // Some 8 MB: far more than the socket buffers on both sides hold.
    const auto file = tmp.path() / "long.wav";
    test::write_wav(file, {.seconds = 48, .frequency = 0});
    const auto kSize = static_cast<std::size_t>(std::filesystem::file_size(file));
    const auto registered = server::validate_streamable_path(file.string());
    ASSERT_TRUE(registered.ok()) << registered.error();
    auto ep = start();
    ASSERT_TRUE(ep);

    // Twice as many readers as the server has threads (connections are dealt round), each
    // taking the head of its answer and then nothing more.
    constexpr int kStalled = 8;
    asio::io_context ioc;
    std::vector<std::unique_ptr<tcp::socket>> stalled;
    std::size_t first_body_bytes = 0;
    for (int i = 0; i < kStalled; ++i) {
        auto s = std::make_unique<tcp::socket>(ioc);
        s->open(tcp::v4());
        s->set_option(asio::socket_base::receive_buffer_size(4096));
        s->connect(test::loopback_endpoint(ep->http_port));
        asio::write(*s, asio::buffer("GET /stream?token=" + ep->registry->insert(registered.value()) +
                                     " HTTP/1.1\r\nHost: x\r\n\r\n"));
        std::string head;
        asio::read_until(*s, asio::dynamic_buffer(head), "\r\n\r\n");
        ASSERT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head.substr(0, 200);
        if (i == 0) first_body_bytes = head.size() - (head.find("\r\n\r\n") + 4);
        stalled.push_back(std::move(s));
    }

    // Others are answered meanwhile: one that waited on a stalled reader would wait for ever.
    const auto token = ep->registry->insert(registered.value());
    auto ask = [&](const std::string& request) {
        tcp::socket other(ioc);
        other.connect(test::loopback_endpoint(ep->http_port));
        asio::write(other, asio::buffer(request));
        return read_answer(other, std::chrono::seconds(30));
    };
    for (int i = 0; i < kStalled; ++i) {
        const auto health = ask("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(health.rfind("HTTP/1.1 200", 0), 0u) << i << ": " << health;
        const auto part = ask("GET /stream?token=" + token +
                              " HTTP/1.1\r\nHost: x\r\nRange: bytes=100-199\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(part.rfind("HTTP/1.1 206", 0), 0u) << i << ": " << part.substr(0, 200);
        EXPECT_EQ(part.size() - (part.find("\r\n\r\n") + 4), 100u) << i;
    }

    // A stalled reader that reads again gets the rest of its file.
    std::vector<char> rest(kSize - first_body_bytes);
    boost::system::error_code ec;
    asio::read(*stalled.front(), asio::buffer(rest), ec);
    EXPECT_FALSE(ec) << ec.message();
}

}  // namespace
