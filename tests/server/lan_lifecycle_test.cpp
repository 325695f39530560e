// The LAN server's start, stop and restart as the program meets them: its ports taken by
// other programs, its switches flipped while it starts, its clients cut off by a stop.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "server/lan_fixture.hpp"
#include "server/lan_server.hpp"
#include "support/private_network.hpp"

using namespace mavelin;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

class LanLifecycleTest : public test::LanTest {};

// A socket holding 0.0.0.0:port as an outgoing connection or its remains hold it; null
// when the port is not free.
std::unique_ptr<tcp::socket> hold_port(asio::io_context& ioc, std::uint32_t port) {
    auto s = std::make_unique<tcp::socket>(ioc);
    boost::system::error_code ec;
    s->open(tcp::v4(), ec);
    if (!ec) s->bind({asio::ip::address_v4::any(), static_cast<std::uint16_t>(port)}, ec);
    return ec ? nullptr : std::move(s);
}

// With the preferred port taken (another music server on it, a second copy of the
// program), the port the system assigns must leave P+1 and P+2 to the TLS front. The
// system hands out such ports from the range it gives outgoing connections, whose ports
// (and their remains for a minute after) fill the gaps: here, in a narrow range, the
// successor of every third port a listener can get is taken.
TEST_F(LanLifecycleTest, AnAssignedPortLeavesItsTwoSuccessorsToTheTlsFront) {
    MAVELIN_IN_PRIVATE_NETWORK();
    constexpr std::uint32_t kLow = 40000, kHigh = 40199;
    std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << kLow << " " << kHigh;
    asio::io_context ioc;
    std::vector<std::unique_ptr<tcp::socket>> held;
    for (std::uint32_t p = kLow; p <= kHigh; p += 6) {
        held.push_back(hold_port(ioc, p));
        ASSERT_TRUE(held.back()) << p;
    }
    const auto preferred = lan->preferred_port();
    tcp::acceptor other(ioc, tcp::endpoint(asio::ip::address_v4::any(), preferred));

    for (int start = 0; start < 16; ++start) {
        auto http = server::HttpStreamServer::start(lan->bind_host, preferred);
        ASSERT_TRUE(http.ok()) << http.error();
        const std::uint32_t p = http.value()->port;
        SCOPED_TRACE(p);
        EXPECT_NE(p, preferred);
        for (std::uint32_t next : {p + 1, p + 2}) {
            tcp::acceptor front(ioc);
            boost::system::error_code ec;
            front.open(tcp::v4());
            front.set_option(asio::socket_base::reuse_address(true));
            front.bind({asio::ip::address_v4::any(), static_cast<std::uint16_t>(next)}, ec);
            EXPECT_FALSE(ec) << next << ": " << ec.message();
        }
        http.value()->stop();
    }
}

// A start asked for while a stop is still closing the listeners (a network player
// registering its next track during a settings reset) comes up once they are closed, on
// the same port, not on one the system assigns because the old listener still held it.
TEST_F(LanLifecycleTest, AStartDuringAStopComesUpOnTheSamePort) {
    auto first = start();
    ASSERT_TRUE(first);
    std::atomic<bool> started{false};
    std::uint16_t port = 0;
    std::thread starter([&] {
        // From the moment the stop has taken the instance out of its slot.
        while (lan->running()) std::this_thread::yield();
        auto again = lan->ensure_started();
        if (again) port = again.value()->http_port;
        started = again.ok();
    });
    lan->stop();
    starter.join();
    ASSERT_TRUE(started);
    EXPECT_EQ(port, first->http_port);
}

}  // namespace
