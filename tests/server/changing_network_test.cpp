// The address this machine hands out for itself while its network changes under the
// running program, in a network namespace of its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/network_interfaces.hpp"
#include "server/lan_address.hpp"
#include "support/child_process.hpp"
#include "support/private_network.hpp"

using namespace mavelin;

namespace {

void ip(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    test::ChildProcess p(args);
    auto status = p.wait(30000);
    ASSERT_TRUE(status && *status == 0) << args[1] << " " << args[2] << ": " << p.err();
}

}  // namespace

// A VPN that sends all traffic through its tunnel without touching the LAN's default
// route adds the two half routes 0.0.0.0/1 and 128.0.0.0/1. The LAN stays reached through
// the adapter of the default route: its address, not the tunnel's, is the one a renderer
// or a paired device on the LAN can reach, also once the laptop is docked with the tunnel
// up and the dock's adapter comes after the tunnel's.
TEST(ChangingNetwork, AVpnsHalfRoutesLeaveTheLanAddressInPlace) {
    MAVELIN_IN_PRIVATE_NETWORK();
    ip({"addr", "del", "127.0.0.2/32", "dev", "v0"});
    ip({"addr", "add", "192.168.1.5/24", "dev", "v0"});
    ip({"route", "replace", "default", "via", "192.168.1.1", "dev", "v0", "onlink"});
    ASSERT_EQ(server::primary_lan_ip(), "192.168.1.5");

    ip({"link", "add", "tun0", "type", "veth", "peer", "name", "tun0p"});
    ip({"link", "set", "tun0", "up"});
    ip({"link", "set", "tun0p", "up"});
    ip({"addr", "add", "10.8.0.6/24", "dev", "tun0"});
    ip({"route", "add", "0.0.0.0/1", "via", "10.8.0.1", "dev", "tun0", "onlink"});
    ip({"route", "add", "128.0.0.0/1", "via", "10.8.0.1", "dev", "tun0", "onlink"});
    EXPECT_EQ(server::primary_lan_ip(), "192.168.1.5");

    // Docked at the office: the dock's adapter appears and takes the default route, the
    // Wi-Fi goes away.
    ip({"link", "add", "eth1", "type", "veth", "peer", "name", "eth1p"});
    ip({"link", "set", "eth1", "up"});
    ip({"link", "set", "eth1p", "up"});
    ip({"addr", "add", "10.20.0.9/24", "dev", "eth1"});
    ip({"addr", "del", "192.168.1.5/24", "dev", "v0"});
    ip({"route", "replace", "default", "via", "10.20.0.1", "dev", "eth1", "onlink"});
    EXPECT_EQ(server::primary_lan_ip(), "10.20.0.9");
    EXPECT_EQ(server::lan_base_url(4533), "http://10.20.0.9:4533");
    EXPECT_EQ(platform::default_route_interfaces(), std::vector<std::string>{"eth1"});
}
