/*
 * Sends one request over a fresh connection and blocks until the whole reply is parsed. post_ipc
 * only builds the path and the token header and leaves the network work to http_request; nothing
 * is kept between calls.
 */
#include "support/loopback_http.hpp"

#include <boost/asio.hpp>
#include <boost/beast.hpp>

namespace mavelin::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

HttpReply http_request(std::uint16_t port, const std::string& method, const std::string& target, std::string body,
                       const std::vector<std::pair<std::string, std::string>>& headers) {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.connect(loopback_endpoint(port));
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    // set() replaces a field of the same name, so a caller's Host wins over the one above.
    for (const auto& [k, v] : headers) req.set(k, v);
    req.body() = std::move(body);
    // Derives Content-Length from the body, so it comes after the body is in place and before the
    // write.
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buf;
    // The page reads an answer of any size (a large library's tracks are tens of MB); so does this.
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    http::read(stream, buf, parser);
    auto& res = parser.get();
    return {res.result_int(), std::move(res.body()), std::string(res["Content-Security-Policy"]),
            std::string(res[http::field::etag])};
}

std::pair<unsigned, std::string> post_ipc(std::uint16_t port, const std::string& token, const std::string& name,
                                          const std::string& body) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    auto r = http_request(port, "POST", "/ipc/" + name, body, headers);
    return {r.status, r.body};
}

}  // namespace mavelin::test
