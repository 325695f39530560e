#pragma once
// One blocking HTTP/1.1 request to a server on 127.0.0.1, for tests of our own servers.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace mavelin::test {

// Where a test reaches a server of ours: 127.0.0.1 at `port`.
inline boost::asio::ip::tcp::endpoint loopback_endpoint(std::uint16_t port) {
    return {boost::asio::ip::make_address("127.0.0.1"), port};
}

struct HttpReply {
    unsigned status = 0;
    std::string body;
    std::string csp;  // the Content-Security-Policy header, empty when absent
    std::string etag;  // the ETag header, empty when absent
};

// `method` is "GET", "POST", …; headers are added as given. Throws on a connection error.
HttpReply http_request(std::uint16_t port, const std::string& method, const std::string& target,
                       std::string body = {}, const std::vector<std::pair<std::string, std::string>>& headers = {});

// POST /ipc/<name> with the bridge's bearer token (none when empty): {status, body}.
std::pair<unsigned, std::string> post_ipc(std::uint16_t port, const std::string& token, const std::string& name,
                                          const std::string& body = "{}");

}  // namespace mavelin::test
