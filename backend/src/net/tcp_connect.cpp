/*
 * Opens a TCP connection by resolving the host and trying its addresses in the resolver's order,
 * each on a new socket. All attempts share one absolute deadline, so a slow address uses up the
 * time of those after it. connect_one reports each attempt as an errno value, from which
 * tcp_connect decides whether to go on.
 */
#include "net/tcp_connect.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace mavelin::net {

namespace {

// 0 when connected, else the errno of the failure (ETIMEDOUT at the deadline).
int connect_one(int fd, const addrinfo* ai, std::chrono::steady_clock::time_point deadline) {
    // The original flags are kept so that the socket can be put back as it was; non-blocking mode
    // is needed only to let poll bound the wait.
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return errno;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
        if (errno != EINPROGRESS) return errno;
        for (;;) {
            // Worked out again on every round, so interrupted or partial waits never extend the
            // deadline. Less than one millisecond left rounds down to 0 and counts as expired.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return ETIMEDOUT;
            pollfd p{fd, POLLOUT, 0};
            // The cap keeps the value within int for a distant deadline; when a capped wait runs
            // out, the loop simply starts another.
            const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return errno;
            if (n == 0) continue;
            // A socket also becomes writable when the connection attempt fails, so only SO_ERROR
            // tells success from, say, a refusal.
            int so_error = 0;
            socklen_t len = sizeof so_error;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return errno;
            if (so_error != 0) return so_error;
            break;
        }
    }
    if (fcntl(fd, F_SETFL, flags) < 0) return errno;
    return 0;
}

}  // namespace

bool is_ip_address(const std::string& text) noexcept {
    // Sixteen bytes hold an IPv6 address, the larger of the two results.
    unsigned char buf[16];
    return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

Result<int> tcp_connect(const std::string& host, std::uint16_t port, std::chrono::steady_clock::time_point deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || !found)
        return fail("could not resolve to any address");
    std::string last = "could not resolve to any address";
    for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
        const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            last = std::strerror(errno);
            continue;
        }
        const int err = connect_one(fd, ai, deadline);
        if (err == 0) {
            freeaddrinfo(found);
            return fd;
        }
        ::close(fd);
        // Other errors move on to the next address, and the text of the last one is what the
        // caller gets.
        last = err == ETIMEDOUT ? "timed out" : std::strerror(err);
        if (err == ETIMEDOUT) break;
    }
    freeaddrinfo(found);
    return fail(last);
}

}  // namespace mavelin::net
