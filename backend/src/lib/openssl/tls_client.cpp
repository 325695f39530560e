/*
 * Runs TLS as a client over an already connected socket, with each operation bounded by a
 * deadline. The configuration builds an SSL_CTX once and owns the verifier beside it, because the
 * context keeps only a raw pointer to that. The stream makes the socket non-blocking, so connect,
 * write and read return at once when they cannot go on; their loops hand the result to wait_after,
 * which polls in the direction OpenSSL asked for or throws, and then repeat the call. Each loop
 * clears the error queue first, since SSL_get_error also looks there to classify a result.
 */
#include "lib/openssl/tls_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "lib/glibc/sigpipe_held.hpp"

namespace mavelin::openssl {

static_assert(openssl::kTls12 == TLS1_2_VERSION && openssl::kTls13 == TLS1_3_VERSION);

namespace {

int verify_with(X509_STORE_CTX* store, void* arg) {
    const auto* verifier = static_cast<const ServerCertificateVerifier*>(arg);
    std::vector<std::vector<std::uint8_t>> chain;
    // Encodes in two passes: without a buffer i2d_X509 returns only the length, then it writes and
    // moves p past the end, which is why p is a separate copy of the start.
    auto add = [&](X509* cert) {
        int n = i2d_X509(cert, nullptr);
        if (n <= 0) return;
        std::vector<std::uint8_t> der(static_cast<std::size_t>(n));
        unsigned char* p = der.data();
        if (i2d_X509(cert, &p) == n) chain.push_back(std::move(der));
    };
    if (X509* leaf = X509_STORE_CTX_get0_cert(store)) add(leaf);
    // The untrusted stack is the list the peer sent, the leaf included, so the leaf is skipped by
    // pointer to appear once, in front.
    if (STACK_OF(X509)* rest = X509_STORE_CTX_get0_untrusted(store))
        for (int i = 0; i < sk_X509_num(rest); ++i)
            if (sk_X509_value(rest, i) != X509_STORE_CTX_get0_cert(store)) add(sk_X509_value(rest, i));
    return verifier->accept(chain) ? 1 : 0;
}

int remaining_ms(Deadline deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast truncates, so less than a full millisecond left already counts as passed.
    if (left.count() <= 0) return 0;
    // The cap keeps the value within poll's int. With 90 s left, poll gets 60 s, and the loop in
    // wait_after then asks again for the other 30 s.
    return left.count() > 60'000 ? 60'000 : static_cast<int>(left.count());
}

}  // namespace

std::shared_ptr<const TlsClientConfig> TlsClientConfig::create(const TlsClientOptions& o) {
    ERR_clear_error();
    SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
    if (!raw) throw Error(take_error_text("SSL_CTX_new failed"));
    // From here the object owns the context, so the throws below free it through the destructor.
    std::shared_ptr<const TlsClientConfig> config(new TlsClientConfig(raw, o.verifier));
    if ((o.min_version && !SSL_CTX_set_min_proto_version(raw, o.min_version)) ||
        (o.max_version && !SSL_CTX_set_max_proto_version(raw, o.max_version)))
        throw Error(take_error_text("protocol versions refused"));
    if (!o.signature_schemes.empty() && !SSL_CTX_set1_sigalgs_list(raw, o.signature_schemes.c_str()))
        throw Error(take_error_text("signature schemes refused"));
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
    // The raw pointer stays valid because the configuration holds the verifier and each stream
    // holds the configuration. The const_cast only fits the C signature; verify_with restores the
    // const.
    if (o.verifier) {
        SSL_CTX_set_cert_verify_callback(raw, &verify_with, const_cast<ServerCertificateVerifier*>(o.verifier.get()));
    } else if (!SSL_CTX_set_default_verify_paths(raw)) {
        throw Error(take_error_text("trust store not readable"));
    }
    return config;
}

TlsClientConfig::~TlsClientConfig() { SSL_CTX_free(ctx_); }

TlsClientStream::TlsClientStream(std::shared_ptr<const TlsClientConfig> config, int socket_fd,
                                 const std::string& server_name, bool sni, Deadline deadline)
    : config_(std::move(config)), fd_(socket_fd) {
    // The destructor does not run when a constructor throws, so the catch block has to release
    // both the SSL object and the socket.
    try {
        const int flags = fcntl(fd_, F_GETFL, 0);
        if (flags < 0 || fcntl(fd_, F_SETFL, flags | O_NONBLOCK) < 0) throw Error(std::strerror(errno));
        ERR_clear_error();
        ssl_ = SSL_new(config_->context());
        if (!ssl_) throw Error(take_error_text("SSL_new failed"));
        if (!SSL_set_fd(ssl_, fd_)) throw Error(take_error_text("SSL_set_fd failed"));
        if (sni && !SSL_set_tlsext_host_name(ssl_, server_name.c_str())) throw Error(take_error_text("server name refused"));
        if (sni && !SSL_set1_host(ssl_, server_name.c_str())) throw Error(take_error_text("server name refused"));
        for (;;) {
            ERR_clear_error();
            int r = 0;
            {
                // The handshake writes as well.
                glibc::SigpipeHeld held;
                r = SSL_connect(ssl_);
            }
            if (r == 1) break;
            wait_after(r, deadline, "handshake");
        }
    } catch (...) {
        if (ssl_) SSL_free(ssl_);
        ::close(fd_);
        throw;
    }
}

TlsClientStream::~TlsClientStream() {
    // SSL_set_fd does not pass ownership of the descriptor to OpenSSL, so it is closed separately.
    SSL_free(ssl_);
    ::close(fd_);
}

void TlsClientStream::wait_after(int ret, Deadline deadline, const char* what) {
    const int err = SSL_get_error(ssl_, ret);
    short events = 0;
    // The direction comes from OpenSSL and not from the caller's operation: a read may have to
    // send first, and a write may have to receive.
    if (err == SSL_ERROR_WANT_READ) {
        events = POLLIN;
    } else if (err == SSL_ERROR_WANT_WRITE) {
        events = POLLOUT;
    } else if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && errno == 0) ||
               (err == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
        // A peer that hangs up without a closing alert is still a peer that hung up: the
        // library's coded text for it would reach the user as it stands.
        ERR_clear_error();
        throw Error("unexpected end of file");
    } else if (err == SSL_ERROR_SYSCALL) {
        // Saved first, because the clean-up call may change errno.
        const int e = errno;
        ERR_clear_error();
        throw Error(std::strerror(e));
    } else {
        throw Error(take_error_text(what));
    }
    // A time-out slice or an interrupted poll goes round again with the time left recomputed, so
    // signals cannot stretch the deadline.
    for (;;) {
        const int ms = remaining_ms(deadline);
        if (ms == 0) throw TimedOut();
        pollfd p{fd_, events, 0};
        const int n = ::poll(&p, 1, ms);
        if (n > 0) return;
        if (n < 0 && errno != EINTR) throw Error(std::strerror(errno));
    }
}

void TlsClientStream::write_all(std::span<const std::uint8_t> bytes, Deadline deadline) {
    while (!bytes.empty()) {
        ERR_clear_error();
        std::size_t written = 0;
        int r = 0;
        {
            glibc::SigpipeHeld held;
            // After a failed attempt the span is unchanged, so the retry passes the same buffer
            // and length, as OpenSSL requires for a pending write.
            r = SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written);
        }
        if (r == 1) {
            bytes = bytes.subspan(written);
            continue;
        }
        wait_after(r, deadline, "write failed");
    }
}

void TlsClientStream::read_exact(std::span<std::uint8_t> out, Deadline deadline) {
    while (!out.empty()) {
        ERR_clear_error();
        std::size_t got = 0;
        const int r = SSL_read_ex(ssl_, out.data(), out.size(), &got);
        if (r == 1) {
            // A read may deliver less than asked: with 100 bytes wanted and 30 received, the next
            // call fills the remaining 70.
            out = out.subspan(got);
            continue;
        }
        wait_after(r, deadline, "read failed");
    }
}

}  // namespace mavelin::openssl
