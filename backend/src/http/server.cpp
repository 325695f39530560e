#include "http/server.hpp"

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/panic_hook.hpp"

namespace mavelin::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

Response json_response(unsigned version, Status status, std::string body) {
    Response res{status, version};
    res.set(beast_http::field::content_type, "application/json");
    res.set(beast_http::field::cache_control, "no-store");
    res.body() = std::move(body);
    return res;
}

Response error_response(unsigned version, Status status, std::string_view text) {
    return json_response(version, status, dump(json(std::string(text))));
}

// ------------------------------------------------------------------ WebSocket

namespace {

class WsSession final : public WebSocketClient, public std::enable_shared_from_this<WsSession> {
public:
    WsSession(tcp::socket&& socket, std::size_t max_queued) : ws_(std::move(socket)), max_queued_(max_queued) {}

    void accept(Request&& req, std::function<void(std::shared_ptr<WebSocketClient>)> on_open) {
        req_ = std::move(req);
        beast::get_lowest_layer(ws_).expires_never();
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.async_accept(req_, [self = shared_from_this(), on_open = std::move(on_open)](beast::error_code ec) {
            if (ec) return;
            if (on_open) on_open(self);
            self->do_read();
        });
    }

    bool send(std::shared_ptr<const std::string> msg) override {
        // The count is read off the strand: a message may slip past a full queue by one,
        // which is harmless; what matters is that a stalled client stops growing.
        if (closed_.load() || queued_.load() >= max_queued_) return false;
        ++queued_;
        asio::post(ws_.get_executor(), [self = shared_from_this(), msg = std::move(msg)] {
            if (self->closed_.load()) {
                --self->queued_;
                return;
            }
            self->queue_.push_back(msg);
            if (!self->writing_) self->do_write();
        });
        return true;
    }

    bool closed() const noexcept override { return closed_.load(); }

private:
    void do_read() {
        ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
            if (ec) {
                self->close();
                return;
            }
            self->buffer_.consume(n);
            self->do_read();
        });
    }
    void do_write() {
        writing_ = true;
        ws_.text(true);
        ws_.async_write(asio::buffer(*queue_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) {
                self->close();
                return;
            }
            self->queue_.pop_front();
            --self->queued_;
            if (self->queue_.empty())
                self->writing_ = false;
            else
                self->do_write();
        });
    }
    void close() {
        closed_ = true;
        queued_ -= queue_.size();
        queue_.clear();
        writing_ = false;
    }

    websocket::stream<beast::tcp_stream> ws_;
    const std::size_t max_queued_;
    Request req_;
    beast::flat_buffer buffer_;
    std::deque<std::shared_ptr<const std::string>> queue_;
    std::atomic<std::size_t> queued_{0};
    bool writing_ = false;
    std::atomic<bool> closed_{false};
};

}  // namespace

struct WebSocketGroup::State {
    std::mutex mutex;
    std::vector<std::weak_ptr<WebSocketClient>> clients;
};

WebSocketGroup::WebSocketGroup() : state_(std::make_shared<State>()) {}

void WebSocketGroup::add(const std::shared_ptr<WebSocketClient>& client) {
    std::lock_guard lock(state_->mutex);
    std::erase_if(state_->clients, [](const auto& w) {
        auto c = w.lock();
        return !c || c->closed();
    });
    state_->clients.push_back(client);
}

std::size_t WebSocketGroup::broadcast(std::string text) noexcept {
    try {
        auto shared = std::make_shared<const std::string>(std::move(text));
        std::vector<std::shared_ptr<WebSocketClient>> live;
        {
            std::lock_guard lock(state_->mutex);
            for (const auto& w : state_->clients)
                if (auto c = w.lock()) live.push_back(std::move(c));
        }
        std::size_t dropped = 0;
        for (auto& c : live)
            if (!c->closed() && !c->send(shared)) ++dropped;
        return dropped;
    } catch (...) {
        return 0;
    }
}

std::size_t WebSocketGroup::size() {
    std::lock_guard lock(state_->mutex);
    std::size_t n = 0;
    for (const auto& w : state_->clients)
        if (auto c = w.lock(); c && !c->closed()) ++n;
    return n;
}

// ------------------------------------------------------------------ HTTP

struct Server::Impl {
    Impl(ServerOptions o, Handler h) : options(std::move(o)), handler(std::move(h)), ioc(options.threads) {}

    ServerOptions options;
    Handler handler;
    asio::io_context ioc;
    std::optional<tcp::acceptor> acceptor;
    std::uint16_t port = 0;
    std::vector<std::thread> threads;
    std::atomic<bool> stopped{false};

    void do_accept(std::weak_ptr<Impl> self);
};

struct Exchange::Connection : std::enable_shared_from_this<Exchange::Connection> {
    Connection(tcp::socket&& socket, Server::Impl& server, std::weak_ptr<Server::Impl> owner)
        : stream(std::move(socket)), server(server), owner(std::move(owner)) {}

    beast::tcp_stream stream;
    Server::Impl& server;
    std::weak_ptr<Server::Impl> owner;
    beast::flat_buffer buffer;
    std::optional<beast_http::request_parser<beast_http::string_body>> parser;
    bool keep_alive = true;
    std::atomic<bool> answered{false};

    void run() {
        asio::dispatch(stream.get_executor(), [self = shared_from_this()] { self->do_read(); });
    }

    void do_read() {
        parser.emplace();
        parser->body_limit(server.options.body_limit);
        stream.expires_after(std::chrono::seconds(server.options.idle_seconds));
        beast_http::async_read(stream, buffer, *parser, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->on_read(ec);
        });
    }

    void on_read(beast::error_code ec) {
        if (ec == beast_http::error::end_of_stream) {
            beast::error_code ignored;
            stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
            return;
        }
        if (ec) return;
        Request req = parser->release();
        keep_alive = req.keep_alive();
        answered = false;
        const unsigned version = req.version();
        auto alive = owner.lock();
        if (!alive) return;
        try {
            server.handler(std::move(req), Exchange(shared_from_this(), std::move(alive)));
        } catch (const std::exception& e) {
            report_panic(fmt::format("{}: {}", server.options.thread_name, e.what()));
            write(error_response(version, Status::internal_server_error, "Internal error"));
        }
    }

    void write(Response&& res) {
        if (answered.exchange(true)) return;
        res.keep_alive(keep_alive && res.keep_alive());
        auto sp = std::make_shared<Response>(std::move(res));
        beast_http::async_write(stream, *sp, [self = shared_from_this(), sp](beast::error_code ec, std::size_t) {
            if (ec) return;
            if (!sp->keep_alive()) {
                beast::error_code ignored;
                self->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
                return;
            }
            self->do_read();
        });
    }
};

void Exchange::respond(Response&& response) const {
    auto c = connection_;
    if (!c) return;
    // An answer to HEAD keeps the length of the body it leaves out.
    if (!response.body().empty() || response.find(beast_http::field::content_length) == response.end())
        response.prepare_payload();
    asio::post(c->stream.get_executor(), [c, res = std::move(response)]() mutable { c->write(std::move(res)); });
}

void Exchange::upgrade(Request&& request, std::size_t max_queued,
                       std::function<void(std::shared_ptr<WebSocketClient>)> on_open) const {
    auto c = connection_;
    if (!c || c->answered.exchange(true)) return;
    asio::post(c->stream.get_executor(), [c, req = std::move(request), max_queued, on_open = std::move(on_open)]() mutable {
        c->stream.expires_never();
        std::make_shared<WsSession>(c->stream.release_socket(), max_queued)->accept(std::move(req), std::move(on_open));
    });
}

void Server::Impl::do_accept(std::weak_ptr<Impl> self) {
    acceptor->async_accept(asio::make_strand(ioc), [this, self](beast::error_code ec, tcp::socket socket) {
        if (stopped.load()) return;
        if (!ec) {
            // Connections reach the server by reference: its io_context owns them, so they
            // never outlive it. Only a pending answer holds the server itself.
            std::make_shared<Exchange::Connection>(std::move(socket), *this, self)->run();
        }
        do_accept(self);
    });
}

Server::Server(ServerOptions options, Handler handler)
    : impl_(std::make_shared<Impl>(std::move(options), std::move(handler))) {
    const auto& o = impl_->options;
    try {
        tcp::endpoint ep(asio::ip::make_address(o.address), o.port);
        impl_->acceptor.emplace(impl_->ioc);
        impl_->acceptor->open(ep.protocol());
        impl_->acceptor->set_option(asio::socket_base::reuse_address(true));
        impl_->acceptor->bind(ep);
        impl_->acceptor->listen(asio::socket_base::max_listen_connections);
        impl_->port = impl_->acceptor->local_endpoint().port();
    } catch (const std::exception& e) {
        throw Error(fmt::format("cannot listen on {}:{}: {}", o.address, o.port, e.what()));
    }
}

Server::~Server() { stop(); }

void Server::start() {
    impl_->do_accept(impl_);
    for (int i = 0; i < impl_->options.threads; ++i)
        impl_->threads.emplace_back([impl = impl_.get()] {
            set_thread_name(impl->options.thread_name);
            for (;;) {
                try {
                    impl->ioc.run();
                    return;
                } catch (const std::exception& e) {
                    report_panic(fmt::format("{}: {}", impl->options.thread_name, e.what()));
                }
            }
        });
}

void Server::stop() noexcept {
    if (impl_->stopped.exchange(true)) return;
    boost::system::error_code ignored;
    if (impl_->acceptor) impl_->acceptor->close(ignored);
    impl_->ioc.stop();
    for (auto& t : impl_->threads)
        if (t.joinable()) t.join();
    impl_->threads.clear();
}

std::uint16_t Server::port() const noexcept { return impl_->port; }

}  // namespace mavelin::http
