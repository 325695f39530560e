#pragma once
// A port P with P, P+1 and P+2 free, drawn from [lo, hi] below the ephemeral range, so no
// listener the LAN server opens on port 0 takes P+1 or P+2 meanwhile. Each benchmark
// program draws from a range of its own, so two running at once do not meet.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <random>

namespace mavelin::bench {

inline std::uint16_t free_port_triple(int lo, int hi) {
    std::mt19937 pick(std::random_device{}());
    std::uniform_int_distribution<int> base(lo, hi);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int p = base(pick);
        bool ok = true;
        for (int i = 0; i < 3 && ok; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<std::uint16_t>(p + i));
            ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            ::close(fd);
        }
        if (ok) return static_cast<std::uint16_t>(p);
    }
    return 0;
}

// A blocking TCP connection to 127.0.0.1:`port`; -1 when refused. A `from` above 1 sends
// from 127.0.0.<from>: the server counts connections per peer address, so many clients
// stand for many devices only when they come from addresses of their own.
inline int connect_loopback(std::uint16_t port, std::uint8_t from = 1) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (from > 1) {
        sockaddr_in src{};
        src.sin_family = AF_INET;
        src.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + from);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace mavelin::bench
