/*
 * Takes two independent snapshots of the kernel's network state, one by parsing the text of the
 * routing table, the other by walking the linked list that getifaddrs allocates. Neither keeps
 * anything between calls, so they can run in any order. The interface name is what ties a default
 * route to its addresses.
 */
#include "platform/network_interfaces.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <fstream>
#include <sstream>

namespace mavelin::platform {

std::vector<std::string> default_route_interfaces() noexcept {
    std::vector<std::string> out;
    try {
        std::ifstream in("/proc/net/route");
        std::string line;
        std::getline(in, line);  // the column titles
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string iface, destination, gateway, flags, refcnt, use, metric, mask;
            // The mask is the eighth column, so the ones before it are read just to reach it; a
            // shorter line is skipped.
            if (!(fields >> iface >> destination >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
            // A VPN's 0.0.0.0/1 starts at 0.0.0.0 too, but leaves the LAN behind the real
            // default route: only a route over every address is one.
            if (destination == "00000000" && mask == "00000000") {
                bool seen = false;
                // An interface with two default routes, say with different metrics, is listed
                // once, at its first place.
                for (const auto& s : out) seen = seen || s == iface;
                if (!seen) out.push_back(iface);
            }
        }
    } catch (...) {
        // A failure midway drops the names found so far, so a partial list is never returned.
        out.clear();
    }
    return out;
}

std::vector<InterfaceAddress> interface_addresses() noexcept {
    std::vector<InterfaceAddress> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    try {
        for (auto* a = list; a; a = a->ifa_next) {
            // An interface can be listed with a null address, which the family test below would
            // dereference.
            if (!a->ifa_addr || !a->ifa_name) continue;
            char text[INET6_ADDRSTRLEN] = {};
            const bool point_to_point = (a->ifa_flags & IFF_POINTOPOINT) != 0;
            const bool has_link = (a->ifa_flags & IFF_UP) != 0 && (a->ifa_flags & IFF_RUNNING) != 0;
            if (a->ifa_addr->sa_family == AF_INET) {
                auto* sin = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
                if (!::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) continue;
                out.push_back({a->ifa_name, text, false, point_to_point, has_link, ::if_nametoindex(a->ifa_name)});
            } else if (a->ifa_addr->sa_family == AF_INET6) {
                auto* sin6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
                if (!::inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text)) continue;
                out.push_back({a->ifa_name, text, true, point_to_point, has_link, ::if_nametoindex(a->ifa_name)});
            }
        }
    } catch (...) {
    }
    ::freeifaddrs(list);
    // Reached after an exception too, so the list is freed either way and the addresses gathered
    // before it are kept.
    return out;
}

}  // namespace mavelin::platform
