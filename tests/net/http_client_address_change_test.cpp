// A client that keeps its connections open, on a machine whose address changes between two
// requests (a new DHCP lease, a move to another Wi-Fi of the same network).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

// While the address it was made from stays this machine's, a connection is kept for the
// next requests (here to a server of this computer at a 127.x address other than lo's own).
TEST(HttpClientAddressChange, AConnectionFromAnAddressStillOursIsUsedAgain) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(0x7F000005);  // 127.0.0.5
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    socklen_t len = sizeof at;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len), 0);
    const int port = ntohs(at.sin_port);

    // Answers every request of every connection it takes; counts the connections.
    std::atomic<int> connections{0};
    std::thread serving([&] {
        for (;;) {
            const int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0) return;
            ++connections;
            std::thread([fd] {
                std::string seen;
                char buf[4096];
                for (;;) {
                    const auto n = ::recv(fd, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    seen.append(buf, static_cast<std::size_t>(n));
                    for (auto end = seen.find("\r\n\r\n"); end != std::string::npos; end = seen.find("\r\n\r\n")) {
                        seen.erase(0, end + 4);
                        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
                        (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
                    }
                }
                ::close(fd);
            }).detach();
        }
    });

    {
        const auto client = net::builder().reuse_connections().build();
        const auto url = "http://127.0.0.5:" + std::to_string(port) + "/";
        for (int i = 0; i < 3; ++i) {
            auto r = fetch(client, url);
            EXPECT_EQ(r.body, "ok");
        }
    }
    EXPECT_EQ(connections.load(), 1);
    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    serving.join();
}
