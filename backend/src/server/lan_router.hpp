#pragma once
// The LAN server's request router: one prefix table over the raw request target. The
// Remote API and the peer API answer only loopback peers or requests that came in over
// the TLS front; files are served by registered token only, never by a name in the URL.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "http/server.hpp"
#include "server/stream_registry.hpp"

namespace mavelin::server {

// What answers one family of routes ("/rest/", "/api/v1/", "/api/v2/"). Runs on a server
// thread and must not block it for long.
using RouteHandler = std::function<void(http::Request&&, http::Exchange)>;

// A replaceable route handler (or head check) behind a mutex; callers run a copy, so
// replacing one does not affect a request already handed to it.
template <class T>
class Slot {
public:
    void set(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }
    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

private:
    mutable std::mutex mutex_;
    T value_;
};
using RouteSlot = Slot<RouteHandler>;

// The body a LAN request may bring unless its route takes more: the Subsonic, stream and
// health routes read parameters from the query only.
inline constexpr std::size_t kLanSmallBody = 4 * 1024;

// The process-wide peer API ("/api/v2/"), installed once the TLS front runs.
RouteSlot& peer_api_slot();
// Its look at a request head before the body is read (each route's body limit, and the
// paired-device check of the routes that take large bodies).
Slot<http::HeadCheck>& peer_api_head_slot();

struct LanRoutes {
    std::shared_ptr<StreamRegistry> registry = std::make_shared<StreamRegistry>();
    std::shared_ptr<RouteSlot> subsonic = std::make_shared<RouteSlot>();
    std::shared_ptr<RouteSlot> remote_api = std::make_shared<RouteSlot>();
    // Looks at a Remote API request before its body is read (switch, token, length).
    std::shared_ptr<Slot<http::HeadCheck>> remote_api_head = std::make_shared<Slot<http::HeadCheck>>();
};

// The server core's head check for the LAN routes: hands a loopback "/api/v1/" request to
// the installed Remote API head check and a loopback "/api/v2/" one to the peer API's;
// every other request may bring kLanSmallBody bytes.
void check_lan_request_head(const http::Request& head, const boost::asio::ip::address& peer, bool secure,
                            const LanRoutes& routes, http::HeadDecision decide);

// The first "name=" value of the query, decoded as forms write it ("+" a blank, "%2B" a
// "+"); none without a query, without such a part, or when the decoded bytes are not UTF-8.
std::optional<std::string> query_param(std::string_view url, std::string_view name);

// IPv4 127.0.0.0/8 or exactly ::1 (an IPv4-mapped address is not loopback here).
bool is_loopback_peer(const boost::asio::ip::address& peer) noexcept;

// Routes one request; answers it (500 with an empty body, logged, when a route fails
// before answering).
void handle_lan_request(http::Request&& request, http::Exchange exchange, const LanRoutes& routes);

// "[http-stream] request error: <text>", or nothing for the empty text.
void log_request_error(const std::string& error);

}  // namespace mavelin::server
