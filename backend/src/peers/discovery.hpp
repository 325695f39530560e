#pragma once
// Other devices running the program, found by browsing mDNS for "_mavelin._tcp.local."
// through the one mDNS layer of platform/. Blocks for the browse time.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "platform/mdns.hpp"

namespace mavelin::peers {

struct DiscoveredPeer {
    std::string device_id;
    std::string name;
    std::string platform;
    std::string host;
    std::uint16_t port = 0;
    std::string fingerprint;
};
MAVELIN_RECORD_WRITER(DiscoveredPeer, device_id, name, platform, host, port, fingerprint)

// One entry per device id (its last resolution), without `own_id`, sorted by name
// byte-wise (stable). Never fails: an mDNS failure gives an empty list.
std::vector<DiscoveredPeer> discover_peers(std::chrono::milliseconds browse_time);
// The same over given resolutions (tests).
std::vector<DiscoveredPeer> peers_from_resolutions(const std::vector<platform::MdnsResolved>& found,
                                                   const std::string& own_id);

}  // namespace mavelin::peers
