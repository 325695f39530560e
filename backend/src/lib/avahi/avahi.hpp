#pragma once
// A thin RAII layer over libavahi-client: a client of the system's avahi-daemon on its own
// threaded event loop, and entry groups of records published through it. Every call that
// touches the client takes the loop's lock itself; nothing here knows what is published.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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
    unsigned interface_index = 0;  // the one interface to publish on; 0: every one
    std::uint16_t port = 0;
    std::vector<std::pair<std::string, std::string>> txt;
};

// One service instance as the daemon resolved it. Every text is as the daemon gave it
// (bytes from the LAN: not checked here).
struct ResolvedService {
    std::string instance;   // "Wohnzimmer"
    std::string type;       // "_airplay._tcp"
    std::string domain;     // "local"
    std::string full_name;  // instance ("." and "\\" escaped), type, domain, a dot: "Wohnzimmer._airplay._tcp.local."
    std::string host;       // "wohnzimmer.local"
    std::string ipv4;       // dotted; resolving asks for IPv4 only
    std::uint16_t port = 0;
    // Keys as announced; a key without "=" has no value.
    std::vector<std::pair<std::string, std::optional<std::string>>> txt;
};

class ServiceBrowser;

// What a publication reports from the client's event thread (under its lock: a handler
// must not call back into the client).
struct PublishEvents {
    // Each time the daemon has established the entry, with the names it went out under:
    // `instance` renamed after a name clash, `host` empty when the host name was taken.
    std::function<void(const ServiceEntry&)> established;
    // When the daemon gave the entry up; avahi's text.
    std::function<void(const std::string&)> failed;
};

class Client {
public:
    // Connects to the daemon and starts the event loop. Throws Error when the daemon is not
    // there. When it goes later (a restart), the client connects again by itself once it is
    // back, and what it published goes out again.
    Client();
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Publishes the entry, replacing what this client published before, and returns once
    // the daemon took it (established later: see `events`). A service name another host or
    // client holds moves to avahi's alternative ("Name #2", then "Name #3", ...), now or
    // whenever the daemon reports the clash; when the host's address cannot be published
    // (the name is taken) the service goes out under the daemon's own host name. Throws
    // Error ("invalid address: ..." or the daemon's text).
    void publish(const ServiceEntry& entry, PublishEvents events = {});
    // Withdraws what is published and waits up to `wait` for the daemon to take it.
    void withdraw(std::chrono::milliseconds wait) noexcept;

    // Browses `type` ("_googlecast._tcp") in every domain the daemon browses by default and
    // resolves each instance it hears of to IPv4; `on_resolved` runs on the client's event
    // thread for each resolution. The browse ends when the returned object goes; it must
    // go before this client. Throws Error with the daemon's text.
    std::unique_ptr<ServiceBrowser> browse(const std::string& type,
                                           std::function<void(ResolvedService)> on_resolved);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

class ServiceBrowser {
public:
    ~ServiceBrowser();
    ServiceBrowser(const ServiceBrowser&) = delete;
    ServiceBrowser& operator=(const ServiceBrowser&) = delete;

    struct Impl;
    explicit ServiceBrowser(std::unique_ptr<Impl> impl) noexcept;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace mavelin::avahi
