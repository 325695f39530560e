// Strangers on the LAN cannot shut out the owner: the running program, started under a low
// descriptor limit, against forty addresses of a second network namespace that hold idle
// connections and half-sent TLS handshakes on its ports, while a device at a forty-first
// address and the owner on this machine are served every time.
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "core/json.hpp"
#include "platform/open_file_limit.hpp"
#include "settings/settings_database.hpp"
#include "support/audio_fixtures.hpp"
#include "support/browser_program.hpp"
#include "server/lan_fixture.hpp"
#include "support/loopback_http.hpp"
#include "support/private_network.hpp"
#include "support/temp_dir.hpp"

using namespace mavelin;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The soft and hard "Max open files" of a running process.
std::pair<std::string, std::string> open_file_limits(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    static const std::regex row(R"(^Max open files\s+(\S+)\s+(\S+).*)");
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_match(line, m, row)) return {m[1], m[2]};
    }
    return {};
}

// A socket of the peer's namespace (made on a thread inside it) from `source` to `server`;
// null when the connection could not be made.
std::unique_ptr<tcp::socket> connect_from(asio::io_context& ioc, const std::string& source, const tcp::endpoint& server) {
    auto s = std::make_unique<tcp::socket>(ioc);
    boost::system::error_code ec;
    s->open(tcp::v4(), ec);
    if (!ec) s->bind({asio::ip::make_address(source), 0}, ec);
    if (!ec) s->connect(server, ec);
    return ec ? nullptr : std::move(s);
}

bool closed_by_server(tcp::socket& s) {
    pollfd p{s.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char c;
    return ::recv(s.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

// GET /health from `source`, over TLS when `tls`; true when it was answered 200 "OK".
bool health_answered(const std::string& source, const tcp::endpoint& server, bool tls) {
    asio::io_context ioc;
    auto socket = connect_from(ioc, source, server);
    if (!socket) return false;
    const std::string request = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    boost::beast::flat_buffer buffer;
    boost::beast::http::response<boost::beast::http::string_body> res;
    boost::system::error_code ec;
    // A generous bound for a busy machine; a refused connection ends far sooner.
    ::timeval limit{20, 0};
    ::setsockopt(socket->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (tls) {
        asio::ssl::context ctx(asio::ssl::context::tls_client);
        ctx.set_verify_mode(asio::ssl::verify_none);
        asio::ssl::stream<tcp::socket&> stream(*socket, ctx);
        stream.handshake(asio::ssl::stream_base::client, ec);
        if (!ec) asio::write(stream, asio::buffer(request), ec);
        if (!ec) boost::beast::http::read(stream, buffer, res, ec);
    } else {
        asio::write(*socket, asio::buffer(request), ec);
        if (!ec) boost::beast::http::read(*socket, buffer, res, ec);
    }
    return !ec && res.result_int() == 200 && res.body() == "OK";
}

// The program with its Remote API on, started by a shell that sets the descriptor limits
// first ("ulimit …").
struct Program : test::BrowserProgram {
    test::TempDir dir;
    std::uint16_t port = test::free_port_triple();

    explicit Program(const std::string& limits) {
        std::filesystem::create_directories(dir / "db");
        {
            auto settings = settings::SettingsDatabase::open(dir / "db");
            // As a store of an older version holds it, with no credential store needed.
            settings.set("remote_api.config",
                         json{{"enabled", true}, {"token", std::string(64, 'f')}, {"created_at", nullptr}}.dump());
        }
        auto started = test::start_browser_program(
            dir, port, {"sh", "-c", limits + " && exec \"$0\"", test::browser_program_path()},
            {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()}});
        static_cast<test::BrowserProgram&>(*this) = std::move(started);
    }
};

// A desktop's usual limits: the program raises the soft one to the hard one.
TEST(LanLockout, TheProgramRaisesItsDescriptorLimit) {
    MAVELIN_IN_PRIVATE_NETWORK();
    Program program("ulimit -Sn 256 && ulimit -Hn 2048");
    ASSERT_NE(program.bridge, 0);
    EXPECT_EQ(open_file_limits(program.process->pid()), std::make_pair(std::string("2048"), std::string("2048")));
}

TEST(LanLockout, FortyAddressesHoldingIdleAndHalfHandshakenConnectionsShutNoOneOut) {
    MAVELIN_IN_PRIVATE_NETWORK();
    platform::raise_open_file_limit();  // this test's own sockets
    const auto& peer = test::lan_peer();
    const auto strangers = test::lan_peer_addresses(10, 40);
    const auto device = test::lan_peer_addresses(50, 1).front();

    // Fewer descriptors than the strangers' connections need.
    Program program("ulimit -Sn 1024 && ulimit -Hn 1024");
    ASSERT_NE(program.bridge, 0);
    const auto port = program.port;
    const auto track = (program.dir / "tone.wav").string();
    test::write_wav(track);

    const tcp::endpoint plain(asio::ip::make_address(peer.host_address), port);
    const tcp::endpoint https(asio::ip::make_address(peer.host_address), static_cast<std::uint16_t>(port + 2));
    const tcp::endpoint wss(asio::ip::make_address(peer.host_address), static_cast<std::uint16_t>(port + 1));
    bool listening = false;
    for (int i = 0; i < 600 && !listening; ++i) {
        test::as_lan_peer([&] { listening = health_answered(peer.address, plain, false); });
        if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(listening) << program.process->err();

    // Each stranger keeps 24 idle connections on P, 12 half-sent ClientHellos on P+2 and 6
    // on P+1, reopening what the program closes: 1,680 in all, more than its limit allows.
    constexpr std::size_t kHeld = 40 * (24 + 12 + 6);
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> opened{0};
    std::thread flood([&] {
        test::as_lan_peer([&] {
            asio::io_context ioc;
            struct Held {
                std::string source;
                tcp::endpoint server;
                bool hello;
                std::unique_ptr<tcp::socket> socket;
            };
            std::vector<Held> held;
            for (const auto& source : strangers) {
                for (int i = 0; i < 24; ++i) held.push_back({source, plain, false, nullptr});
                for (int i = 0; i < 12; ++i) held.push_back({source, https, true, nullptr});
                for (int i = 0; i < 6; ++i) held.push_back({source, wss, true, nullptr});
            }
            const std::string hello_start("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
            while (!stop.load()) {
                for (auto& h : held) {
                    if (stop.load()) break;
                    if (h.socket && !closed_by_server(*h.socket)) continue;
                    h.socket = connect_from(ioc, h.source, h.server);
                    if (!h.socket) continue;
                    ++opened;
                    boost::system::error_code ec;
                    if (h.hello) asio::write(*h.socket, asio::buffer(hello_start), ec);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    });
    while (opened.load() < kHeld && program.process->wait(0) == std::nullopt)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));

    int plain_answers = 0, tls_answers = 0, owner_answers = 0;
    constexpr int kTries = 12;
    for (int i = 0; i < kTries; ++i) {
        test::as_lan_peer([&] {
            plain_answers += health_answered(device, plain, false) ? 1 : 0;
            tls_answers += health_answered(device, https, true) ? 1 : 0;
        });
        try {
            auto [status, body] = test::post_ipc(program.bridge, program.token, "get_metadata", json{{"path", track}}.dump());
            owner_answers += status == 200 ? 1 : 0;
            EXPECT_EQ(status, 200u) << body;
        } catch (const std::exception& e) {
            ADD_FAILURE() << "the owner's call: " << e.what();
        }
    }
    stop = true;
    flood.join();
    EXPECT_EQ(plain_answers, kTries);
    EXPECT_EQ(tls_answers, kTries);
    EXPECT_EQ(owner_answers, kTries);
    EXPECT_EQ(program.process->wait(0), std::nullopt) << "the program ended: " << program.process->err();
    EXPECT_EQ(program.process->err().find("panicked at"), std::string::npos) << program.process->err();
}

}  // namespace
