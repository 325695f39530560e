#pragma once
// A thin RAII layer over libavahi-client: a client of the system's avahi-daemon on its own
// threaded event loop, and entry groups of records published through it. Every call that
// touches the client takes the loop's lock itself; nothing here knows what is published.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace mavelin::avahi {

// Carries avahi's own error text.
class Error : public mavelin::Error {
public:
    using mavelin::Error::Error;
};

struct ServiceEntry {
    std::string instance;  // "Mavelin-0123abcd"
    std::string type;      // "_mavelin._tcp"
    std::string host;      // "label.local", or empty for the daemon's own host name
    std::string address;   // published for `host` (no reverse entry); empty: none
    std::uint16_t port = 0;
    std::vector<std::pair<std::string, std::string>> txt;
};

// One resolved service of a browse.
struct ResolvedService {
    std::string instance;
    std::string host;                    // the target host name
    std::vector<std::string> addresses;  // as resolved, IPv4 and IPv6 texts
    std::uint16_t port = 0;
    std::vector<std::pair<std::string, std::string>> txt;  // "key=value" split at the first "="
};

// Browses for `type` ("_mavelin._tcp") on every interface for `duration` and resolves
// each service found; the same instance resolved several times is listed each time. Blocks
// its thread for the whole duration. Throws Error when the daemon cannot be reached or the
// browse is refused.
std::vector<ResolvedService> browse(const std::string& type, std::chrono::milliseconds duration);

class Client {
public:
    // Connects to the daemon and starts the event loop. Throws Error.
    Client();
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Publishes the entry in a new group, replacing what this client published before.
    // When the host's address cannot be published (the name is taken) the service goes
    // out under the daemon's own host name. Throws Error.
    void publish(const ServiceEntry& entry);
    // Withdraws what is published and waits up to `wait` for the daemon to take it.
    void withdraw(std::chrono::milliseconds wait) noexcept;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace mavelin::avahi
