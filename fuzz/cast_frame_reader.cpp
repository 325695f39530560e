// What a receiver sends is read frame by frame off the TLS stream: any byte stream, split
// into frames however its length prefixes say, must end in a reply that holds the needle,
// the reader's own error or its time-out — never a crash, a read past a frame or a buffer
// beyond the frame bound. The bytes come from a TLS peer on a socket pair in this process,
// which answers nothing, takes whatever the reader sends back (pongs) and then closes.
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <thread>

#include <openssl/ssl.h>

#include "core/utf8.hpp"
#include "lib/openssl/tls.hpp"
#include "lib/openssl/x509.hpp"
#include "sinks/cast_channel.hpp"

namespace {

using namespace mavelin;

const std::shared_ptr<const openssl::TlsServerConfig>& peer_config() {
    static const auto config = [] {
        std::signal(SIGPIPE, SIG_IGN);
        auto cert = openssl::make_self_signed_certificate({"Fuzz Cast", "fuzz-cast.local", "20200101000000Z", "20400101000000Z"});
        return openssl::TlsServerConfig::create(cert.certificate, cert.private_key);
    }();
    return config;
}

void serve(int fd, const std::uint8_t* data, std::size_t size) {
    SSL_CTX* ctx = peer_config()->new_reference();
    SSL* ssl = SSL_new(ctx);
    SSL_CTX_free(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
        if (size > 0) SSL_write(ssl, data, static_cast<int>(size));
        SSL_shutdown(ssl);
        // The reader may still write (a pong); its close ends this.
        char sink[4096];
        while (::recv(fd, sink, sizeof sink, 0) > 0) {
        }
    }
    SSL_free(ssl);
    ::close(fd);
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace mavelin::sinks;
    static const auto connector = cast_tls_connector();
    if (!connector) __builtin_trap();
    (void)peer_config();
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
    std::thread peer(serve, pair[1], data, size);
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        std::unique_ptr<openssl::TlsClientStream> tls;
        try {
            tls = std::make_unique<openssl::TlsClientStream>(connector.value(), pair[0], "receiver", false, deadline);
        } catch (const openssl::Error&) {
            __builtin_trap();  // our own peer always completes the handshake
        }
        CastConnection c(std::move(tls));
        auto reply = await_cast_reply(c, "RECEIVER_STATUS", 2'000);
        if (reply) {
            const std::string& text = reply.value();
            if (text.find("RECEIVER_STATUS") == std::string::npos || text.size() > kMaxCastFrame || !is_valid_utf8(text))
                __builtin_trap();
        } else {
            const std::string_view e = reply.error();
            if (!starts_with(e, "read len: ") && !starts_with(e, "read msg: ") && !starts_with(e, "frame too large: ") &&
                e != "no payload_utf8 in frame" && e != "timeout waiting for RECEIVER_STATUS")
                __builtin_trap();
        }
    }
    peer.join();
    return 0;
}
