#include "net/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>

#include <boost/beast/http/status.hpp>

#include "core/ascii.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "http/server.hpp"
#include "lib/curl/curl.hpp"
#include "lib/openssl/certificate_pin.hpp"
#include "lib/openssl/tls.hpp"

namespace mavelin::net {

namespace {

std::string_view trim(std::string_view s) noexcept {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

HttpError::Kind kind_of(CURLcode code) noexcept {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return HttpError::Kind::Timeout;
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return HttpError::Kind::Connect;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_ISSUER_ERROR:
            return HttpError::Kind::Certificate;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
            return HttpError::Kind::Tls;
        case CURLE_UNSUPPORTED_PROTOCOL:
            return HttpError::Kind::Scheme;
        case CURLE_TOO_MANY_REDIRECTS:
            return HttpError::Kind::TooManyRedirects;
        case CURLE_WRITE_ERROR:
        case CURLE_ABORTED_BY_CALLBACK:
            return HttpError::Kind::Aborted;
        default:
            return HttpError::Kind::Other;
    }
}

// Trusts the test CA that MAVELIN_EXTRA_CA_FILE names, on top of the system's store.
CURLcode configure_pin(CURL*, void* ssl_ctx, void* pin) {
    return static_cast<openssl::CertificatePin*>(pin)->configure(ssl_ctx) ? CURLE_OK : CURLE_SSL_CIPHER;
}

CURLcode add_extra_ca(CURL*, void* ssl_ctx, void* path) {
    return openssl::add_trusted_pem_file(ssl_ctx, static_cast<const char*>(path)) ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

struct Transfer {
    Response* response;
    const BodySink* sink;
    const HeadSink* head = nullptr;
    const curl::Easy* easy = nullptr;
    bool head_sent = false;
    std::size_t max_body = 0;  // 0: no cap
    bool too_large = false;
    bool icy_status_line = false;  // "ICY 200 OK" starts a response as well
    bool head_only = false;
    bool following = false;  // curl follows redirects itself
    bool head_complete = false;
};

// Hands the final response's head over once; false when the receiver aborts.
bool send_head(Transfer& t) {
    if (!t.head || t.head_sent) return true;
    t.head_sent = true;
    try {
        Response head;
        head.status = t.easy->response_code();
        head.url = t.easy->effective_url();
        head.headers = t.response->headers;
        return (*t.head)(head);
    } catch (...) {
        return false;
    }
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    std::string_view chunk(data, n);
    if (!send_head(*t)) return 0;
    if (t->sink) {
        try {
            if (!(*t->sink)(chunk)) return 0;  // curl reports CURLE_WRITE_ERROR
        } catch (...) {
            return 0;
        }
        return n;
    }
    if (t->max_body && t->response->body.size() + n > t->max_body) {
        t->too_large = true;
        return 0;
    }
    t->response->body.append(chunk);
    return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    std::string_view line(data, n);
    // A status line starts the headers of the next response (after a redirect or a
    // "100 Continue"): only the final response's headers are kept.
    if (line.starts_with("HTTP/") || (t->icy_status_line && line.starts_with("ICY "))) {
        t->response->headers.clear();
        return n;
    }
    // The blank line after the final response's head: the end of what a head-only request
    // reads. Not after a "100 Continue" or a redirect curl goes on to follow.
    if (t->head_only && trim(line).empty()) {
        const long status = t->easy->response_code();
        if (status >= 200 && !(t->following && status >= 300 && status <= 399)) {
            t->head_complete = true;
            return 0;  // curl ends the transfer (CURLE_WRITE_ERROR)
        }
        return n;
    }
    // A line that begins with a blank continues the header before it (an obsolete fold):
    // one blank in its place.
    if ((line.starts_with(' ') || line.starts_with('\t')) && !t->response->headers.empty()) {
        if (const auto more = trim(line); !more.empty()) {
            auto& value = t->response->headers.back().value;
            if (!value.empty()) value += ' ';
            value += more;
        }
        return n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    t->response->headers.push_back(
        {std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
    return n;
}

// The hosts no request goes to through a proxy: those the environment names, read as curl
// reads them, and this computer's own. A proxy set for the desktop (a company's, a VPN
// client's) cannot reach our loopback, which is its own there: through it, Ollama or a
// media server on this machine would be out of reach.
std::string hosts_past_the_proxy() {
    const char* named = std::getenv("no_proxy");
    if (!named) named = std::getenv("NO_PROXY");
    const std::string_view listed = trim(named ? named : "");
    if (listed == "*") return "*";
    return std::string(listed) + (listed.empty() ? "" : ",") + "localhost,127.0.0.0/8,::1";
}

long as_millis(std::chrono::milliseconds t) noexcept {
    // 0 means "no limit" to curl; a zero or negative setting still gets a limit.
    return t.count() > 0 ? static_cast<long>(t.count()) : 1L;
}

}  // namespace

std::string default_user_agent() { return std::string("Mavelin/") + MAVELIN_VERSION; }

void install_crypto_provider() {
    try {
        curl::global_init();
    } catch (const curl::Error& e) {
        throw std::runtime_error(std::string("HTTP client could not be initialised: ") + e.what());
    }
}

std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& h : headers)
        if (equal_ignoring_ascii_case(h.name, name)) return h.value;
    return std::nullopt;
}

std::optional<std::string> Response::plain_header(std::string_view name) const {
    auto v = header(name);
    if (!v) return v;
    for (unsigned char c : *v)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
    return v;
}

ClientBuilder& ClientBuilder::connect_timeout(std::chrono::milliseconds t) {
    connect_timeout_ = t;
    return *this;
}
ClientBuilder& ClientBuilder::timeout(std::chrono::milliseconds t) {
    timeout_ = t;
    return *this;
}
ClientBuilder& ClientBuilder::user_agent(std::string agent) {
    user_agent_ = std::move(agent);
    return *this;
}
ClientBuilder& ClientBuilder::default_header(std::string name, std::string value) {
    default_headers_.push_back({std::move(name), std::move(value)});
    return *this;
}
ClientBuilder& ClientBuilder::max_redirects(long n) {
    max_redirects_ = n < 0 ? 0 : n;
    return *this;
}
ClientBuilder& ClientBuilder::max_body_bytes(std::size_t n) {
    max_body_bytes_ = n;
    return *this;
}

namespace {
std::string too_large_text(std::size_t cap) { return "answer larger than " + std::to_string(cap) + " bytes"; }
}  // namespace

ClientBuilder& ClientBuilder::certificate_pin(std::shared_ptr<openssl::CertificatePin> pin) {
    pin_ = std::move(pin);
    return *this;
}

ClientBuilder& ClientBuilder::reuse_connections() {
    reuse_connections_ = true;
    return *this;
}

ClientBuilder& ClientBuilder::accept_icy_status_line() {
    icy_status_line_ = true;
    return *this;
}

namespace {

// Whether `ip`, a connection's local end as curl gives it, is still an address of this
// machine: binding to one it no longer has fails with EADDRNOTAVAIL. Anything else (no
// socket, a link-local address without its zone) keeps the connection, as before.
bool still_assigned(const std::string& ip) noexcept {
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    const sockaddr* at = nullptr;
    socklen_t length = 0;
    if (::inet_pton(AF_INET, ip.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        at = reinterpret_cast<const sockaddr*>(&v4);
        length = sizeof v4;
    } else if (::inet_pton(AF_INET6, ip.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        at = reinterpret_cast<const sockaddr*>(&v6);
        length = sizeof v6;
    } else {
        return true;
    }
    const int fd = ::socket(at->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;
    const bool gone = ::bind(fd, at, length) != 0 && errno == EADDRNOTAVAIL;
    ::close(fd);
    return !gone;
}

}  // namespace

// Idle curl handles, each holding the connections its last transfer left open. A request
// takes one (or a new one) for its whole transfer and gives it back afterwards.
struct HttpClient::ConnectionPool {
    static constexpr std::size_t kMaxIdle = 4;
    struct Idle {
        curl::Easy easy;
        std::string local_ip;  // ours on its connection, as the transfer left it
    };
    std::mutex mutex;
    std::vector<Idle> idle;

    curl::Easy take() {
        std::vector<Idle> stale;
        {
            std::lock_guard lock(mutex);
            if (idle.empty()) return curl::Easy();
            // A connection made from an address the machine has since lost (a new lease, the
            // move to another Wi-Fi) leads nowhere: what it sends is never answered, and its
            // request would wait out its whole time-out. Only addresses still ours are kept.
            const auto still_ours = [](const Idle& i) { return i.local_ip.empty() || still_assigned(i.local_ip); };
            while (!idle.empty()) {
                Idle last = std::move(idle.back());
                idle.pop_back();
                if (still_ours(last)) return std::move(last.easy);
                stale.push_back(std::move(last));
            }
        }
        return curl::Easy();
    }
    void give_back(curl::Easy&& easy) noexcept {
        try {
            std::string local_ip = easy.local_ip();
            Idle kept{std::move(easy), std::move(local_ip)};
            // Forget the finished request's headers, buffers and callbacks; keep its connection.
            kept.easy.reset();
            std::lock_guard lock(mutex);
            if (idle.size() < kMaxIdle) idle.push_back(std::move(kept));
        } catch (...) {
        }
    }
};

HttpClient::HttpClient(ClientBuilder settings) : settings_(std::move(settings)) {
    if (settings_.reuse_connections_) pool_ = std::make_shared<ConnectionPool>();
}

HttpClient ClientBuilder::build() const {
    install_crypto_provider();
    return HttpClient(*this);
}

Response HttpClient::send(const Request& request) const { return perform(request, nullptr); }
Response HttpClient::send(const Request& request, const BodySink& sink) const { return perform(request, &sink); }
Response HttpClient::send(const Request& request, const HeadSink& head, const BodySink& sink) const {
    return perform(request, &sink, &head);
}

Response HttpClient::get(std::string url) const {
    Request r;
    r.url = std::move(url);
    return send(r);
}

Response HttpClient::post(std::string url, std::string body, std::string content_type) const {
    Request r;
    r.method = "POST";
    r.url = std::move(url);
    r.body = std::move(body);
    r.headers.push_back({"Content-Type", std::move(content_type)});
    return send(r);
}

namespace {

// A line break in a header would end it there and begin one of the text's choosing: a key
// pasted from wrapped text, a token a server handed us. Such a request is not sent. The
// text names the header, never its value, which may be a credential.
void refuse_broken_headers(std::span<const Header> headers) {
    constexpr std::string_view kBreaks("\r\n\0", 3);
    for (const auto& h : headers)
        if (h.name.find_first_of(kBreaks) != std::string::npos || h.value.find_first_of(kBreaks) != std::string::npos)
            throw HttpError(HttpError::Kind::Other, "the header " + printable(h.name) + " holds a line break");
}

// The address with each blank as "%20". A station list or a playlist file may write one
// inside a path or query, where browsers and curl's own redirects send it so; curl refuses
// such an address as malformed when it is given one. A blank in the host stays refused.
std::string with_blanks_escaped(const std::string& url) {
    if (url.find(' ') == std::string::npos) return url;
    std::string out;
    out.reserve(url.size() + 8);
    for (char c : url) {
        if (c == ' ')
            out += "%20";
        else
            out += c;
    }
    return out;
}

// The address with a host in other letters than ASCII ("bücher.example") in its ASCII form.
// curl converts such a host through the locale's character set, which the console and a
// start without display leave at ASCII: there it refused the address as malformed. A host
// that has no ASCII form is left for curl to refuse.
std::string with_ascii_host(std::string url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string::npos || is_ascii(url)) return url;
    const auto authority = scheme_end + 3;
    const auto authority_end = std::min(url.find_first_of("/?#", authority), url.size());
    const auto at = url.rfind('@', authority_end);
    const auto host = at != std::string::npos && at >= authority ? at + 1 : authority;
    if (url.compare(host, 1, "[") == 0) return url;
    const auto host_end = std::min(url.find(':', host), authority_end);
    const std::string_view name = std::string_view(url).substr(host, host_end - host);
    if (is_ascii(name)) return url;
    const auto ascii = domain_to_ascii(name);
    // A wide solidus or colon maps to "/" or ":": the host would end elsewhere.
    if (!ascii || ascii->find_first_of(" #%/:<>?@[\\]^|") != std::string::npos) return url;
    return url.replace(host, host_end - host, *ascii);
}

// The address as curl is given it.
std::string curl_address(const std::string& url) { return with_ascii_host(with_blanks_escaped(url)); }

// Whether a redirect keeps a request's credentials with the server they were meant for:
// the same scheme, host and port, or the same host moving the request from plain HTTP to
// HTTPS (a server or its proxy that insists on TLS, often on a port of its own). The host
// the address names has the credentials already; the upgrade only encrypts them. Never
// the other way round.
bool stays_with_server(const std::string& from, const std::string& to) {
    const std::string a = curl::url_origin(from), b = curl::url_origin(to);
    if (a.empty() || b.empty()) return false;
    if (a == b) return true;
    constexpr std::string_view kHttp = "http://", kHttps = "https://";
    if (!a.starts_with(kHttp) || !b.starts_with(kHttps)) return false;
    // "scheme://host:port": the host ends at the last colon (an IPv6 host is bracketed).
    const auto host = [](std::string_view origin, std::size_t scheme) {
        return origin.substr(scheme, origin.rfind(':') - scheme);
    };
    return host(a, kHttp.size()) == host(b, kHttps.size());
}

// A redirect's own answer, kept from the caller's sinks while the chain may go on: they
// hear of the response it ends at, as with curl's own following. A redirect that is not
// followed is handed over after all.
class HeldRedirect {
public:
    HeldRedirect(const BodySink* sink, const HeadSink* head) : sink_(sink), head_(head) {}
    HeldRedirect(const HeldRedirect&) = delete;
    HeldRedirect& operator=(const HeldRedirect&) = delete;
    // What perform_once is given in place of the caller's sinks: none where the caller has none.
    const BodySink* sink() const noexcept { return sink_ ? &own_sink_ : nullptr; }
    const HeadSink* head() const noexcept { return sink_ || head_ ? &own_head_ : nullptr; }
    void release() {
        if (!held_) return;
        const Response held = std::move(*held_);
        held_.reset();
        if ((head_ && !(*head_)(held)) || (sink_ && !body_.empty() && !(*sink_)(body_)))
            throw HttpError(HttpError::Kind::Aborted, "the transfer was aborted");
    }

private:
    // A redirect's page is a line or two; one without end is no redirect worth waiting for.
    static constexpr std::size_t kMostHeld = 1024 * 1024;
    const BodySink* sink_;
    const HeadSink* head_;
    std::optional<Response> held_;
    std::string body_;
    const HeadSink own_head_ = [this](const Response& h) {
        held_.reset();
        body_.clear();
        if (h.status >= 300 && h.status <= 399) {
            held_ = h;
            return true;
        }
        return !head_ || (*head_)(h);
    };
    const BodySink own_sink_ = [this](std::string_view chunk) {
        if (!held_) return (*sink_)(chunk);
        if (body_.size() + chunk.size() > kMostHeld) return false;
        body_.append(chunk);
        return true;
    };
};

}  // namespace

Response HttpClient::perform(const Request& request, const BodySink* sink, const HeadSink* head) const {
    refuse_broken_headers(settings_.default_headers_);
    refuse_broken_headers(request.headers);
    if (settings_.pin_) return perform_once(request, sink, head, false);
    // An account in the address (a media server's download link) is sent by curl to the
    // first address only: a redirect to https on the same server, which the account goes to
    // already, lost it there and the track was refused. Followed here, it goes along where
    // it stays with that server, and is left behind anywhere else, as curl leaves it.
    const bool account_in_address = !curl::url_account(request.url).empty();
    if ((!request.same_origin_redirects && !account_in_address) || settings_.max_redirects_ <= 0)
        return perform_once(request, sink, head, true);
    Request hop = request;
    hop.url = curl_address(hop.url);
    for (long redirects = 0;; ++redirects) {
        HeldRedirect held(sink, head);
        auto [response, next] = [&] {
            std::string target;
            auto r = perform_once(hop, held.sink(), held.head(), false, &target);
            return std::pair{std::move(r), std::move(target)};
        }();
        const auto answered = [&] {
            held.release();
            return std::move(response);
        };
        if (next.empty() || response.status < 300 || response.status > 399) return answered();
        next = with_ascii_host(std::move(next));
        const bool same_server = stays_with_server(hop.url, next);
        if (!same_server && request.same_origin_redirects) return answered();
        if (redirects >= settings_.max_redirects_)
            throw HttpError(HttpError::Kind::TooManyRedirects, "Maximum (" + std::to_string(settings_.max_redirects_) +
                                                                    ") redirects followed");
        // As curl does: 301, 302 and 303 turn a POST into a GET without a body.
        if (response.status != 307 && response.status != 308 && hop.method != "GET" && hop.method != "HEAD") {
            hop.method = "GET";
            hop.body.clear();
        }
        if (const auto account = curl::url_account(hop.url); same_server && !account.empty())
            next = curl::with_url_account(next, account);
        hop.url = std::move(next);
    }
}

Response HttpClient::perform_once(const Request& request, const BodySink* sink, const HeadSink* head, bool follow,
                                  std::string* redirect) const {
    Response response;
    Transfer transfer{&response, sink, head};
    transfer.max_body = sink ? 0 : settings_.max_body_bytes_;
    transfer.icy_status_line = settings_.icy_status_line_;
    transfer.head_only = request.head_only;
    std::optional<curl::Easy> handle;
    // A transfer that failed may have left its connection in any state: only a completed
    // one goes back to the pool.
    struct GiveBack {
        ConnectionPool* pool;
        std::optional<curl::Easy>& handle;
        bool completed = false;
        ~GiveBack() {
            if (pool && completed && handle) pool->give_back(std::move(*handle));
        }
    } give_back{pool_.get(), handle};
    try {
        handle.emplace(pool_ ? pool_->take() : curl::Easy());
        curl::Easy& easy = *handle;
        transfer.easy = &easy;
        const auto& s = settings_;
        easy.set(CURLOPT_URL, curl_address(request.url));
        // Only plain and secure web addresses, also when a server redirects elsewhere.
        easy.set(CURLOPT_PROTOCOLS_STR, "http,https");
        easy.set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        easy.set(CURLOPT_SSL_VERIFYPEER, 1L);
        easy.set(CURLOPT_SSL_VERIFYHOST, settings_.pin_ ? 0L : 2L);
        // Time-outs in worker threads: no SIGALRM.
        easy.set(CURLOPT_NOSIGNAL, 1L);
        easy.set(CURLOPT_CONNECTTIMEOUT_MS, as_millis(s.connect_timeout_));
        const auto total = request.timeout.value_or(s.timeout_);
        if (total == kNoTotalTimeout && request.stall_timeout) {
            easy.set(CURLOPT_TIMEOUT_MS, 0L);
        } else {
            easy.set(CURLOPT_TIMEOUT_MS, as_millis(total == kNoTotalTimeout ? s.timeout_ : total));
        }
        if (request.stall_timeout) {
            // Below one byte a second for the whole span counts as a stalled peer.
            easy.set(CURLOPT_LOW_SPEED_LIMIT, 1L);
            easy.set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<std::int64_t>(1, request.stall_timeout->count())));
        }
        easy.set(CURLOPT_USERAGENT, s.user_agent_);
        easy.set(CURLOPT_ACCEPT_ENCODING, "");  // every encoding curl decodes
        if (s.pin_) {
            easy.set(CURLOPT_SSL_CTX_FUNCTION, &configure_pin);
            easy.set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(s.pin_.get()));
            easy.set(CURLOPT_SSL_SESSIONID_CACHE, 0L);
            // The pin is the whole check: the system's certificate authorities play no part,
            // and a machine without them (or with a damaged bundle) must still reach its
            // paired devices.
            easy.set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
            easy.set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
            easy.set(CURLOPT_PROXY, "");
            easy.set(CURLOPT_NOPROXY, "*");
        } else {
            easy.set(CURLOPT_NOPROXY, hosts_past_the_proxy());
            if (const char* ca = std::getenv("MAVELIN_EXTRA_CA_FILE"); ca && *ca) {
                easy.set(CURLOPT_SSL_CTX_FUNCTION, &add_extra_ca);
                easy.set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(const_cast<char*>(ca)));
            }
        }
        if (follow && s.max_redirects_ > 0 && !s.pin_) {
            transfer.following = true;
            easy.set(CURLOPT_FOLLOWLOCATION, 1L);
            easy.set(CURLOPT_MAXREDIRS, s.max_redirects_);
        } else {
            easy.set(CURLOPT_FOLLOWLOCATION, 0L);
        }

        curl::HeaderList headers;
        for (const auto& h : s.default_headers_) {
            bool overridden = false;
            for (const auto& r : request.headers) overridden = overridden || equal_ignoring_ascii_case(r.name, h.name);
            if (!overridden) headers.append(h.name + ": " + h.value);
        }
        for (const auto& h : request.headers) headers.append(h.name + ": " + h.value);
        if (!headers.empty()) easy.set(CURLOPT_HTTPHEADER, headers.get());
        curl::HeaderList status_aliases;
        if (s.icy_status_line_) {
            status_aliases.append("ICY 200 OK");
            easy.set(CURLOPT_HTTP200ALIASES, status_aliases.get());
        }

        const std::string& m = request.method;
        if (m == "GET") {
            easy.set(CURLOPT_HTTPGET, 1L);
        } else if (m == "HEAD") {
            easy.set(CURLOPT_NOBODY, 1L);
        } else {
            if (m != "POST") easy.set(CURLOPT_CUSTOMREQUEST, m);
            if (m == "POST" || m == "PUT" || m == "PATCH" || !request.body.empty()) {
                easy.set(CURLOPT_POST, 1L);
                easy.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
                easy.set(CURLOPT_POSTFIELDS, request.body.data());
            }
        }

        easy.set(CURLOPT_WRITEFUNCTION, &on_body);
        easy.set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
        easy.set(CURLOPT_HEADERFUNCTION, &on_header);
        easy.set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
        // A declared length above the cap fails before any body byte is read.
        if (transfer.max_body) easy.set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(transfer.max_body));

        easy.perform();
        response.status = easy.response_code();
        response.url = easy.effective_url();
        if (redirect) *redirect = easy.redirect_url();
        if (!send_head(transfer)) throw HttpError(HttpError::Kind::Aborted, "the transfer was aborted");
        give_back.completed = true;
    } catch (const curl::Error& e) {
        // The head-only request ended itself: the answer is its head. The connection, its
        // body unread, is not reused.
        if (transfer.head_complete && e.code() == CURLE_WRITE_ERROR) {
            response.status = handle->response_code();
            response.url = handle->effective_url();
            if (!send_head(transfer)) throw HttpError(HttpError::Kind::Aborted, "the transfer was aborted");
            return response;
        }
        if (transfer.too_large || e.code() == CURLE_FILESIZE_EXCEEDED)
            throw HttpError(HttpError::Kind::TooLarge, too_large_text(transfer.max_body));
        throw HttpError(kind_of(e.code()), e.what(), handle && handle->connected());
    }
    return response;
}

std::string reason_phrase(long status) {
    namespace bh = boost::beast::http;
    if (status < 100 || status > 999) return {};
    auto s = bh::int_to_status(static_cast<unsigned>(status));
    if (s == bh::status::unknown) return {};
    return std::string(bh::obsolete_reason(s));
}

std::optional<std::uint64_t> content_range_first(std::string_view value) noexcept {
    const auto blank = value.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    value.remove_prefix(blank + 1);
    std::uint64_t first = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), first);
    if (ec != std::errc() || end == value.data() + value.size() || *end != '-') return std::nullopt;
    return first;
}

std::optional<std::uint64_t> content_range_total(std::string_view value) noexcept {
    for (char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
    if (auto slash = value.rfind('/'); slash != std::string_view::npos) value.remove_prefix(slash + 1);
    return ascii_decimal(value);
}

std::chrono::seconds retry_pause(const Response& r, std::chrono::seconds least, std::chrono::seconds most) {
    const auto value = r.plain_header("Retry-After");
    if (!value) return least;
    std::uint32_t seconds = 0;
    if (std::from_chars(value->data(), value->data() + value->size(), seconds).ec == std::errc())
        return std::clamp(std::chrono::seconds(seconds), least, most);
    if (const auto until = http::parse_http_date(*value))
        return std::clamp(std::chrono::ceil<std::chrono::seconds>(*until - std::chrono::system_clock::now()), least,
                          most);
    return least;
}

std::string status_description(long status) {
    // The codes of the HTTP status code registry (RFC 9110 and the RFCs it lists, such as
    // 429 of a rate limit); the library also knows unofficial ones, which get no phrase.
    static constexpr long kRegistered[] = {100, 101, 102, 200, 201, 202, 203, 204, 205, 206, 207, 208, 226, 300,
                                           301, 302, 303, 304, 305, 307, 308, 400, 401, 402, 403, 404, 405, 406,
                                           407, 408, 409, 410, 411, 412, 413, 414, 415, 416, 417, 421, 422, 423,
                                           424, 426, 428, 429, 431, 451, 500, 501, 502, 503, 504, 505, 506, 507,
                                           508, 510, 511};
    const bool registered = std::find(std::begin(kRegistered), std::end(kRegistered), status) != std::end(kRegistered);
    auto phrase = registered ? reason_phrase(status) : std::string();
    return std::to_string(status) + " " + (phrase.empty() ? std::string("<unknown status code>") : phrase);
}

std::string status_text(long status) {
    auto phrase = reason_phrase(status);
    std::string s = "HTTP " + std::to_string(status);
    if (!phrase.empty()) s += " " + phrase;
    return s;
}

std::string without_secret(std::string text, std::string_view secret) {
    if (secret.empty()) return text;
    for (std::size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 3))
        text.replace(pos, secret.size(), "***");
    return text;
}

std::string quoted_body(std::string_view body, std::string_view secret) {
    constexpr std::size_t kQuotedBodyBytes = 512;
    std::string line = collapse_unicode_space(without_secret(std::string(body), secret));
    if (line.size() <= kQuotedBodyBytes) return line;
    return std::string(utf8_prefix_bytes(line, kQuotedBodyBytes)) + "…";
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& params) {
    static constexpr char digits[] = "0123456789ABCDEF";
    auto append = [](std::string& out, std::string_view text) {
        for (unsigned char c : text) {
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
                c == '-' || c == '.' || c == '_') {
                out += char(c);
            } else if (c == ' ') {
                out += '+';
            } else {
                out += '%';
                out += digits[c >> 4];
                out += digits[c & 0xf];
            }
        }
    };
    std::string body;
    for (const auto& [name, value] : params) {
        if (!body.empty()) body += '&';
        append(body, name);
        body += '=';
        append(body, value);
    }
    return body;
}

ClientBuilder builder() {
    install_crypto_provider();
    return ClientBuilder{};
}

HttpClient client() { return builder().build(); }
HttpClient blocking_client() { return builder().build(); }

}  // namespace mavelin::net
