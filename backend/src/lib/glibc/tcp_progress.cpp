#include "lib/glibc/tcp_progress.hpp"

#include <cstddef>

#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
// The kernel's own record: the C library's stops before the count of acknowledged bytes.
// Kept to this file, as the two cannot be included together.
#include <linux/sockios.h>
#include <linux/tcp.h>

namespace mavelin::glibc {

std::optional<TcpSendProgress> tcp_send_progress(int fd) noexcept {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
    if (size < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return std::nullopt;
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
    return TcpSendProgress{info.tcpi_bytes_acked, static_cast<std::uint64_t>(queued)};
}

}  // namespace mavelin::glibc
