#include "support/connection_flood.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <optional>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "support/child_process.hpp"
#include "support/private_network.hpp"

namespace mavelin::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct ConnectionFlood::Held {
    std::string source;
    tcp::endpoint server;
    Kind kind;
    std::unique_ptr<tcp::socket> socket;
};

namespace {

// True once the server has ended the connection. What it sent before is read and dropped:
// an answer left unread would hide the end behind it.
bool ended_by_server(tcp::socket& s) {
    char buf[4096];
    for (;;) {
        pollfd p{s.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return false;
        const auto n = ::recv(s.native_handle(), buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) return true;
    }
}

std::unique_ptr<tcp::socket> open_from(asio::io_context& ioc, const std::string& source, const tcp::endpoint& server) {
    auto s = std::make_unique<tcp::socket>(ioc);
    boost::system::error_code ec;
    s->open(tcp::v4(), ec);
    if (!ec) s->bind({asio::ip::make_address(source), 0}, ec);
    if (!ec) s->connect(server, ec);
    return ec ? nullptr : std::move(s);
}

// The opening over TLS; false when the handshake or the write failed. A server that holds
// the handshake up holds the flood no longer than a few seconds.
bool send_over_tls(tcp::socket& s, asio::ssl::context& ctx, const std::string& opening) {
    ::timeval limit{5, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    asio::ssl::stream<tcp::socket&> stream(s, ctx);
    boost::system::error_code ec;
    stream.handshake(asio::ssl::stream_base::client, ec);
    if (!ec && !opening.empty()) asio::write(stream, asio::buffer(opening), ec);
    return !ec;
}

}  // namespace

ConnectionFlood::~ConnectionFlood() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

void ConnectionFlood::add(const std::vector<std::string>& sources, const tcp::endpoint& server, std::size_t each,
                          const Kind& kind) {
    for (const auto& source : sources)
        for (std::size_t i = 0; i < each; ++i) held_.push_back(std::make_shared<Held>(Held{source, server, kind, nullptr}));
}

void ConnectionFlood::start() {
    thread_ = std::thread([this] {
        if (in_peer_)
            as_lan_peer([this] { run(); });
        else
            run();
    });
}

void ConnectionFlood::wait_opened(ChildProcess* program) const {
    while (opened_.load() < held_.size() && !(program && program->wait(0)))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

void ConnectionFlood::run() {
    asio::io_context ioc;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.set_verify_mode(asio::ssl::verify_none);
    auto next_trickle = std::chrono::steady_clock::now();
    while (!stop_.load()) {
        const bool trickle_now = std::chrono::steady_clock::now() >= next_trickle;
        if (trickle_now) next_trickle += std::chrono::seconds(3);
        for (auto& h : held_) {
            if (stop_.load()) break;
            if (h->socket && h->kind.trickle) {
                // A refused body's sender hears its answer and the end of the server's
                // sending, and goes on: only a failed write tells it the connection went.
                if (!trickle_now || ::send(h->socket->native_handle(), "x", 1, MSG_NOSIGNAL) == 1) continue;
            } else if (h->socket && !ended_by_server(*h->socket)) {
                continue;
            }
            h->socket = open_from(ioc, h->source, h->server);
            if (!h->socket) continue;
            ++opened_;
            if (h->kind.tls) {
                if (!send_over_tls(*h->socket, ctx, h->kind.opening)) h->socket.reset();
            } else if (!h->kind.opening.empty()) {
                boost::system::error_code ec;
                asio::write(*h->socket, asio::buffer(h->kind.opening), ec);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The sockets belong to this context: they go with it.
    for (auto& h : held_) h->socket.reset();
}

}  // namespace mavelin::test
