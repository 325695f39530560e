#pragma once
// Connections that strangers keep open on a server, as a flood holds them: each sends its
// opening bytes once connected (over TLS when asked, after a full handshake) and, when it
// trickles, a byte every three seconds after them; what the server ends is opened anew.
// Runs on a thread of its own, in the LAN peer's namespace when asked (see
// private_network.hpp), until it goes.
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace mavelin::test {

class ChildProcess;

class ConnectionFlood {
public:
    struct Kind {
        std::string opening;   // sent once connected; may be empty
        bool trickle = false;  // a byte every three seconds after it
        bool tls = false;      // the opening goes over TLS after a full handshake
    };

    explicit ConnectionFlood(bool in_peer_namespace) : in_peer_(in_peer_namespace) {}
    ~ConnectionFlood();
    ConnectionFlood(const ConnectionFlood&) = delete;
    ConnectionFlood& operator=(const ConnectionFlood&) = delete;

    // `each` connections from every address of `sources`. Before start() only.
    void add(const std::vector<std::string>& sources, const boost::asio::ip::tcp::endpoint& server, std::size_t each,
             const Kind& kind);
    void start();
    // Until every connection was opened once, or `program` (when given) ended.
    void wait_opened(ChildProcess* program = nullptr) const;
    std::size_t opened() const noexcept { return opened_.load(); }

private:
    struct Held;
    void run();

    const bool in_peer_;
    std::vector<std::shared_ptr<Held>> held_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> opened_{0};
};

}  // namespace mavelin::test
