#pragma once
// The shared HTTP client and two small helpers several subsystems share.
//
// Every client is built with a connect time-out and a total time-out (a dead server must
// not hold a command for ever), our user agent, TLS verified against the system's CA store
// (plus the certificates of the PEM file MAVELIN_EXTRA_CA_FILE names, for test CAs),
// redirects followed up to a limit, and only the http and https schemes allowed — for the
// first address and for every redirect. A proxy the environment names serves every host
// but this computer's own (its loopback is not the proxy's). A client may cap the size of the bodies it keeps. Requests block the calling thread: run them on the
// runtime's blocking pool, never on the main thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace mavelin::openssl {
class CertificatePin;
}

namespace mavelin::net {

inline constexpr std::chrono::milliseconds kDefaultConnectTimeout{10'000};
inline constexpr std::chrono::milliseconds kDefaultTimeout{30'000};
inline constexpr long kDefaultMaxRedirects = 10;

// "Mavelin/<version>".
std::string default_user_agent();

// Initialises the HTTP and TLS libraries once per process; concurrent first callers wait.
// Every client builder calls it. Throws std::runtime_error ("HTTP client: ...") when the
// libraries cannot be initialised — an internal failure, not an expected one.
void install_crypto_provider();

struct Header {
    std::string name;
    std::string value;
};

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<Header> headers;
    std::string body;  // sent when not empty (and always for POST/PUT/PATCH)
    // Replaces the client's total time-out for this request only; kNoTotalTimeout lifts it,
    // which only a request with a stall time-out may do (a live stream never ends).
    std::optional<std::chrono::milliseconds> timeout;
    // Fails the request (Timeout) when no byte arrives for this long, headers included.
    std::optional<std::chrono::seconds> stall_timeout;
    // Follows a redirect only to the same scheme, host and port, or from http to https on
    // the same host (any port); a redirect elsewhere, https to http included, comes back as
    // the 3xx response. For requests whose own headers carry a credential: curl
    // drops only Authorization and cookies when it changes host. An account in the address
    // ("user:password@") follows redirects by the same rule without this flag, and is left
    // behind (the redirect still followed) anywhere else.
    bool same_origin_redirects = false;
    // The status and headers are all the caller reads: the transfer ends once the final
    // head is in, the body left unread (and the connection with it). A device whose answer
    // names no length and keeps the line open is then not waited on until it closes it.
    bool head_only = false;
};

inline constexpr std::chrono::milliseconds kNoTotalTimeout = std::chrono::milliseconds::max();

struct Response {
    long status = 0;
    std::string url;              // after redirects
    std::vector<Header> headers;  // of the final response, names as sent
    std::string body;             // empty when the body went to a sink

    // The first header of that name, compared without ASCII case.
    std::optional<std::string> header(std::string_view name) const;
    // The same, counted only when every byte is visible ASCII (0x20..0x7E) or a tab: what
    // a server sends us is not trusted to be text.
    std::optional<std::string> plain_header(std::string_view name) const;
    bool success() const noexcept { return status >= 200 && status < 300; }
};

// Receives the body in pieces; returning false aborts the transfer (HttpError, Aborted).
using BodySink = std::function<bool(std::string_view chunk)>;
// Receives the final response's status, address and headers (body empty) once, before the
// first body piece, or after the transfer when the body is empty; returning false aborts.
using HeadSink = std::function<bool(const Response& head)>;

// A transfer that did not produce a response. HTTP error statuses are not errors: they
// come back as a Response. The text is curl's message; it never contains the address,
// which may carry credentials in its query.
class HttpError : public mavelin::Error {
public:
    // Certificate: the server's certificate was not trusted (no trusted issuer, or not for
    // that host); Tls: any other failure to set up TLS.
    enum class Kind { Timeout, Connect, Tls, Certificate, Scheme, TooManyRedirects, Aborted, TooLarge, Other };
    HttpError(Kind kind, std::string message, bool connected = false)
        : mavelin::Error(std::move(message)), kind_(kind), connected_(connected) {}
    Kind kind() const noexcept { return kind_; }
    // No server was reached at all (no route or name, refused, silent, or no TLS set-up):
    // what a user reads as "offline", as opposed to a server that answered badly.
    bool unreachable() const noexcept {
        return kind_ == Kind::Connect || kind_ == Kind::Timeout || kind_ == Kind::Tls || kind_ == Kind::Certificate;
    }
    // Of those, a time-out after the server had taken the connection: it is there and
    // keeps silent, which the user is told apart from being offline where that matters.
    bool silent() const noexcept { return kind_ == Kind::Timeout && connected_; }

private:
    Kind kind_;
    bool connected_;
};

class HttpClient;

// Settings of a client; every setter returns the builder for chaining.
class ClientBuilder {
public:
    ClientBuilder& connect_timeout(std::chrono::milliseconds t);
    // Total time of one request, connecting included.
    ClientBuilder& timeout(std::chrono::milliseconds t);
    ClientBuilder& user_agent(std::string agent);
    // Sent with every request unless the request names the same header.
    ClientBuilder& default_header(std::string name, std::string value);
    // 0 disables following redirects (the 3xx response is returned).
    ClientBuilder& max_redirects(long n);
    // Fails a request whose kept body would grow beyond `n` bytes (HttpError, TooLarge)
    // instead of holding it in memory; 0, the default, sets no cap. Bodies handed to a
    // sink are the sink's to bound.
    ClientBuilder& max_body_bytes(std::size_t n);
    // Trusts the server by this pin alone (no CA, no host name check) and, since a
    // credential may ride on such requests, never follows a redirect and never goes
    // through a proxy. The pin is shared by every request of the client.
    ClientBuilder& certificate_pin(std::shared_ptr<openssl::CertificatePin> pin);
    // Keeps the connection of a finished request open for the next request of this client
    // and its copies (HTTP keep-alive), so a series of requests to one server pays for one
    // connection and one TLS handshake. With a pin, every new handshake is still checked;
    // a connection is only reused by the client whose pin it passed.
    ClientBuilder& reuse_connections();
    // Takes the status line "ICY 200 OK" of old-style radio servers as an HTTP/1.0 200,
    // its headers read as usual. Only for clients that talk to radio stations' own servers
    // (the stream, the probe of a typed station address): everything else speaks HTTP.
    ClientBuilder& accept_icy_status_line();

    // Never fails once install_crypto_provider has succeeded.
    HttpClient build() const;

private:
    friend class HttpClient;
    std::chrono::milliseconds connect_timeout_ = kDefaultConnectTimeout;
    std::chrono::milliseconds timeout_ = kDefaultTimeout;
    std::string user_agent_ = default_user_agent();
    std::vector<Header> default_headers_;
    long max_redirects_ = kDefaultMaxRedirects;
    std::size_t max_body_bytes_ = 0;
    std::shared_ptr<openssl::CertificatePin> pin_;
    bool reuse_connections_ = false;
    bool icy_status_line_ = false;
};

// Cheap to copy; holds settings and, when it reuses connections, the idle connections its
// copies share. Each request has a curl handle of its own while it runs, so one client may
// be used from several threads at once.
class HttpClient {
public:
    // Throws HttpError; an HTTP error status is an ordinary Response. A header whose name
    // or value holds CR, LF or NUL is refused (Other) before anything is sent. A blank in
    // the address goes as "%20".
    Response send(const Request& request) const;
    // The same, with the body handed to `sink` piece by piece instead of kept.
    Response send(const Request& request, const BodySink& sink) const;
    // The same, telling `head` the response's head first (a stream's headers decide how
    // its body is read).
    Response send(const Request& request, const HeadSink& head, const BodySink& sink) const;

    Response get(std::string url) const;
    Response post(std::string url, std::string body, std::string content_type) const;

private:
    friend class ClientBuilder;
    struct ConnectionPool;
    explicit HttpClient(ClientBuilder settings);
    Response perform(const Request& request, const BodySink* sink, const HeadSink* head = nullptr) const;
    // One exchange; `follow` lets curl follow redirects itself, `redirect` receives where
    // a 3xx points.
    Response perform_once(const Request& request, const BodySink* sink, const HeadSink* head, bool follow,
                          std::string* redirect = nullptr) const;
    ClientBuilder settings_;
    std::shared_ptr<ConnectionPool> pool_;  // null: a fresh connection per request
};

// The standard reason phrase of an HTTP status ("Forbidden" for 403), "" for a code that
// has none.
std::string reason_phrase(long status);
// "HTTP " + the code + " " + its reason phrase (just "HTTP " + the code when it has none):
// how a refused request is worded in our logs and errors.
std::string status_text(long status);
// The code, a blank and its phrase from the HTTP status code registry ("401 Unauthorized",
// "429 Too Many Requests"), or "<unknown status code>" after the code for one the registry
// does not hold: the wording of errors that quote a server's status.
std::string status_description(long status);

// `text` with every occurrence of `secret` (a token, a key) written as "***"; unchanged
// for an empty secret.
std::string without_secret(std::string text, std::string_view secret);
// A refusal's body as an error text or a log line quotes it: the secret blanked out before
// the cut, so that no part of it can stand at the end, every run of white space one blank,
// at most 512 bytes and "…" after a cut. A proxy's error page runs to kilobytes of HTML.
std::string quoted_body(std::string_view body, std::string_view secret);

// A refusal for the moment: a rate limit (429), or a 503 of the server or of something in
// front of it. The same request at once would get the same answer.
constexpr bool refused_for_now(long status) noexcept { return status == 429 || status == 503; }

// The wait the Retry-After header of a refusal (429, 503) names, in whole seconds or as an
// HTTP date, kept within [least, most]; `least` when it names none.
std::chrono::seconds retry_pause(const Response& r, std::chrono::seconds least, std::chrono::seconds most);

// The first offset of a "bytes <first>-<last>/<total>" Content-Range value.
std::optional<std::uint64_t> content_range_first(std::string_view value) noexcept;
// The number after the last "/" of a Content-Range value (visible ASCII and tabs only).
std::optional<std::uint64_t> content_range_total(std::string_view value) noexcept;

// The parameters as "application/x-www-form-urlencoded" (a body or a query): name=value
// pairs joined by "&", ASCII letters, digits and "*-._" kept, a space as "+", every other
// byte of the UTF-8 text as %XX.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& params);


// A builder with the defaults above; callers adjust it and build.
ClientBuilder builder();
// A client with the defaults.
HttpClient client();
// The same client: every request of ours blocks its thread. The name is kept for the
// callers that want to say so.
HttpClient blocking_client();

}  // namespace mavelin::net
