// One Chromecast status poll (a fresh TLS connection, the receiver's status, then the
// media status of the running application) against a receiver on 127.0.0.1, beside a bare
// OpenSSL client that connects, completes the handshake and exchanges one frame with the
// same receiver. Every poll is a new connection, so the handshake dominates both.
// Target: the poll within 1.5x of the bare exchange.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <openssl/ssl.h>

#include "sinks/cast_fake.hpp"
#include "sinks/chromecast.hpp"

using namespace mavelin;

namespace {

test::FakeCastReceiver& receiver() {
    static test::FakeCastReceiver rx;
    return rx;
}

void BM_CastStatus(benchmark::State& state) {
    const auto device = receiver().device();
    for (auto _ : state) {
        auto status = sinks::cast_status(device);
        if (!status) state.SkipWithError(status.error().c_str());
        benchmark::DoNotOptimize(status);
    }
}
BENCHMARK(BM_CastStatus)->Unit(benchmark::kMicrosecond);

bool read_exact(SSL* ssl, std::uint8_t* p, std::size_t n) {
    while (n) {
        const int r = SSL_read(ssl, p, static_cast<int>(n));
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// The reference: the least a status poll could do over a fresh connection.
void BM_BareTlsFrameExchange(benchmark::State& state) {
    const auto port = receiver().port();
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    auto message = sinks::encode_cast_message(sinks::kCastSender, sinks::kCastPlatform, sinks::kCastReceiverNs,
                                              R"({"type":"GET_STATUS","requestId":1})");
    std::vector<std::uint8_t> frame(4 + message.size());
    const auto n = static_cast<std::uint32_t>(message.size());
    frame[0] = std::uint8_t(n >> 24), frame[1] = std::uint8_t(n >> 16), frame[2] = std::uint8_t(n >> 8), frame[3] = std::uint8_t(n);
    std::copy(message.begin(), message.end(), frame.begin() + 4);
    for (auto _ : state) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        ok = ok && SSL_connect(ssl) == 1 && SSL_write(ssl, frame.data(), static_cast<int>(frame.size())) > 0;
        std::uint8_t prefix[4];
        ok = ok && read_exact(ssl, prefix, 4);
        if (ok) {
            std::vector<std::uint8_t> reply((std::uint32_t(prefix[0]) << 24) | (std::uint32_t(prefix[1]) << 16) |
                                            (std::uint32_t(prefix[2]) << 8) | prefix[3]);
            ok = read_exact(ssl, reply.data(), reply.size()) && sinks::decode_cast_payload(reply).has_value();
        }
        if (!ok) state.SkipWithError("exchange failed");
        SSL_free(ssl);
        ::close(fd);
    }
    SSL_CTX_free(ctx);
}
BENCHMARK(BM_BareTlsFrameExchange)->Unit(benchmark::kMicrosecond);

}  // namespace
