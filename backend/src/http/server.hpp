#pragma once
// The program's one HTTP and WebSocket server core. It accepts connections, reads
// requests and writes answers; what a request means is the handler's business, so the
// loopback browser bridge, the LAN server and the peer API each bring their own routes
// and share this. Every connection runs on a strand of the server's io_context, served
// by a few named threads of its own.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http.hpp>

namespace mavelin::openssl {
class TlsServerConfig;
}

namespace mavelin::http {

namespace beast_http = boost::beast::http;
using Request = beast_http::request<beast_http::string_body>;
using Response = beast_http::response<beast_http::string_body>;
using Status = beast_http::status;

// A JSON body that is never cached.
Response json_response(unsigned version, Status status, std::string body);
// The body is the text as a JSON string.
Response error_response(unsigned version, Status status, std::string_view text);

// `s` without the blanks and tabs HTTP allows around a field's value and its list items.
std::string_view trim_blanks(std::string_view s) noexcept;
// A time as HTTP writes it ("Sun, 06 Nov 1994 08:49:37 GMT"), whatever the locale.
std::string imf_fixdate(std::chrono::system_clock::time_point when);
// A date in any of the three forms HTTP recipients must read (RFC 9110, 5.6.7); none for
// anything else.
std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text);

// Whether the copy a GET or HEAD `request` holds is still the answer's, going by its
// If-None-Match (weak comparison, "*" for any) or, without one, by its If-Modified-Since
// against `last_modified` (whole seconds): such a request is answered 304. A `etag` ""
// or no `last_modified` means the answer has no such validator.
bool cached_copy_is_current(const Request& request, std::string_view etag,
                            std::optional<std::chrono::system_clock::time_point> last_modified);
// The 304 for the full answer `head` would start: its status changed, its validators and
// cache headers kept, no body and none of the body's own headers.
Response not_modified(const Response& head);

// One WebSocket client. Sends are queued on the connection's strand; a client whose queue
// holds `max_queued` messages loses new ones (counted) rather than holding the sender up.
class WebSocketClient {
public:
    virtual ~WebSocketClient() = default;
    // Any thread. Returns false when the message was dropped (queue full or closed).
    virtual bool send(std::shared_ptr<const std::string> text) = 0;
    virtual bool closed() const noexcept = 0;
    // Any thread. Sends a Close frame (status 0: none) after the messages already queued
    // and ends the connection; later sends are dropped. A peer that has not taken them all
    // within a second has its connection shut without more ado.
    virtual void close(std::uint16_t code = 0, std::string reason = {}) = 0;
};

// The clients of one server that want every broadcast message; holds them weakly, so a
// closed connection leaves by itself.
class WebSocketGroup {
public:
    WebSocketGroup();
    // Returns the client's id in this group: 0 for the first, never reused.
    std::uint64_t add(const std::shared_ptr<WebSocketClient>& client);
    void remove(std::uint64_t id);
    // Sends `text` to every live client without waiting; any thread. Returns how many
    // clients dropped it, telling `on_drop` (if given) each one's id.
    std::size_t broadcast(std::string text, const std::function<void(std::uint64_t)>& on_drop = {}) noexcept;
    // Closes the client with that id (see WebSocketClient::close); a missing id is ignored.
    void close(std::uint64_t id, std::uint16_t code = 0, std::string reason = {});
    // Closes every client.
    void close_all(std::uint16_t code = 0, std::string reason = {});
    std::size_t size();

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Fills `out` with the next bytes of an answer's body and returns how many; 0 ends the
// body. Called on the connection's strand as the peer takes the bytes, so a peer that
// stops reading holds one buffer and nothing more; a throw ends the answer.
using BodySource = std::function<std::size_t(std::span<char> out)>;
// Told once how an answer ended: the empty text when written, else the error's text.
using WriteDone = std::function<void(std::string error)>;

// `length` bytes of the open file `fd` from `offset`, as an answer's body. `owner` keeps
// the descriptor open until the answer ended (its last copy closes it).
struct FileSlice {
    std::shared_ptr<void> owner;
    int fd = -1;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// What a handler does with one request: answer it (once, from any thread, also after the
// handler returned), close it, or take the connection over as a WebSocket.
class Exchange {
public:
    struct Connection;
    Exchange(std::shared_ptr<Connection> c, std::shared_ptr<void> server)
        : server_(std::move(server)), connection_(std::move(c)) {}

    // Writes the answer; the connection then reads its next request unless either side
    // asked to close. A second call (of any of these) is ignored.
    void respond(Response&& response) const;
    // Writes `head`'s status and headers, then the bytes of `source`. With a Content-Length
    // in `head` the body is that long; without one it is chunked for HTTP/1.1 peers and ends
    // with the connection for HTTP/1.0 ones. An answer to HEAD sends no body.
    void respond_body(Response&& head, BodySource source, WriteDone done = {}) const;
    // Writes `head` with the slice's length as its Content-Length, then the slice. Over a
    // plain connection the kernel copies the file to the socket (sendfile), so no byte
    // passes through the program; over TLS it is read a piece at a time and each record goes
    // from the session's buffer to the socket, past the stream's own buffers. A file that
    // shrank under the answer ends it short, with an error, and the connection with it.
    void respond_file(Response&& head, FileSlice slice, WriteDone done = {}) const;
    // Ends the connection without an answer.
    void close() const;
    // The peer's address (unspecified when unknown) and whether the request came over TLS.
    const boost::asio::ip::address& peer() const noexcept;
    bool secure() const noexcept;
    // Tells the server that this request's caller proved its credentials (a token, a
    // password): its connection then keeps the long idle time and is never closed to make
    // room for another. Any thread; lasts for the connection's life.
    void authenticated() const noexcept;
    // Completes the WebSocket handshake of `request` (an upgrade request) and, once it
    // is done, calls `on_open` with the client on the connection's strand. Messages from
    // the client are read and discarded. `on_close`, when given, is called once on that
    // strand when a client that was opened ends, whichever side ended it.
    void upgrade(Request&& request, std::size_t max_queued,
                 std::function<void(std::shared_ptr<WebSocketClient>)> on_open,
                 std::function<void()> on_close = {}) const;

private:
    // Keeps the server's io_context alive while an answer may still come, from any thread.
    // First, so it goes last: the connection's socket and timers belong to that context.
    std::shared_ptr<void> server_;
    std::shared_ptr<Connection> connection_;
};

// Runs on one of the server's threads, and each thread serves every connection it was
// given: a handler that may wait (a statement, a file, a credential, a long poll) hands its
// work to another thread and answers from there.
using Handler = std::function<void(Request&& request, Exchange exchange)>;

// Whether a head carried credentials that its check verified (a bearer token, say).
enum class Caller { unproven, proven };

// What a head check decides for one request whose head has been read and whose body has not.
struct HeadVerdict {
    // Sent at once: the body is never read and the connection closes after the answer.
    std::optional<Response> answer;
    // Otherwise the body may hold this many bytes; one declared longer is answered with
    // `too_large` (none: 413 "request body too large") before a byte of it is read, and one
    // sent longer (chunked) ends the same way when the limit is reached.
    std::size_t body_limit = 0;
    std::optional<Response> too_large;
    // A proven caller's connection is treated as after Exchange::authenticated from here on,
    // and only its body is counted in the body budget.
    Caller caller = Caller::unproven;

    static HeadVerdict refuse(Response answer) { return {std::move(answer), 0, std::nullopt}; }
    static HeadVerdict read(std::size_t limit, std::optional<Response> too_large = std::nullopt,
                            Caller caller = Caller::unproven) {
        return {std::nullopt, limit, std::move(too_large), caller};
    }
};
// Takes the verdict, once, from any thread.
using HeadDecision = std::function<void(HeadVerdict)>;

// Judges a request from its head (route, method, credentials, declared length), so a
// route can refuse a caller, or a body larger than it takes, before the peer's bytes are
// taken in. Runs on a server thread and must not wait there: a check that needs a store
// copies what it needs of `head` (which lives only for the call), hands the work to
// another thread and decides from there.
using HeadCheck = std::function<void(const Request& head, const boost::asio::ip::address& peer, bool secure,
                                     HeadDecision decide)>;

// The memory that request bodies in flight may take together, shared by every server it is
// given to. A body whose head check found its caller proven (Caller::proven) is counted from
// its head (the declared length, or its route's limit when it comes in chunks) until its
// answer is written; other bodies are not counted.
class BodyBudget {
public:
    explicit BodyBudget(std::size_t bytes) : left_(bytes) {}
    // False (and nothing taken) when fewer than `bytes` are left.
    bool take(std::size_t bytes) noexcept;
    void give(std::size_t bytes) noexcept { left_.fetch_add(bytes); }
    std::size_t left() const noexcept { return left_.load(); }

private:
    std::atomic<std::size_t> left_;
};

// Places for connections (a descriptor each) that several servers may share, so a network
// face holds no more descriptors than the program can spare: at most `max_total` at once
// and `max_per_peer` of one peer address (0: no cap). When every place is taken, a new
// connection gets the place of the one that has waited longest without proving credentials
// (Exchange::authenticated, Caller::proven), which is closed; with none such it is refused.
// An unproven connection waits, and can be closed so, in every state but while its handler
// works on its request: in its TLS handshake, before and in its head, while the head is
// judged, while its body comes, while its answer is written (a peer that does not read it
// holds the place as an idle one would), and while a refused body is read away. A new
// connection beyond its peer's share gets the place of that peer's own connection kept
// alive longest idle between requests, proven or not (never one whose request or answer is
// under way, nor one yet to send its first request), and is refused with none such.
class ConnectionPlaces {
public:
    ConnectionPlaces(std::size_t max_total, std::size_t max_per_peer);
    std::size_t open() const;
    std::size_t max_total() const noexcept;

    struct State;
    const std::shared_ptr<State>& state() const noexcept { return state_; }

private:
    std::shared_ptr<State> state_;
};

struct ServerOptions {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;  // 0: any free port
    int threads = 2;
    std::string thread_name = "http";
    // The largest body any request may bring; a head check's limits stay below it.
    std::size_t body_limit = 64u * 1024 * 1024;
    int header_seconds = 10;  // a request's head must be complete within this of its start
    int idle_seconds = 120;   // a kept-alive connection waiting longer for its next request is closed
    int body_seconds = 60;    // a body must arrive within this of its head
    // A connection whose caller has proved nothing waits this long for its next request
    // (0: idle_seconds).
    int unauthenticated_idle_seconds = 0;
    int handshake_seconds = 10;               // the TLS handshake must end within this
    // An answer whose peer has taken none of its bytes for this long, though they wait for
    // it, is cut off and its connection closed, a proven caller's too: a peer that stopped
    // reading and never hangs up (a phone asleep, a renderer without power) would otherwise
    // hold its place for good. One that reads, however slowly, is never cut. 0: never.
    int write_stall_seconds = 0;
    // A WebSocket client only listens: one silent for half of this is pinged, and one that
    // has not answered by the end of it (gone without a word, or no longer reading) is closed.
    int websocket_idle_seconds = 300;
    // Places of this server alone, when `places` is none (see ConnectionPlaces; 0: no cap).
    std::size_t max_connections = 0;
    std::size_t max_connections_per_peer = 0;
    std::shared_ptr<ConnectionPlaces> places;  // shared with other servers
    std::shared_ptr<const openssl::TlsServerConfig> tls;  // every connection speaks TLS
    HeadCheck head_check;                                 // none: every body up to body_limit is read
    // None: no bound beyond the body limit. A body that does not fit is refused with 503.
    std::shared_ptr<BodyBudget> body_budget;

    // The limits of a server that callers who have proved nothing can reach (a network
    // face; the loopback bridge, which any local process may call): little time for each
    // thing they send, a bounded stall of each answer, the places and the body budget given.
    void guard(std::shared_ptr<ConnectionPlaces> shared_places, std::shared_ptr<BodyBudget> budget);
};

class Server {
public:
    // Binds at once. Throws mavelin::Error ("cannot listen on <address>:<port>: ...").
    Server(ServerOptions options, Handler handler);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Starts the threads. A handler that throws is reported as a panic and answered 500.
    void start();
    // Closes the listener and every connection (WebSocket clients included) and joins the
    // threads. Idempotent. Must not be called on one of the server's own threads.
    void stop() noexcept;

    std::uint16_t port() const noexcept;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace mavelin::http
