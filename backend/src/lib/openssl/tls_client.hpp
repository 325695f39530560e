#pragma once
// A TLS client over a connected socket: the configuration (protocol range, offered
// signature schemes, how the server's certificate is judged) and one stream whose
// handshake, reads and writes each end at a deadline the caller gives. Blocking, one
// thread per stream; nothing here knows what the stream carries.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "lib/openssl/error.hpp"

namespace mavelin::openssl {

using Deadline = std::chrono::steady_clock::time_point;

// A deadline passed before the operation finished; what was read or written so far is
// lost, and the stream is of no further use.
class TimedOut : public Error {
public:
    TimedOut() : Error("timed out") {}
};

// Judges the server's certificate chain in place of the library's own path check. The
// handshake signature is still checked against the presented key.
class ServerCertificateVerifier {
public:
    virtual ~ServerCertificateVerifier() = default;
    virtual std::string_view name() const noexcept = 0;
    // `chain` is the DER of the presented certificates, the server's own first.
    virtual bool accept(std::span<const std::vector<std::uint8_t>> chain) const noexcept = 0;
};

// The protocol versions as the library numbers them (TLS1_2_VERSION, TLS1_3_VERSION).
inline constexpr int kTls12 = 0x0303;
inline constexpr int kTls13 = 0x0304;

struct TlsClientOptions {
    int min_version = 0;  // kTls12, kTls13 (the library's version numbers); 0: its default
    int max_version = 0;
    std::string signature_schemes;  // OpenSSL's list form, offered in this order; empty: default
    std::shared_ptr<const ServerCertificateVerifier> verifier;  // none: the system's trust store
};

class TlsClientConfig {
public:
    // Throws Error with OpenSSL's text when a setting is refused.
    static std::shared_ptr<const TlsClientConfig> create(const TlsClientOptions& options);
    ~TlsClientConfig();
    TlsClientConfig(const TlsClientConfig&) = delete;
    TlsClientConfig& operator=(const TlsClientConfig&) = delete;
    SSL_CTX* context() const noexcept { return ctx_; }

private:
    TlsClientConfig(SSL_CTX* ctx, std::shared_ptr<const ServerCertificateVerifier> v) noexcept
        : ctx_(ctx), verifier_(std::move(v)) {}
    SSL_CTX* ctx_;
    std::shared_ptr<const ServerCertificateVerifier> verifier_;
};

class TlsClientStream {
public:
    // Takes ownership of `socket_fd` (a connected TCP socket; made non-blocking here) and
    // runs the handshake. `server_name` goes out as SNI and is checked by the system trust
    // store; `sni` false sends none (an IP address is never sent). Throws TimedOut at the
    // deadline and Error with the library's or the system's text otherwise; the socket is
    // closed in both cases.
    TlsClientStream(std::shared_ptr<const TlsClientConfig> config, int socket_fd, const std::string& server_name,
                    bool sni, Deadline deadline);
    ~TlsClientStream();
    TlsClientStream(const TlsClientStream&) = delete;
    TlsClientStream& operator=(const TlsClientStream&) = delete;

    // Writes all of `bytes`. Throws TimedOut or Error.
    void write_all(std::span<const std::uint8_t> bytes, Deadline deadline);
    // Fills all of `out`. Throws TimedOut, or Error ("unexpected end of file" when the peer
    // closes first).
    void read_exact(std::span<std::uint8_t> out, Deadline deadline);

private:
    // Waits for the socket as OpenSSL asked after `ret`; throws for a real error.
    void wait_after(int ret, Deadline deadline, const char* what);

    std::shared_ptr<const TlsClientConfig> config_;
    SSL* ssl_ = nullptr;
    int fd_ = -1;
};

}  // namespace mavelin::openssl
