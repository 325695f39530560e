#pragma once
// The program's one mDNS layer, over the system's avahi-daemon (no DNS packet code of our
// own): announcing (the LAN server) and browsing (Cast and AirPlay receivers) share it.
// Each responder and each browser is its own client of the daemon; calls may come from any
// thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace mavelin::avahi {
class Client;
class ServiceBrowser;
}

namespace mavelin::platform {

struct MdnsService {
    std::string instance;  // "Mavelin-0123abcd"
    std::string type;      // "_mavelin._tcp.local."
    std::string host;      // "label.local."
    std::string address;   // an IPv4 or IPv6 address published for `host`
    // The interface that holds `address`: the records go out there alone, as an address
    // must not be answered on a network it is not valid on. 0: every interface.
    unsigned interface_index = 0;
    std::uint16_t port = 0;
    std::map<std::string, std::string> txt;
};

// What a registration reports from the responder's event thread; a handler must not call
// back into the responder.
struct MdnsPublishEvents {
    // Each time the service is established, with the names it went out under (the
    // instance renamed after a clash, the host empty when its name was taken).
    std::function<void(const MdnsService&)> established;
    std::function<void(const std::string&)> failed;
};

class MdnsResponder {
public:
    // Throws mavelin::Error with the daemon client's text when the daemon is not reachable.
    MdnsResponder();
    ~MdnsResponder();
    // Registers the service, replacing what this responder announced before; returns once
    // the daemon took it, before it is established. A name that clashes moves to the
    // daemon's alternative ("Name #2"). Throws mavelin::Error ("invalid address: …" or the
    // daemon's text).
    void register_service(const MdnsService& service, MdnsPublishEvents events = {});
    // Withdraws the service, waiting up to `wait` for the daemon.
    void unregister(std::chrono::milliseconds wait) noexcept;

private:
    std::unique_ptr<avahi::Client> client_;
};

// One resolved service instance. What the LAN sent is bounded here: names are cut to
// DNS's limits, at most kMaxTxtEntries TXT entries of at most 255 bytes each are kept; the
// texts are still raw bytes (not checked to be UTF-8).
struct MdnsInstance {
    std::string instance;   // as announced: "Wohnzimmer"
    std::string full_name;  // escaped, with the domain and a trailing dot: "Wohnzimmer._airplay._tcp.local."
    std::string host;       // "wohnzimmer.local"
    std::string ipv4;       // dotted; empty when the instance has no IPv4 address
    std::uint16_t port = 0;
    std::vector<std::pair<std::string, std::optional<std::string>>> txt;  // key, value (none: key alone)
};

inline constexpr std::size_t kMaxTxtEntries = 64;

// A resolution as the paired-device search reads it.
struct MdnsResolved {
    std::string instance;
    std::string host;
    std::vector<std::string> addresses;  // the resolved IPv4 address, when there is one
    std::uint16_t port = 0;
    std::map<std::string, std::string> txt;
};

// Every resolution of a service of `type` ("_mavelin._tcp.local.") seen within `duration`,
// in the order they came; blocks for the whole duration. Throws mavelin::Error with the
// daemon's text when it cannot browse.
std::vector<MdnsResolved> browse_mdns(const std::string& type, std::chrono::milliseconds duration);

// Browses service types on a client of its own. Resolutions queue up (at most 1024 per
// type; more are dropped) until `next` takes them.
class MdnsBrowser {
public:
    // Throws mavelin::Error with the daemon client's text when the daemon is not reachable.
    MdnsBrowser();
    ~MdnsBrowser();
    MdnsBrowser(const MdnsBrowser&) = delete;
    MdnsBrowser& operator=(const MdnsBrowser&) = delete;

    // Starts browsing `type` ("_airplay._tcp.local."); returns its index for `next`.
    // Throws mavelin::Error with the daemon's text.
    std::size_t browse(const std::string& type);
    // The next resolution of browse `index`, waiting up to `wait`; none when none came.
    std::optional<MdnsInstance> next(std::size_t index, std::chrono::milliseconds wait);

private:
    struct Queue {
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<MdnsInstance> items;
    };
    std::unique_ptr<avahi::Client> client_;
    std::vector<std::unique_ptr<Queue>> queues_;
    std::vector<std::unique_ptr<avahi::ServiceBrowser>> browses_;
};

}  // namespace mavelin::platform
