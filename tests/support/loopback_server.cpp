/*
 * Serves HTTP on loopback and hands out loopback sockets and ports to tests. In the server, the
 * constructor binds and starts the accepting thread, which gives each connection a detached
 * thread; that thread parses one request, calls the handler and writes its reply. stopping_ tells
 * the threads to end, while mutex_ and cv_ guard the count of running connections and wake paced
 * replies and waiting handlers. Since connection threads use the server object, stop() has to see
 * that count at zero before the object may go.
 */
#include "support/loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace mavelin::test {

// Binding to port 0 lets the kernel choose a free port, which getsockname() then reads back. The
// socket is closed before returning, so the number is not reserved for the caller.
int free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("bind failed");
    }
    ::close(fd);
    return ntohs(a.sin_port);
}

LoopbackListener::LoopbackListener(int backlog) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The destructor does not run for an object whose constructor throws, so the failure branch
    // closes the descriptor itself.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, backlog) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd_);
        throw std::runtime_error("bind/listen failed");
    }
    port_ = ntohs(a.sin_port);
}

LoopbackListener::~LoopbackListener() { ::close(fd_); }

bool ipv6_loopback_available() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return bound;
}

LoopbackServer::LoopbackServer(Handler handler, LoopbackFamily family) : handler_(std::move(handler)), family_(family) {
    const bool v6 = family == LoopbackFamily::v6;
    listen_fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket failed");
    // Large enough for either family's address; len then carries the size of the one chosen, which
    // bind() checks.
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (v6) {
        auto& a = reinterpret_cast<sockaddr_in6&>(addr);
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        len = sizeof a;
    } else {
        auto& a = reinterpret_cast<sockaddr_in&>(addr);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof a;
    }
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listen_fd_, 16) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("bind/listen failed");
    }
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6&>(addr).sin6_port : reinterpret_cast<sockaddr_in&>(addr).sin_port);
    // Started last, because the thread uses the listening socket at once and a throw above must
    // not leave a thread running.
    acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer() { stop(); }

std::string LoopbackServer::url(std::string_view path) const {
    const char* host = family_ == LoopbackFamily::v6 ? "[::1]" : "127.0.0.1";
    return "http://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
}

// Handlers call this in place of a plain sleep so that stop() need not sit out their delay. The
// predicate also covers a stop that came before the call: it then returns at once.
void LoopbackServer::wait_or_stop(int ms) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_.load(); });
}

void LoopbackServer::stop() {
    // Only the first call does the work, so the destructor may follow an explicit stop(). A
    // handler must not call this: its own connection is counted in active_, and the wait below
    // would never end.
    if (stopping_.exchange(true)) return;
    {
        // The flag is set before the lock is taken, so a waiter either sees it in its predicate or
        // is already asleep and gets the notification.
        std::lock_guard lock(mutex_);
        cv_.notify_all();
    }
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    // Joined before active_ is awaited: once the acceptor has ended, no new connection can raise
    // the count again.
    if (acceptor_.joinable()) acceptor_.join();
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return active_ == 0; });
}

void LoopbackServer::accept_loop() {
    while (!stopping_) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stopping_) return;
            continue;
        }
        {
            // Counted here and not in the new thread, so stop() cannot read zero while a thread
            // has been started but has not run yet.
            std::lock_guard lock(mutex_);
            ++active_;
        }
        std::thread([this, fd] {
            serve(fd);
            // Notifying with the lock held keeps stop() from returning, and the server from being
            // destroyed, before this thread has used cv_ for the last time.
            std::lock_guard lock(mutex_);
            --active_;
            cv_.notify_all();
        }).detach();
    }
}

void LoopbackServer::serve(int fd) {
    std::string data;
    char buf[4096];
    std::size_t header_end = std::string::npos;
    // A request may arrive in pieces of any size, so reading goes on until the blank line that
    // ends the headers; bytes received after it already belong to the body.
    while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            ::close(fd);
            return;
        }
        data.append(buf, std::size_t(n));
        if (static_cast<unsigned char>(data[0]) == 0x16) {
            // A TLS handshake on this plain server: answer in plain text, as a
            // misconfigured server would.
            const char reply[] = "HTTP/1.1 400 X\r\nContent-Length: 0\r\n\r\n";
            ::send(fd, reply, sizeof reply - 1, MSG_NOSIGNAL);
            ::close(fd);
            return;
        }
    }
    HttpExchange ex;
    std::string head = data.substr(0, header_end);
    std::size_t line_end = head.find("\r\n");
    std::string request_line = head.substr(0, line_end);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
    // index 4, "/a".
    auto sp1 = request_line.find(' '), sp2 = request_line.rfind(' ');
    ex.method = request_line.substr(0, sp1);
    ex.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
        auto e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        std::string line = head.substr(pos, e - pos);
        auto c = line.find(':');
        if (c != std::string::npos) {
            std::string name = line.substr(0, c);
            for (char& ch : name) ch = char(std::tolower(static_cast<unsigned char>(ch)));
            std::string value = line.substr(c + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            // Lower-case names make the lookup of content-length below work however the client
            // spelled it; of a repeated header the last value stays.
            ex.headers[name] = value;
        }
        pos = e + 2;
    }
    ex.body = data.substr(header_end + 4);
    if (auto it = ex.headers.find("content-length"); it != ex.headers.end()) {
        std::size_t want = std::stoul(it->second);
        while (ex.body.size() < want) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            // A client that closes early leaves a shorter body, which the handler still gets.
            if (n <= 0) break;
            ex.body.append(buf, std::size_t(n));
        }
    }
    // Raised before the handler runs, so requests() read inside a handler already includes its own
    // request.
    ++requests_;
    ServedReply reply = handler_(ex, *this);
    std::string out = reply.status_line.empty() ? "HTTP/1.1 " + std::to_string(reply.status) + " X\r\n"
                                                : reply.status_line + "\r\n";
    for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
    if (reply.status_line.empty()) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    const std::size_t head_size = out.size();
    out += reply.body;
    std::size_t sent = 0;
    while (sent < out.size()) {
        std::size_t want = out.size() - sent;
        if (reply.pace_ms > 0 && reply.pace_bytes > 0) {
            // The head goes out without delay; pacing applies to the body. With 10 body bytes and
            // pace_bytes 4, the pieces are at most 4, 4 and 2 bytes, each preceded by a wait, the
            // first one too.
            if (sent < head_size) {
                want = head_size - sent;
            } else {
                wait_or_stop(reply.pace_ms);
                if (stopping_) break;
                want = std::min(want, reply.pace_bytes);
            }
        }
        // send() may take less than asked, hence the running offset. MSG_NOSIGNAL turns a client
        // that hung up into an error here, where SIGPIPE would end the test program.
        ssize_t n = ::send(fd, out.data() + sent, want, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += std::size_t(n);
    }
    ::close(fd);
}

}  // namespace mavelin::test
