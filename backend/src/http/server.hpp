#pragma once
// The program's one HTTP and WebSocket server core. It accepts connections, reads
// requests and writes answers; what a request means is the handler's business, so the
// loopback browser bridge, the LAN server and the peer API each bring their own routes
// and share this. Every connection runs on a strand of the server's io_context, served
// by a few named threads of its own.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/beast/http.hpp>

namespace mavelin::http {

namespace beast_http = boost::beast::http;
using Request = beast_http::request<beast_http::string_body>;
using Response = beast_http::response<beast_http::string_body>;
using Status = beast_http::status;

// A JSON body that is never cached.
Response json_response(unsigned version, Status status, std::string body);
// The body is the text as a JSON string.
Response error_response(unsigned version, Status status, std::string_view text);

// One WebSocket client. Sends are queued on the connection's strand; a client whose queue
// holds `max_queued` messages loses new ones (counted) rather than holding the sender up.
class WebSocketClient {
public:
    virtual ~WebSocketClient() = default;
    // Any thread. Returns false when the message was dropped (queue full or closed).
    virtual bool send(std::shared_ptr<const std::string> text) = 0;
    virtual bool closed() const noexcept = 0;
};

// The clients of one server that want every broadcast message; holds them weakly, so a
// closed connection leaves by itself.
class WebSocketGroup {
public:
    WebSocketGroup();
    void add(const std::shared_ptr<WebSocketClient>& client);
    // Sends `text` to every live client; any thread. Returns how many clients dropped it.
    std::size_t broadcast(std::string text) noexcept;
    std::size_t size();

private:
    struct State;
    std::shared_ptr<State> state_;
};

// What a handler does with one request: answer it (once, from any thread, also after the
// handler returned) or take the connection over as a WebSocket.
class Exchange {
public:
    struct Connection;
    Exchange(std::shared_ptr<Connection> c, std::shared_ptr<void> server)
        : connection_(std::move(c)), server_(std::move(server)) {}

    // Writes the answer; the connection then reads its next request unless either side
    // asked to close. A second call is ignored.
    void respond(Response&& response) const;
    // Completes the WebSocket handshake of `request` (an upgrade request) and, once it
    // is done, calls `on_open` with the client on the connection's strand. Messages from
    // the client are read and discarded.
    void upgrade(Request&& request, std::size_t max_queued,
                 std::function<void(std::shared_ptr<WebSocketClient>)> on_open) const;

private:
    std::shared_ptr<Connection> connection_;
    // Keeps the server's io_context alive while an answer may still come, from any thread.
    std::shared_ptr<void> server_;
};

using Handler = std::function<void(Request&& request, Exchange exchange)>;

struct ServerOptions {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;  // 0: any free port
    int threads = 2;
    std::string thread_name = "http";
    std::size_t body_limit = 64u * 1024 * 1024;
    int idle_seconds = 120;  // a connection waiting longer for its next request is closed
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
    // Closes the listener and every connection and joins the threads. Idempotent.
    void stop() noexcept;

    std::uint16_t port() const noexcept;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace mavelin::http
