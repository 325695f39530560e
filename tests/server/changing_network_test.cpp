// The address this machine hands out for itself while its network changes under the
// running program, in a network namespace of its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <string>
#include <vector>

#include "platform/network_interfaces.hpp"
#include "server/lan_address.hpp"
#include "support/private_network.hpp"
#include "support/wait_until.hpp"

using namespace mavelin;

// A VPN that sends all traffic through its tunnel without touching the LAN's default
// route adds the two half routes 0.0.0.0/1 and 128.0.0.0/1. The LAN stays reached through
// the adapter of the default route: its address, not the tunnel's, is the one a renderer
// or a paired device on the LAN can reach, also once the laptop is docked with the tunnel
// up and the dock's adapter comes after the tunnel's.
TEST(ChangingNetwork, AVpnsHalfRoutesLeaveTheLanAddressInPlace) {
    MAVELIN_IN_PRIVATE_NETWORK();
    test::ip_command({"addr", "del", "127.0.0.2/32", "dev", "v0"});
    test::ip_command({"addr", "add", "192.168.1.5/24", "dev", "v0"});
    test::ip_command({"route", "replace", "default", "via", "192.168.1.1", "dev", "v0", "onlink"});
    ASSERT_EQ(server::primary_lan_ip(), "192.168.1.5");

    test::add_split_tunnel();
    EXPECT_EQ(server::primary_lan_ip(), "192.168.1.5");

    // Docked at the office: the dock's adapter appears and takes the default route, the
    // Wi-Fi goes away.
    test::ip_command({"link", "add", "eth1", "type", "veth", "peer", "name", "eth1p"});
    test::ip_command({"link", "set", "eth1", "up"});
    test::ip_command({"link", "set", "eth1p", "up"});
    test::ip_command({"addr", "add", "10.20.0.9/24", "dev", "eth1"});
    test::ip_command({"addr", "del", "192.168.1.5/24", "dev", "v0"});
    test::ip_command({"route", "replace", "default", "via", "10.20.0.1", "dev", "eth1", "onlink"});
    EXPECT_EQ(server::primary_lan_ip(), "10.20.0.9");
    EXPECT_EQ(server::lan_base_url(4533), "http://10.20.0.9:4533");
    EXPECT_EQ(platform::default_route_interfaces(), std::vector<std::string>{"eth1"});
}

// Other VPN clients put their tunnel in place of the LAN's default route and leave the LAN
// reached through its adapter's own route. A tunnel leads to one far end, never to the
// devices of a LAN: the LAN adapter's address is still the one to hand out, and the
// tunnel's only when it is the machine's one way out.
TEST(ChangingNetwork, AVpnThatTakesTheDefaultRouteLeavesTheLanAddressInPlace) {
    MAVELIN_IN_PRIVATE_NETWORK();
    test::ip_command({"addr", "del", "127.0.0.2/32", "dev", "v0"});
    test::ip_command({"addr", "add", "192.168.1.5/24", "dev", "v0"});
    test::ip_command({"route", "replace", "default", "via", "192.168.1.1", "dev", "v0", "onlink"});

    // The VPN client holds its tunnel open, which gives the tunnel its link.
    const int tunnel = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ASSERT_GE(tunnel, 0) << std::strerror(errno);
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, "tun0", IFNAMSIZ - 1);
    ASSERT_EQ(::ioctl(tunnel, TUNSETIFF, &request), 0) << std::strerror(errno);
    test::ip_command({"link", "set", "tun0", "up"});
    test::ip_command({"addr", "add", "10.8.0.6/24", "dev", "tun0"});
    test::ip_command({"route", "add", "198.51.100.7/32", "via", "192.168.1.1", "dev", "v0", "onlink"});
    test::ip_command({"route", "replace", "default", "dev", "tun0"});
    ASSERT_EQ(platform::default_route_interfaces(), std::vector<std::string>{"tun0"});
    EXPECT_EQ(server::primary_lan_ip(), "192.168.1.5");

    test::ip_command({"addr", "del", "192.168.1.5/24", "dev", "v0"});
    EXPECT_EQ(server::primary_lan_ip(), "10.8.0.6");
    ::close(tunnel);
}

// An adapter configured by hand keeps its address and its default route when its cable is
// pulled, marked as without link; the Wi-Fi's default route beside it carries the traffic
// then. The Wi-Fi's address is the one devices on the LAN can reach, until the cable is
// back.
TEST(ChangingNetwork, AnUnpluggedAdaptersAddressIsNotHandedOut) {
    MAVELIN_IN_PRIVATE_NETWORK();
    test::ip_command({"addr", "del", "127.0.0.2/32", "dev", "v0"});
    test::ip_command({"addr", "add", "192.168.1.5/24", "dev", "v0"});
    test::ip_command({"route", "replace", "default", "via", "192.168.1.1", "dev", "v0", "onlink", "metric", "100"});
    test::ip_command({"link", "add", "wlan0", "type", "veth", "peer", "name", "wlan0p"});
    test::ip_command({"link", "set", "wlan0", "up"});
    test::ip_command({"link", "set", "wlan0p", "up"});
    test::ip_command({"addr", "add", "192.168.2.7/24", "dev", "wlan0"});
    test::ip_command({"route", "add", "default", "via", "192.168.2.1", "dev", "wlan0", "onlink", "metric", "600"});
    ASSERT_EQ(server::primary_lan_ip(), "192.168.1.5");

    // The cable is pulled: the far end goes, v0 loses its link.
    test::ip_command({"link", "set", "v1", "down"});
    EXPECT_TRUE(test::wait_until([] { return server::primary_lan_ip() == "192.168.2.7"; }))
        << server::primary_lan_ip().value_or("none");
    // Without any gateway the LAN with a link is still the one.
    test::ip_command({"route", "del", "default", "dev", "wlan0"});
    test::ip_command({"route", "del", "default", "dev", "v0"});
    EXPECT_EQ(server::primary_lan_ip(), "192.168.2.7");

    test::ip_command({"link", "set", "v1", "up"});
    test::ip_command({"route", "replace", "default", "via", "192.168.1.1", "dev", "v0", "onlink", "metric", "100"});
    EXPECT_TRUE(test::wait_until([] { return server::primary_lan_ip() == "192.168.1.5"; }))
        << server::primary_lan_ip().value_or("none");
}
