#pragma once
// Trusting a TLS server by the SHA-256 of its certificate instead of by certificate
// authorities. The check runs inside the handshake, in place of the chain check: nothing
// of a request leaves before it passed. Handshake signatures stay OpenSSL's own, so the
// server must still hold the certificate's private key.
#include <mutex>
#include <optional>
#include <string>

namespace mavelin::openssl {

class CertificatePin {
public:
    // `pin` is lower-cased; none accepts every certificate (a probe that only learns the
    // fingerprint). An empty or malformed pin matches no certificate.
    explicit CertificatePin(std::optional<std::string> pin);

    // The fingerprint (64 lower-case hex digits of the leaf's DER) the server presented
    // last, recorded before the pin is compared. Thread-safe.
    std::optional<std::string> seen() const;

    // Whether a certificate with this fingerprint passes: records it as seen, then compares
    // with the pin in constant time. Called from the handshake's thread.
    bool check(const std::string& fingerprint);

    // Configures a client context (`ssl_ctx` is an SSL_CTX*): TLS 1.2 and 1.3, the peer
    // cipher suites, groups and signature schemes, and this pin as the only certificate
    // check. The pin must outlive every connection of the context. False when OpenSSL
    // refuses a setting; the reason is then on OpenSSL's error queue.
    bool configure(void* ssl_ctx) noexcept;

private:
    std::optional<std::string> pin_;
    mutable std::mutex mutex_;
    std::optional<std::string> seen_;
};

}  // namespace mavelin::openssl
