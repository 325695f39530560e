// A client that keeps its connections open, on a machine whose address changes between two
// requests (a new DHCP lease, a move to another Wi-Fi of the same network).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "http/server.hpp"
#include "net/http_client.hpp"
#include "support/private_network.hpp"

using namespace mavelin;
using namespace std::chrono_literals;

namespace {

// A server on the LAN device that keeps its connections alive and counts the ones it took.
struct PeerServer {
    std::atomic<int> requests{0};
    std::unique_ptr<http::Server> server;

    PeerServer() {
        test::as_lan_peer([&] {
            server = std::make_unique<http::Server>(
                http::ServerOptions{.address = test::lan_peer().address},
                [this](http::Request&& req, http::Exchange ex) {
                    ++requests;
                    ex.respond(http::json_response(req.version(), http::Status::ok, "\"piece\""));
                });
            server->start();
        });
    }
    ~PeerServer() { server->stop(); }
    std::string url() const { return "http://" + test::lan_peer().address + ":" + std::to_string(server->port()) + "/"; }
};

net::Response fetch(const net::HttpClient& client, const std::string& url) {
    net::Request r;
    r.url = url;
    r.timeout = net::kNoTotalTimeout;
    r.stall_timeout = 3s;
    return client.send(r);
}

}  // namespace

// The connection kept from the old address leads nowhere: nothing sent from an address the
// machine no longer has is answered, and the request would wait out its whole time-out (a
// remote track broke off at its next piece). It goes out on a new connection instead.
TEST(HttpClientAddressChange, AKeptConnectionFromAnAddressNoLongerOursIsNotUsedAgain) {
    MAVELIN_IN_PRIVATE_NETWORK();
    const auto& peer = test::lan_peer();
    PeerServer served;
    const auto client = net::builder().reuse_connections().build();

    auto first = fetch(client, served.url());
    ASSERT_EQ(first.status, 200);
    ASSERT_EQ(first.body, "\"piece\"");

    test::ip_command({"addr", "del", peer.host_address + "/24", "dev", "v0"});
    test::ip_command({"addr", "add", "10.79.0.77/24", "dev", "v0"});

    net::Response second;
    try {
        second = fetch(client, served.url());
    } catch (const net::HttpError& e) {
        FAIL() << "the request after the address change failed: " << e.what();
    }
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.body, "\"piece\"");
    EXPECT_EQ(served.requests.load(), 2);

    // And the requests after it go on as before.
    auto third = fetch(client, served.url());
    EXPECT_EQ(third.status, 200);
}
