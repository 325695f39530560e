/*
 * Serves the front end, its calls and its events over HTTP on the loopback address. An accepted
 * connection becomes an HttpSession on a strand of its own, which reads a request, answers it and
 * reads again. Depending on the path a request is turned into a WsSession for events, run as a
 * call, or answered with an embedded asset. The sessions share one Impl, which holds the token,
 * the io_context and weak pointers to the event clients that broadcast writes to. The constructor
 * binds the port, start runs the threads, and stop ends them.
 */
#include "platform/browser_bridge.hpp"

#include <sys/random.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include "assets/asset_body.hpp"
#include "assets/asset_table.hpp"
#include "command_dispatch.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/panic_hook.hpp"


namespace mavelin::platform {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Draws 32 random bytes and writes them as 64 hex digits, which can stand in a URL or a header
// without encoding.
std::string random_token() {
    std::array<unsigned char, 32> bytes;
    std::size_t got = 0;
    while (got < bytes.size()) {
        // getrandom may give fewer bytes than asked for, or be interrupted by a signal, so the
        // loop goes on from `got` until the array is full.
        ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Error(fmt::format("getrandom: {}", std::strerror(errno)));
        }
        got += static_cast<std::size_t>(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (unsigned char b : bytes) {
        // High half first: the byte 0xA7 gives 10 and 7, written as "a7".
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

// ------------------------------------------------------------------ server

namespace {
// 64 MiB, the largest request body that is read.
constexpr std::size_t kBodyLimit = 64u * 1024 * 1024;
// Counted per event client; what is sent to a client whose queue is full is dropped.
constexpr std::size_t kMaxQueuedEvents = 4096;
// With two threads in the io_context, handlers can run at the same time; state that belongs to a
// session is kept to its strand for that reason.
constexpr int kThreads = 2;

bool same_secret(std::string_view a, std::string_view b) noexcept {
    // The sizes are compared first because CRYPTO_memcmp reads the same length from both. It takes
    // the same time wherever the texts differ, so the time of an answer tells nothing about how
    // much of the token was right.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Walks the pairs between the '&' signs and returns a view into `query`, without percent-decoding:
// for "a=1&token=xy" and the key "token" it passes over "a=1" and returns "xy". The first match
// wins; a missing key gives an empty view.
std::string_view query_value(std::string_view query, std::string_view key) {
    while (!query.empty()) {
        auto amp = query.find('&');
        auto part = query.substr(0, amp);
        auto eq = part.find('=');
        if (eq != std::string_view::npos && part.substr(0, eq) == key) return part.substr(eq + 1);
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return {};
}

// "<area>:<operation>" of a shell operation (command names hold no colon); empty for a
// command. The page may have percent-encoded the colon.
std::string operation_name(std::string_view name) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        // "window%3Aclose" becomes "window:close": the '%' writes the colon, and the two
        // characters after it are skipped. Other escapes are left as they are.
        if (name[i] == '%' && i + 2 < name.size() && name[i + 1] == '3' && (name[i + 2] == 'A' || name[i + 2] == 'a')) {
            out.push_back(':');
            i += 2;
        } else {
            out.push_back(name[i]);
        }
    }
    return out.find(':') == std::string::npos ? std::string() : out;
}

// Declared ahead because Impl holds weak pointers to it.
class WsSession;
}  // namespace

// Held by shared_ptr, so that an answer still on its way can keep it alive. The acceptor is
// declared after the io_context and so is destroyed before it, as it must be.
struct BrowserBridge::Impl {
    Impl(App& a, std::string t, Executor e) : app(a), token(std::move(t)), executor(std::move(e)), ioc(kThreads) {}

    App& app;
    std::string token;
    Executor executor;
    // Read by the sessions without a lock, so it has to be set before the threads start.
    BrowserBridge::OperationHandler operations;
    asio::io_context ioc;
    std::optional<tcp::acceptor> acceptor;
    // The port really bound, which differs from the requested one when that was 0.
    std::uint16_t port = 0;
    std::string origin_ip, origin_name;
    std::vector<std::thread> threads;
    std::atomic<bool> stopped{false};

    std::mutex clients_mutex;
    // Guarded by clients_mutex. Weak, so that the list does not keep a closed connection alive.
    std::vector<std::weak_ptr<WsSession>> clients;

    // Compares the whole text, so the scheme, the host and the port all have to match.
    bool origin_allowed(std::string_view origin) const { return origin == origin_ip || origin == origin_name; }
    void add_client(const std::shared_ptr<WsSession>& s);
    void do_accept(std::weak_ptr<Impl> self);
};

namespace {

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// `body` must be JSON text already; it is sent as it is.
Response json_response(unsigned version, http::status status, std::string body) {
    Response res{status, version};
    res.set(http::field::content_type, "application/json");
    res.set(http::field::cache_control, "no-store");
    res.body() = std::move(body);
    return res;
}

// The text goes out as a JSON string, quotes included, so the page can parse an error like a
// result.
Response error_response(unsigned version, http::status status, std::string_view text) {
    return json_response(version, status, dump(json(std::string(text))));
}

// One event connection. Its pending handlers hold the shared pointers that keep it alive; once
// reading and writing have ended, the object goes and its weak pointer in Impl expires.
class WsSession : public std::enable_shared_from_this<WsSession> {
public:
    WsSession(tcp::socket&& socket, BrowserBridge::Impl& impl) : ws_(std::move(socket)), impl_(impl) {}

    void accept(Request&& req) {
        req_ = std::move(req);
        // The websocket stream keeps time itself, so the timer of the TCP stream below must be off
        // or the two would interfere.
        beast::get_lowest_layer(ws_).expires_never();
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.async_accept(req_, [self = shared_from_this()](beast::error_code ec) {
            if (ec) return;
            // Listed only after the handshake, so no event is written to a connection that is not
            // yet a websocket.
            self->impl_.add_client(self);
            self->do_read();
        });
    }

    // May be called from any thread: the queue and the flags are touched only in the posted
    // handler, on the session's strand. The text is shared between the clients, not copied for
    // each.
    void send(std::shared_ptr<const std::string> msg) {
        asio::post(ws_.get_executor(), [self = shared_from_this(), msg = std::move(msg)] {
            if (self->closed_ || self->queue_.size() >= kMaxQueuedEvents) return;
            self->queue_.push_back(msg);
            // A websocket stream allows one write at a time; a running write takes the next
            // message itself when it ends.
            if (!self->writing_) self->do_write();
        });
    }

private:
    // Messages from the page are dropped, but a read must always be pending: it is what handles
    // pings and close frames and notices a lost connection.
    void do_read() {
        ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
            if (ec) {
                self->closed_ = true;
                return;
            }
            self->buffer_.consume(n);
            self->do_read();
        });
    }
    void do_write() {
        writing_ = true;
        ws_.text(true);
        // The message stays at the front of the queue until its write is over, because the buffer
        // only points into its string.
        ws_.async_write(asio::buffer(*queue_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) {
                self->closed_ = true;
                self->queue_.clear();
                self->writing_ = false;
                return;
            }
            self->queue_.pop_front();
            if (self->queue_.empty())
                self->writing_ = false;
            else
                self->do_write();
        });
    }

    websocket::stream<beast::tcp_stream> ws_;
    BrowserBridge::Impl& impl_;
    Request req_;
    beast::flat_buffer buffer_;
    std::deque<std::shared_ptr<const std::string>> queue_;
    bool writing_ = false;
    bool closed_ = false;
};

// One HTTP connection. The next request is read only after the last answer has been written, so
// parser_ and keep_alive_ belong to a single request at a time.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    // The owner is weak because pending handlers in Impl's own io_context hold the session; a
    // strong pointer there would keep Impl alive in a circle.
    HttpSession(tcp::socket&& socket, BrowserBridge::Impl& impl, std::weak_ptr<BrowserBridge::Impl> owner)
        : stream_(std::move(socket)), impl_(impl), owner_(std::move(owner)) {}

    void run() {
        // The accept handler does not run on the new socket's strand, so the first read is moved
        // there.
        asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->do_read(); });
    }

private:
    void do_read() {
        // A parser reads one message, so each request gets a new one. buffer_ stays, as it may
        // already hold the start of the next request.
        parser_.emplace();
        parser_->body_limit(kBodyLimit);
        // Set anew for each read, so it also limits how long a kept-alive connection may idle
        // before its next request.
        stream_.expires_after(std::chrono::seconds(120));
        http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->on_read(ec);
        });
    }

    void on_read(beast::error_code ec) {
        // The client closed between two requests. On other errors, such as a timeout or too large
        // a body, nothing is sent, and the session ends as no handler holds it any more.
        if (ec == http::error::end_of_stream) {
            beast::error_code ignored;
            stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
            return;
        }
        if (ec) return;
        handle(parser_->release());
    }

    // The order matters: the origin is checked for every request, then come upgrades, calls under
    // "/ipc/", and last the assets.
    void handle(Request&& req) {
        const unsigned version = req.version();
        // Kept in the session because the answer to a call is built later, when the request is
        // gone.
        keep_alive_ = req.keep_alive();
        auto origin = req[http::field::origin];
        if (!origin.empty() && !impl_.origin_allowed(std::string_view(origin.data(), origin.size())))
            return send(error_response(version, http::status::forbidden, "Forbidden"));

        // "/ipc/events?token=ab" splits into "/ipc/events" and "token=ab"; without a '?' the path
        // is the whole target and the query is empty.
        std::string_view target(req.target().data(), req.target().size());
        std::string_view path = target.substr(0, target.find('?'));
        std::string_view query = path.size() < target.size() ? target.substr(path.size() + 1) : std::string_view{};

        if (websocket::is_upgrade(req)) {
            if (path != "/ipc/events") return send(error_response(version, http::status::not_found, "Not found"));
            // The token comes in the query here, because a page cannot set an Authorization header
            // on a WebSocket.
            if (!same_secret(query_value(query, "token"), impl_.token))
                return send(error_response(version, http::status::unauthorized, "Unauthorized"));
            stream_.expires_never();
            // The socket moves to the new session. No further read is started here, so this one
            // ends with the handler.
            std::make_shared<WsSession>(stream_.release_socket(), impl_)->accept(std::move(req));
            return;
        }

        if (path.starts_with("/ipc/")) {
            if (req.method() != http::verb::post)
                return send(error_response(version, http::status::method_not_allowed, "Method not allowed"));
            auto auth = req[http::field::authorization];
            std::string_view auth_sv(auth.data(), auth.size());
            constexpr std::string_view kBearer = "Bearer ";
            if (!auth_sv.starts_with(kBearer) || !same_secret(auth_sv.substr(kBearer.size()), impl_.token))
                return send(error_response(version, http::status::unauthorized, "Unauthorized"));
            // Cuts the five characters of "/ipc/": "/ipc/play" calls "play".
            return call(std::string(path.substr(5)), req.body(), version);
        }

        if (req.method() != http::verb::get && req.method() != http::verb::head)
            return send(error_response(version, http::status::method_not_allowed, "Method not allowed"));
        const assets::Asset* asset = assets::find_asset(path);
        if (!asset) return send(error_response(version, http::status::not_found, "Not found"));
        Response res{http::status::ok, version};
        res.set(http::field::content_type, std::string(asset->mime));
        res.set(http::field::cache_control, "no-cache");
        if (asset->mime.starts_with("text/html"))
            res.set("Content-Security-Policy", std::string(assets::content_security_policy()));
        auto accept = req[http::field::accept_encoding];
        bool client_takes_br = std::string_view(accept.data(), accept.size()).find("br") != std::string_view::npos;
        try {
            // Stored Brotli bytes go out untouched when the client takes them; otherwise the body
            // is decoded for this answer.
            if (asset->encoding == "br" && client_takes_br) {
                res.set(http::field::content_encoding, "br");
                res.body() = std::string(asset->data);
            } else {
                res.body() = assets::decoded_body(*asset);
            }
        } catch (const std::exception& e) {
            return send(error_response(version, http::status::internal_server_error, e.what()));
        }
        // Set for the decoded form too, since a cache has to know that the other form exists.
        if (asset->encoding == "br") res.set(http::field::vary, "Accept-Encoding");
        // HEAD reports the length GET would send. It bypasses send(), whose prepare_payload would
        // set the length of the emptied body.
        if (req.method() == http::verb::head) {
            res.content_length(res.body().size());
            res.body().clear();
            res.keep_alive(keep_alive_);
            return write(std::move(res));
        }
        send(std::move(res));
    }

    // Turns the request into an operation or a command and hands it on; the answer comes back
    // through the responder. A blank body counts as an empty argument object.
    void call(std::string name, const std::string& body, unsigned version) {
        std::optional<json> args;
        if (body.find_first_not_of(" \t\r\n") == std::string::npos) {
            args = json::object();
        } else {
            try {
                args = parse_strict(body);
            } catch (const std::exception& e) {
                return send(error_response(version, http::status::bad_request, e.what()));
            }
        }
        // The answer may come from any thread, after this session's handler returned; it
        // keeps the server and this session alive until it is written.
        struct Target {
            std::shared_ptr<BrowserBridge::Impl> owner;
            std::shared_ptr<HttpSession> session;
            // The session goes first: its stream belongs to the io_context inside the owner, and
            // this may be the last hold on both.
            ~Target() { session.reset(); }
        };
        auto owner = owner_.lock();
        if (!owner) return;
        auto target = std::make_shared<Target>(Target{std::move(owner), shared_from_this()});
        ipc::Call c;
        c.name = std::move(name);
        c.args = std::move(args);
        c.app = &impl_.app;
        c.responder = ipc::Responder([target, version](bool ok, std::string text) {
            auto session = target->session;
            // Back to the session's strand, since the stream must not be used from the answering
            // thread.
            asio::post(session->stream_.get_executor(), [session, ok, version, text = std::move(text)]() mutable {
                session->send(json_response(version, ok ? http::status::ok : http::status::bad_request, std::move(text)));
            });
        });
        std::function<void()> run_call;
        if (std::string op = operation_name(c.name); !op.empty() && impl_.operations) {
            // An operation takes one object: the arguments {"x":1} gain an "op" member, and [1,2]
            // becomes {"args":[1,2]} first. An "op" sent by the page is overwritten.
            json message = c.args->is_object() ? std::move(*c.args) : json{{"args", std::move(*c.args)}};
            message["op"] = std::move(op);
            run_call = [handler = impl_.operations, message = std::move(message), r = c.responder]() mutable {
                try {
                    handler(std::move(message), r);
                } catch (const std::exception& e) {
                    r.reject(e.what());
                }
            };
        } else {
            // std::function needs a callable it can copy, so the call sits behind a shared pointer
            // and is moved out on its one run.
            run_call = [c = std::make_shared<ipc::Call>(std::move(c))]() mutable { ipc::dispatch_or_reject(std::move(*c)); };
        }
        // Without an executor the call runs on a server thread and holds it until it returns.
        if (impl_.executor)
            impl_.executor(std::move(run_call));
        else
            run_call();
    }

    void send(Response&& res) {
        res.keep_alive(keep_alive_);
        res.prepare_payload();
        write(std::move(res));
    }

    void write(Response&& res) {
        // async_write needs the response until it is done, so the handler shares it.
        auto sp = std::make_shared<Response>(std::move(res));
        http::async_write(stream_, *sp, [self = shared_from_this(), sp](beast::error_code ec, std::size_t) {
            if (ec) return;
            if (!sp->keep_alive()) {
                beast::error_code ignored;
                self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                return;
            }
            self->do_read();
        });
    }

    beast::tcp_stream stream_;
    BrowserBridge::Impl& impl_;
    std::weak_ptr<BrowserBridge::Impl> owner_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    bool keep_alive_ = true;
};

}  // namespace

// Expired clients are removed here, when a new one arrives, so the list does not grow with each
// reconnect.
void BrowserBridge::Impl::add_client(const std::shared_ptr<WsSession>& s) {
    std::lock_guard lock(clients_mutex);
    std::erase_if(clients, [](const auto& w) { return w.expired(); });
    clients.push_back(s);
}

void BrowserBridge::Impl::do_accept(std::weak_ptr<Impl> self) {
    // The new socket gets a strand as its executor, so the handlers of one session never overlap.
    // A failed accept is passed over and the next one is started.
    acceptor->async_accept(asio::make_strand(ioc), [this, self](beast::error_code ec, tcp::socket socket) {
        if (stopped.load()) return;
        if (!ec) {
            // The sessions reach the server by reference: its io_context owns them, so they
            // never outlive it. Only a pending answer holds the server itself.
            std::make_shared<HttpSession>(std::move(socket), *this, self)->run();
        }
        do_accept(self);
    });
}

// Listens at once, so a port in use is reported to the caller as an Error; connections wait in the
// system's queue until start().
BrowserBridge::BrowserBridge(App& app, std::uint16_t port, std::string token, Executor executor)
    : impl_(std::make_shared<Impl>(app, std::move(token), std::move(executor))) {
    try {
        tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
        impl_->acceptor.emplace(impl_->ioc);
        impl_->acceptor->open(ep.protocol());
        // Lets a restart bind the port while old connections are still in TIME_WAIT.
        impl_->acceptor->set_option(asio::socket_base::reuse_address(true));
        impl_->acceptor->bind(ep);
        impl_->acceptor->listen(asio::socket_base::max_listen_connections);
        impl_->port = impl_->acceptor->local_endpoint().port();
    } catch (const std::exception& e) {
        throw Error(fmt::format("cannot listen on 127.0.0.1:{}: {}", port, e.what()));
    }
    impl_->origin_ip = fmt::format("http://127.0.0.1:{}", impl_->port);
    impl_->origin_name = fmt::format("http://localhost:{}", impl_->port);
}

BrowserBridge::~BrowserBridge() { stop(); }

void BrowserBridge::set_operation_handler(OperationHandler handler) { impl_->operations = std::move(handler); }

void BrowserBridge::start() {
    // Must come before the threads: run() returns at once when the io_context has no work.
    impl_->do_accept(impl_);
    for (int i = 0; i < kThreads; ++i)
        impl_->threads.emplace_back([impl = impl_.get()] {
            set_thread_name("mavelin-ui-http");
            for (;;) {
                // An exception from a handler leaves run() but does not stop the io_context, so
                // the thread goes back in.
                try {
                    impl->ioc.run();
                    return;
                } catch (const std::exception& e) {
                    report_panic(fmt::format("browser bridge: {}", e.what()));
                }
            }
        });
}

// Only the first call does the work. The flag goes up before the acceptor closes, so the cancelled
// accept does not start another. It joins the server threads, so it must not be called from one of
// them.
void BrowserBridge::stop() noexcept {
    if (impl_->stopped.exchange(true)) return;
    beast::error_code ignored;
    if (impl_->acceptor) impl_->acceptor->close(ignored);
    impl_->ioc.stop();
    for (auto& t : impl_->threads)
        if (t.joinable()) t.join();
    impl_->threads.clear();
}

std::uint16_t BrowserBridge::port() const noexcept { return impl_->port; }
const std::string& BrowserBridge::token() const noexcept { return impl_->token; }
std::string BrowserBridge::front_end_url() const {
    return fmt::format("http://127.0.0.1:{}/?token={}", impl_->port, impl_->token);
}

// Builds {"event":…,"payload":…} once for all clients. The lock covers only the collecting of
// strong pointers, not the sending. An event that cannot be built is dropped, as nothing may be
// thrown from here.
void BrowserBridge::broadcast(std::string_view event, const json& payload) noexcept {
    if (impl_->stopped.load()) return;
    try {
        json msg = json::object();
        msg["event"] = std::string(event);
        msg["payload"] = payload;
        auto text = std::make_shared<const std::string>(dump(msg));
        std::vector<std::shared_ptr<WsSession>> live;
        {
            std::lock_guard lock(impl_->clients_mutex);
            for (const auto& w : impl_->clients)
                if (auto s = w.lock()) live.push_back(std::move(s));
        }
        for (auto& s : live) s->send(text);
    } catch (...) {
    }
}

}  // namespace mavelin::platform
