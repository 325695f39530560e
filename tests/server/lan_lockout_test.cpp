// Strangers cannot shut out the owner: the running program, started under a low descriptor
// limit, against addresses of a second network namespace that hold idle connections,
// half-sent TLS handshakes and bodies that never come on its ports, and against a local
// process flooding its bridge, while a device at another address and the owner's page are
// served every time.
#include <gtest/gtest.h>


#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "core/json.hpp"
#include "platform/open_file_limit.hpp"
#include "settings/settings_database.hpp"
#include "support/audio_fixtures.hpp"
#include "support/browser_program.hpp"
#include "support/connection_flood.hpp"
#include "server/lan_fixture.hpp"
#include "support/loopback_http.hpp"
#include "support/private_network.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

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

const std::string kHealth = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

// GET /health from `source`, over TLS when `tls`; true when it was answered 200.
bool health_answered(const std::string& source, const tcp::endpoint& server, bool tls) {
    return test::answer_status(source, server, tls, kHealth) == 200;
}

// Waits until the program's LAN server answers the peer.
bool lan_listening(const tcp::endpoint& plain) {
    return test::wait_until([&] {
        bool up = false;
        test::as_lan_peer([&] { up = health_answered(test::lan_peer().address, plain, false); });
        return up;
    }, test::kProgramPatience, std::chrono::milliseconds(100));
}

// The program with its Remote API on, started by a shell that sets the descriptor limits
// first ("ulimit …").
struct Program : test::BrowserProgram {
    test::TempDir dir;
    std::uint16_t port = test::free_port_triple();

    // The program ends before its folder goes: the folder, a member of this class, would
    // otherwise be removed first, under a program still writing to it.
    ~Program() { process.reset(); }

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
    ASSERT_TRUE(lan_listening(plain)) << program.process->err();

    // Each stranger keeps 24 idle connections on P, 12 half-sent ClientHellos on P+2 and 6
    // on P+1, reopening what the program closes: 1,680 in all, more than its limit allows.
    const std::string hello_start("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
    test::ConnectionFlood flood(true);
    flood.add(strangers, plain, 24, {});
    flood.add(strangers, https, 12, {hello_start});
    flood.add(strangers, wss, 6, {hello_start});
    flood.start();
    flood.wait_opened(program.process.get());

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
    EXPECT_EQ(plain_answers, kTries);
    EXPECT_EQ(tls_answers, kTries);
    EXPECT_EQ(owner_answers, kTries);
    EXPECT_EQ(program.process->wait(0), std::nullopt) << "the program ended: " << program.process->err();
    EXPECT_EQ(program.process->err().find("panicked at"), std::string::npos) << program.process->err();
}

}  // namespace

namespace {

// Asks GET /health on P and over TLS on P+2, and a Subsonic ping on P, from `device`,
// `tries` times each while strangers flood; every one must be answered.
void expect_device_served(const std::string& device, std::uint16_t port, int tries) {
    const auto& peer = test::lan_peer();
    const tcp::endpoint plain(asio::ip::make_address(peer.host_address), port);
    const tcp::endpoint https(asio::ip::make_address(peer.host_address), static_cast<std::uint16_t>(port + 2));
    const std::string ping = "GET /rest/ping.view?u=a&p=b&v=1.16.1&c=t&f=json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    int plain_answers = 0, tls_answers = 0, pings = 0;
    test::as_lan_peer([&] {
        for (int i = 0; i < tries; ++i) {
            plain_answers += health_answered(device, plain, false) ? 1 : 0;
            tls_answers += health_answered(device, https, true) ? 1 : 0;
            pings += test::answer_status(device, plain, false, ping) != 0 ? 1 : 0;
        }
    });
    EXPECT_EQ(plain_answers, tries);
    EXPECT_EQ(tls_answers, tries);
    EXPECT_EQ(pings, tries);
}

}  // namespace

// Strangers that send a head and hold back its body, or have their body refused and go on
// sending it a byte at a time, hold their places no better than idle ones: each of thirty
// addresses keeps its whole share on P, more than the program's places in all.
TEST(LanLockout, BodiesThatNeverComeShutNoOneOut) {
    MAVELIN_IN_PRIVATE_NETWORK();
    platform::raise_open_file_limit();  // this test's own sockets
    const auto& peer = test::lan_peer();
    const auto strangers = test::lan_peer_addresses(10, 30);
    const auto device = test::lan_peer_addresses(60, 1).front();
    struct Case {
        const char* name;
        std::string opening;
        bool trickle;
    };
    const Case cases[] = {
        {"heads without their bodies", "POST /rest/ping.view HTTP/1.1\r\nHost: x\r\nContent-Length: 4000\r\n\r\n", false},
        {"refused bodies trickled in", "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 41943040\r\n\r\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Program program("ulimit -Sn 1024 && ulimit -Hn 1024");
        ASSERT_NE(program.bridge, 0);
        const tcp::endpoint plain(asio::ip::make_address(peer.host_address), program.port);
        ASSERT_TRUE(lan_listening(plain)) << program.process->err();

        test::ConnectionFlood flood(true);
        flood.add(strangers, plain, server::kLanConnectionsPerPeer, {c.opening, c.trickle});
        flood.start();
        flood.wait_opened(program.process.get());
        expect_device_served(device, program.port, 12);
        EXPECT_EQ(program.process->wait(0), std::nullopt) << "the program ended: " << program.process->err();
    }
}

// A local process without the token can open as many connections to the loopback bridge
// as it likes, more than the program has descriptors for; the page, which shows the token,
// is answered all the same.
TEST(LanLockout, AFloodOfTheBridgeLeavesThePageItsCalls) {
    MAVELIN_IN_PRIVATE_NETWORK();
    platform::raise_open_file_limit();
    Program program("ulimit -Sn 1024 && ulimit -Hn 1024");
    ASSERT_NE(program.bridge, 0);
    const tcp::endpoint bridge(asio::ip::make_address("127.0.0.1"), program.bridge);
    test::ConnectionFlood flood(false);
    flood.add({"127.0.0.1"}, bridge, 1200, {});
    flood.start();
    flood.wait_opened(program.process.get());
    const std::string call = "POST /ipc/fingerprint_status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(program.bridge) +
                             "\r\nAuthorization: Bearer " + program.token +
                             "\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    int answered = 0;
    constexpr int kCalls = 4;
    for (int i = 0; i < kCalls; ++i) answered += test::answer_status("127.0.0.1", bridge, false, call) == 200 ? 1 : 0;
    EXPECT_EQ(answered, kCalls);
    EXPECT_EQ(program.process->wait(0), std::nullopt) << "the program ended: " << program.process->err();
}
