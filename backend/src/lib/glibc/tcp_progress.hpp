#pragma once
// What the peer of a TCP connection has taken of what was written to it, as the kernel
// counts it. Tells a peer that stopped reading (its window shut, nothing acknowledged)
// from one that reads slowly, whichever way the bytes were written (sendfile, TLS
// records, plain writes).
#include <cstdint>
#include <optional>

namespace mavelin::glibc {

struct TcpSendProgress {
    std::uint64_t acknowledged = 0;  // bytes the peer has acknowledged since the connection began
    std::uint64_t queued = 0;        // bytes written and not yet acknowledged (sent or not)
};

// None when the kernel does not tell (not a TCP socket, a closed descriptor, a kernel
// that does not count acknowledged bytes). Never throws; any thread.
std::optional<TcpSendProgress> tcp_send_progress(int fd) noexcept;

}  // namespace mavelin::glibc
