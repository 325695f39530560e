#pragma once
// The program's one mDNS layer, over the system's avahi-daemon (no DNS packet code of our
// own). Announcing is here; browsing for Cast, AirPlay and paired devices belongs beside
// it. Each responder is its own client of the daemon; calls may come from any thread.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace mavelin::avahi {
class Client;
}

namespace mavelin::platform {

struct MdnsService {
    std::string instance;  // "Mavelin-0123abcd"
    std::string type;      // "_mavelin._tcp.local."
    std::string host;      // "label.local."
    std::string address;   // an IPv4 or IPv6 address published for `host`
    std::uint16_t port = 0;
    std::map<std::string, std::string> txt;
};

// A service found by browse_mdns.
struct MdnsResolved {
    std::string instance;
    std::string host;
    std::vector<std::string> addresses;  // IPv4 and IPv6 texts, in no defined order
    std::uint16_t port = 0;
    std::map<std::string, std::string> txt;
};

// Every resolution of a service of `type` ("_mavelin._tcp.local.") seen within `duration`,
// in the order they came; blocks for the whole duration. Throws mavelin::Error with the
// daemon's text when it cannot browse.
std::vector<MdnsResolved> browse_mdns(const std::string& type, std::chrono::milliseconds duration);

class MdnsResponder {
public:
    // Throws mavelin::Error with the daemon client's text when the daemon is not reachable.
    MdnsResponder();
    ~MdnsResponder();
    // Registers the service, replacing what this responder announced before. Throws
    // mavelin::Error ("invalid address: …" or the daemon's text).
    void register_service(const MdnsService& service);
    // Withdraws the service, waiting up to `wait` for the daemon.
    void unregister(std::chrono::milliseconds wait) noexcept;

private:
    std::unique_ptr<avahi::Client> client_;
};

}  // namespace mavelin::platform
