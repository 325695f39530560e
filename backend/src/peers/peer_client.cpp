/*
 * Sends one HTTPS request to another device and turns the answer into a typed record or a single
 * error text. The typed calls go through peer_request, which builds a client for that one call,
 * and hand its result to peer_decoded, where an exception from the reader becomes one fixed text.
 * A failed request passes through peer_decoded unchanged, so callers can still test it with
 * is_unsent_request_error. The probe alone passes no pin and reads back the certificate the server
 * showed.
 */
#include "peers/peer_client.hpp"

#include <fmt/format.h>

#include "core/json_decode.hpp"
#include "lib/openssl/certificate_pin.hpp"
#include "peers/peer_api.hpp"

namespace mavelin::peers {

std::string peer_base_url(std::string_view host, std::uint16_t port) {
    // Brackets keep the address's own colons apart from the one before the port. A host that
    // already has them passes as it is, so both spellings give the same URL.
    if (host.find(':') != std::string_view::npos && !host.starts_with('['))
        return fmt::format("https://[{}]:{}", host, port);
    return fmt::format("https://{}:{}", host, port);
}

PeerHttpClient build_peer_http_client(std::optional<std::string> pin, std::chrono::milliseconds timeout,
                                      std::size_t max_body) {
    // One pin object is shared by the client and the caller, who reads from it after a send what
    // the server presented.
    auto seen = std::make_shared<openssl::CertificatePin>(std::move(pin));
    auto client = net::builder()
                      .connect_timeout(kPeerConnectTimeout)
                      .timeout(timeout)
                      .user_agent(net::default_user_agent())
                      .max_redirects(0)
                      .max_body_bytes(max_body)
                      .certificate_pin(seen)
                      .reuse_connections()
                      .build();
    return {std::move(client), std::move(seen)};
}

namespace {
// Writer and test share this prefix: the text is all that marks such a failure, so the two must
// change together.
constexpr std::string_view kUnsentRequest = "error sending request for url (";
}

std::string unsent_request_error(std::string_view url) {
    return std::string(kUnsentRequest) + std::string(url) + ")";
}

// A peer's own message cannot pass for this failure, since peer_error_from_response puts "HTTP
// {status}: " before it.
bool is_unsent_request_error(std::string_view error) noexcept { return error.starts_with(kUnsentRequest); }

std::string peer_error_from_response(const net::Response& response) {
    // The whole body stands unless a string "error" replaces it: status 503 with {"error":"busy"}
    // gives "HTTP 503: busy", while {"error":5} is shown whole.
    std::string message = response.body;
    if (auto v = parse_lenient(response.body); v && v->is_object()) {
        auto it = v->find("error");
        if (it != v->end() && it->is_string()) message = it->get<std::string>();
    }
    return fmt::format("HTTP {}: {}", response.status, message);
}

Result<std::string> peer_request(std::string_view host, std::uint16_t port, const std::optional<std::string>& pin,
                                 const PeerRequest& request, std::optional<std::string>* seen) {
    const auto url = peer_base_url(host, port) + request.path;
    net::Response response;
    try {
        // No record of the peer API is larger than the largest body it takes: an answer that
        // goes on (a wrong port's endless stream, a broken device) is cut there rather than
        // held in memory until the time-out.
        auto client = build_peer_http_client(pin, request.timeout, request.max_body.value_or(kPeerBodyLimit));
        net::Request r;
        r.method = request.method;
        r.url = url;
        if (request.token) r.headers.push_back({"authorization", "Bearer " + *request.token});
        if (request.json_body) {
            r.headers.push_back({"content-type", "application/json"});
            r.body = *request.json_body;
        }
        // The inner try holds the send alone, so an HttpError from building the client falls to
        // the outer handler and is not taken for an unreachable peer.
        try {
            response = client.client.send(r);
        } catch (const net::HttpError& e) {
            // Filled on failure too, before the error returns; when the client could not be built,
            // the caller's value stays untouched.
            if (seen) *seen = client.seen->seen();
            // The peer did answer here, so the unsent text would wrongly send a caller looking for
            // another address.
            if (e.kind() == net::HttpError::Kind::TooLarge) return fail("error decoding response body");
            return fail(unsent_request_error(url));
        }
        if (seen) *seen = client.seen->seen();
    } catch (const net::HttpError&) {
        return fail("builder error");
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    if (!response.success()) return fail(peer_error_from_response(response));
    return std::move(response.body);
}

Result<ProbeResult> probe_peer_hello(std::string_view host, std::uint16_t port) {
    std::optional<std::string> seen;
    auto body = peer_request(host, port, std::nullopt, {.path = "/api/v2/hello", .timeout = std::chrono::seconds(6)},
                             &seen);
    auto hello = peer_decoded<Hello>(std::move(body), [](const std::string& b) { return read_hello(b); });
    if (!hello) return fail(hello.error());
    // Even a readable hello fails without a certificate, so a ProbeResult always carries a
    // fingerprint and the dereference below holds.
    if (!seen) return fail("kein Zertifikat gesehen");
    return ProbeResult{std::move(hello).value(), std::move(*seen)};
}

Result<Hello> peer_get_hello(std::string_view host, std::uint16_t port, std::string_view pin) {
    return peer_decoded<Hello>(
        peer_request(host, port, std::string(pin), {.path = "/api/v2/hello", .timeout = std::chrono::seconds(5)}),
        [](const std::string& b) { return read_hello(b); });
}

// Sends no token, unlike the sync calls; the pin alone ties the request to the device.
Result<PairResponse> peer_post_pair(std::string_view host, std::uint16_t port, std::string_view pin,
                                    const PairRequest& request) {
    return peer_decoded<PairResponse>(peer_request(host, port, std::string(pin),
                                                   {.method = "POST",
                                                    .path = "/api/v2/pair",
                                                    .json_body = pair_request_body(request),
                                                    .timeout = std::chrono::seconds(15)}),
                                      [](const std::string& b) { return read_pair_response(b); });
}

// Fetches one page and does not loop. With no max_body set, a page beyond kPeerBodyLimit fails as
// a decoding error, so `limit` must keep pages below it.
Result<sync::ChangeSet> peer_get_sync_changes(std::string_view host, std::uint16_t port, std::string_view pin,
                                              std::string_view token, std::int64_t since, std::uint64_t limit) {
    return peer_decoded<sync::ChangeSet>(
        peer_request(host, port, std::string(pin),
                     {.path = fmt::format("/api/v2/sync/changes?since={}&limit={}", since, limit),
                      .token = std::string(token),
                      .timeout = std::chrono::seconds(60)}),
        [](const std::string& b) { return sync::deserialize_change_set(b); });
}

// A failure does not prove that nothing was applied: a time-out or an unreadable answer can follow
// after the peer has taken the changes.
Result<sync::ApplyReport> peer_post_sync_changes(std::string_view host, std::uint16_t port, std::string_view pin,
                                                 std::string_view token, std::string body) {
    return peer_decoded<sync::ApplyReport>(
        peer_request(host, port, std::string(pin),
                     {.method = "POST",
                      .path = "/api/v2/sync/changes",
                      .token = std::string(token),
                      .json_body = std::move(body),
                      .timeout = std::chrono::seconds(60)}),
        [](const std::string& b) { return sync::deserialize_apply_report(b); });
}

}  // namespace mavelin::peers
