#pragma once
// Tests that announce or search the LAN run in a network namespace of their own, so no
// packet leaves the machine. The test re-runs itself under `unshare -n -m` (root only; its
// mounts stay private); inside, lo is up, a veth pair v0/v1 is up with 127.0.0.2/32 on v0,
// multicast is routed over v0, 127.x may meet multicast (route_localnet) and IPv6 is off.
//
//   TEST(Suite, Name) {
//       MAVELIN_IN_PRIVATE_NETWORK();
//       ... runs only inside the namespace ...
//   }
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mavelin::test {

enum class PrivateNetwork { Inside, RanInChild, NotRoot };

// Inside the namespace: sets it up once and answers Inside. Outside: runs the current test
// in a child inside one, reports its failures here and answers RanInChild; NotRoot when
// namespaces cannot be made.
PrivateNetwork private_network();

// Inside the namespace: a device on the LAN, a second namespace "peer" that holds v1 with
// `address`, while v0 here gets `host_address` (both /24). Made on first use; throws when
// it cannot be.
struct LanPeer {
    std::string address = "10.79.0.2";
    std::string host_address = "10.79.0.1";
};
const LanPeer& lan_peer();
// More addresses of the peer's v1 in its /24, "10.79.0.<first>" onwards, `count` of them
// (added once each), for what many devices, or one with many addresses, do.
std::vector<std::string> lan_peer_addresses(int first, int count);
// Inside the namespace: runs `ip` with `args` (a change of addresses, links or routes, as
// the machine's network makes them); a failure fails the test with ip's own words.
void ip_command(std::vector<std::string> args);
// Inside the namespace: a VPN's tunnel "tun0" at 10.8.0.6/24 that takes all traffic by the
// two half routes (0.0.0.0/1, 128.0.0.0/1), beside whatever default route there is.
void add_split_tunnel();
// Runs `f` on a thread that has entered the peer's namespace and waits for it: the sockets
// it opens are the peer's, also when used from here afterwards.
void as_lan_peer(const std::function<void()>& f);

}  // namespace mavelin::test

#define MAVELIN_IN_PRIVATE_NETWORK()                                                                  \
    do {                                                                                              \
        const auto mavelin_where = ::mavelin::test::private_network();                                \
        if (mavelin_where == ::mavelin::test::PrivateNetwork::NotRoot)                                \
            GTEST_SKIP() << "needs root for a private network namespace (unshare -n)";                \
        if (mavelin_where == ::mavelin::test::PrivateNetwork::RanInChild) return;                     \
    } while (0)
