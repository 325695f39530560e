/*
 * Browses the local network for other devices over mDNS and turns the answers into a list sorted
 * by name. discover_peers supplies the answers and this device's own id, and
 * peers_from_resolutions filters and merges them without touching the network.
 */
#include "peers/discovery.hpp"

#include <algorithm>
#include <map>

#include "core/ascii.hpp"
#include "sync/sync_hooks.hpp"
#include "sync/sync_context.hpp"

namespace mavelin::peers {

std::vector<DiscoveredPeer> peers_from_resolutions(const std::vector<platform::MdnsResolved>& found,
                                                   const std::string& own_id) {
    std::vector<DiscoveredPeer> list;  // in order of first sight; a later resolution replaces
    // Maps a device id to its index in the list. The indexes hold only until the sort below, which
    // moves the entries.
    std::map<std::string, std::size_t> where;
    for (const auto& s : found) {
        auto id = s.txt.find("id");
        // Without an id an answer cannot be matched to a device, and our own announcement is left
        // out.
        if (id == s.txt.end() || id->second.empty() || id->second == own_id) continue;
        // An address without a colon is taken as IPv4; an answer that has none is skipped.
        auto v4 = std::find_if(s.addresses.begin(), s.addresses.end(),
                               [](const std::string& a) { return a.find(':') == std::string::npos; });
        if (v4 == s.addresses.end()) continue;
        DiscoveredPeer p;
        p.device_id = id->second;
        auto name = s.txt.find("name");
        p.name = name == s.txt.end() ? "Mavelin" : name->second;
        if (auto pl = s.txt.find("platform"); pl != s.txt.end()) p.platform = pl->second;
        p.host = *v4;
        p.port = s.port;
        if (auto fp = s.txt.find("tls_fp"); fp != s.txt.end()) p.fingerprint = ascii_lower(fp->second);
        // If a device answers twice, first on port 5000 and then on 5001, its one entry keeps its
        // place and ends up with 5001.
        if (auto it = where.find(p.device_id); it != where.end()) {
            list[it->second] = std::move(p);
        } else {
            where.emplace(p.device_id, list.size());
            list.push_back(std::move(p));
        }
    }
    // The comparison is bytewise, so "Zebra" comes before "alpha"; devices with equal names stay
    // in order of first sight.
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return list;
}

std::vector<DiscoveredPeer> discover_peers(std::chrono::milliseconds browse_time) {
    std::string own;
    // If there is no context the own id stays empty and matches no answer, so this device may
    // appear in its own list.
    if (auto ctx = sync::sync_context_when_set()) own = ctx->device_id;
    try {
        return peers_from_resolutions(platform::browse_mdns("_mavelin._tcp.local.", browse_time), own);
    } catch (...) {
        // A failed browse looks the same to the caller as finding nobody.
        return {};
    }
}

}  // namespace mavelin::peers
