#include "lib/openssl/socket_writes.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include <sys/socket.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace mavelin::openssl {

namespace {

// The library's socket BIO writes with write(2), which raises SIGPIPE at a peer that hung
// up; this one sends with MSG_NOSIGNAL. It reads nothing: the session's reads stay where
// they were.
int send_record(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
    const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
    BIO_clear_retry_flags(bio);
    for (;;) {
        const auto n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            *written = static_cast<std::size_t>(n);
            return 1;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
        *written = 0;
        return 0;
    }
}

long control(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

const BIO_METHOD* send_method() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "socket send");
        if (m && (!BIO_meth_set_write_ex(m, send_record) || !BIO_meth_set_ctrl(m, control) ||
                  !BIO_meth_set_create(m, create))) {
            BIO_meth_free(m);
            m = nullptr;
        }
        return m;
    }();
    return method;
}

}  // namespace

SocketWrites::SocketWrites(SSL* ssl, int fd) : ssl_(ssl), previous_(SSL_get_wbio(ssl)) {
    const BIO_METHOD* method = send_method();
    BIO* bio = method ? BIO_new(method) : nullptr;
    if (!bio) throw_last_error("socket BIO");
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
    // The session lets go of one reference to the old BIO; ours brings it back at the end.
    if (previous_) BIO_up_ref(previous_);
    SSL_set0_wbio(ssl_, bio);
    // A write that finds the socket full is taken up again by the same call with the same
    // bytes, wherever the caller keeps them.
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

SocketWrites::~SocketWrites() {
    // Frees our BIO; the socket is the caller's.
    SSL_set0_wbio(ssl_, previous_);
}

std::size_t SocketWrites::write(std::span<const char> data) {
    if (data.empty()) return 0;
    ERR_clear_error();
    errno = 0;
    const int n = SSL_write(ssl_, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX)));
    if (n > 0) return static_cast<std::size_t>(n);
    const int reason = SSL_get_error(ssl_, n);
    if (reason == SSL_ERROR_WANT_WRITE) return 0;
    if (reason == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
        throw Error(std::string("TLS write: ") + (errno ? std::strerror(errno) : "connection closed"));
    throw_last_error("TLS write");
}

bool SocketWrites::close_notify() noexcept {
    ERR_clear_error();
    // 0: sent, the peer's alert not yet seen; 1: both sent. Either way ours is out.
    const bool sent = SSL_shutdown(ssl_) >= 0;
    ERR_clear_error();
    return sent;
}

}  // namespace mavelin::openssl
