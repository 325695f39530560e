#pragma once
// A TLS server configuration: one certificate with its key, TLS 1.2 and 1.3 with the
// library's default cipher suites and groups, no client authentication, no ALPN. It is
// immutable once built and shared by every connection (OpenSSL's SSL_CTX is reference
// counted and safe to use from several threads once configured).
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <openssl/types.h>

#include "lib/openssl/error.hpp"

namespace mavelin::openssl {

class TlsServerConfig {
public:
    // What went wrong building the configuration, for callers that word the two apart.
    enum class Stage { versions, credentials };
    class BuildError : public Error {
    public:
        BuildError(Stage s, std::string text) : Error(std::move(text)), stage(s) {}
        Stage stage;
    };

    // `certificate` is X.509 DER, `private_key` PKCS#8 DER. Throws BuildError: `versions`
    // when the protocol range is refused, `credentials` when the key does not load or does
    // not match the certificate.
    static std::shared_ptr<const TlsServerConfig> create(std::span<const std::uint8_t> certificate,
                                                         std::span<const std::uint8_t> private_key);
    ~TlsServerConfig();
    TlsServerConfig(const TlsServerConfig&) = delete;
    TlsServerConfig& operator=(const TlsServerConfig&) = delete;

    // A new reference to the context for a consumer that takes ownership of it (the
    // server's TLS stream); the caller frees it with SSL_CTX_free or hands it on.
    SSL_CTX* new_reference() const noexcept;

    // The DER of the certificate every handshake presents, as OpenSSL encodes it: the bytes
    // a client's fingerprint is taken over, which need not be the bytes `create` was given
    // (whatever follows the certificate there is not part of it). Throws Error.
    std::vector<std::uint8_t> certificate_der() const;

private:
    explicit TlsServerConfig(SSL_CTX* ctx) noexcept : ctx_(ctx) {}
    SSL_CTX* ctx_;
};

// Adds the certificates of a PEM file to the trust store of a client context (`ssl_ctx`
// is an SSL_CTX*), beside the ones it already trusts. False when the file cannot be read.
bool add_trusted_pem_file(void* ssl_ctx, const char* pem_path) noexcept;

}  // namespace mavelin::openssl
