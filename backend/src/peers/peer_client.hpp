#pragma once
// The one way this device calls another device's peer API: HTTPS trusting the other
// device by its certificate fingerprint alone (checked inside the handshake, before the
// request leaves), no redirects, no proxy. A client keeps its connection open for its
// next request (a stream's chunks), and each new connection is pinned anew. Every operation
// blocks its thread and returns its failure as one text:
//   "error sending request for url (URL)"  no complete answer head (a pin mismatch too)
//   "HTTP {status}: {message}"              a status outside 200..299
//   "error decoding response body"          a 2xx body that is not the expected record, or
//                                           an answer beyond the request's body bound
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "net/http_client.hpp"
#include "peers/pairing_messages.hpp"
#include "sync/change_set.hpp"

namespace mavelin::openssl {
class CertificatePin;
}

namespace mavelin::peers {

inline constexpr std::chrono::seconds kPeerConnectTimeout{4};

// "https://[fe80::1]:4535" for an IPv6 literal not yet in brackets, else "https://host:port".
std::string peer_base_url(std::string_view host, std::uint16_t port);

struct PeerHttpClient {
    net::HttpClient client;
    std::shared_ptr<openssl::CertificatePin> seen;  // what the server presented
};
// A client trusting only `pin` (lower-cased; none: any certificate, for the probe), reusing
// its connections between its own requests. A kept answer longer than `max_body` bytes
// (0: no cap) fails as a transport error; a sink's pieces are not counted.
PeerHttpClient build_peer_http_client(std::optional<std::string> pin, std::chrono::milliseconds timeout,
                                      std::size_t max_body = 0);

// "HTTP <status>: " + the body's "error" string, or the whole body.
std::string peer_error_from_response(const net::Response& response);

// The failure of a request to `url` that reached no one (no connection, no answer), and
// whether `error` is one: a caller may then look for the device at another address.
std::string unsent_request_error(std::string_view url);
bool is_unsent_request_error(std::string_view error) noexcept;

// One request by the common sequence; `decode` turns a 2xx body into the result and
// throws on a body that does not read.
struct PeerRequest {
    std::string method = "GET";
    std::string path;  // after the base URL, query included
    std::optional<std::string> token;
    std::optional<std::string> json_body;
    std::chrono::milliseconds timeout{5000};
    // The longest answer kept; none: the peer API's body limit, which bounds its records
    // but not a whole library's listing.
    std::optional<std::size_t> max_body;
};
Result<std::string> peer_request(std::string_view host, std::uint16_t port, const std::optional<std::string>& pin,
                                 const PeerRequest& request, std::optional<std::string>* seen = nullptr);

template <class T, class F>
Result<T> peer_decoded(Result<std::string> body, F&& decode) {
    if (!body) return fail(body.error());
    try {
        return decode(body.value());
    } catch (...) {
        return fail("error decoding response body");
    }
}

struct ProbeResult {
    Hello hello;
    std::string fingerprint;
};
Result<ProbeResult> probe_peer_hello(std::string_view host, std::uint16_t port);
Result<Hello> peer_get_hello(std::string_view host, std::uint16_t port, std::string_view pin);
Result<PairResponse> peer_post_pair(std::string_view host, std::uint16_t port, std::string_view pin,
                                    const PairRequest& request);
Result<sync::ChangeSet> peer_get_sync_changes(std::string_view host, std::uint16_t port, std::string_view pin,
                                              std::string_view token, std::int64_t since, std::uint64_t limit);
// `body` is the page's text (serialize_change_set, declaration order), measured by the
// sender against the receiver's limit before it goes out.
Result<sync::ApplyReport> peer_post_sync_changes(std::string_view host, std::uint16_t port, std::string_view pin,
                                                 std::string_view token, std::string body);

}  // namespace mavelin::peers
