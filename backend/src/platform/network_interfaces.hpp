#pragma once
// The machine's network configuration as the LAN server needs it: which interfaces carry
// a default route, and the addresses of every interface. Read from the kernel on each
// call (/proc/net/route and getifaddrs), so a changed address shows at once. Never throws.
#include <string>
#include <vector>

namespace mavelin::platform {

struct InterfaceAddress {
    std::string interface;  // the adapter's name ("eth0")
    std::string address;    // dotted IPv4 or textual IPv6, without a zone
    bool ipv6 = false;
    bool point_to_point = false;  // a link to one far end (a VPN's tunnel), no LAN behind it
    bool has_link = true;         // up, with its carrier (a cable in, the Wi-Fi associated)
    unsigned index = 0;           // the kernel's interface index; 0 when unknown
};

// The names of the interfaces with an IPv4 default route (0.0.0.0/0), in the
// routing table's order; empty when the table cannot be read.
std::vector<std::string> default_route_interfaces() noexcept;

// Every IPv4 and IPv6 address of every interface, in the system's order.
std::vector<InterfaceAddress> interface_addresses() noexcept;

}  // namespace mavelin::platform
