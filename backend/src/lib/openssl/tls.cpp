/*
 * Builds a TLS server context from a DER certificate and private key held in memory, and shares it
 * by reference count. create() sets the protocol versions, then loads the certificate, then the
 * key, and checks that the two match; a failure throws BuildError with the stage and OpenSSL's
 * text.
 */
#include "lib/openssl/tls.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace mavelin::openssl {

std::shared_ptr<const TlsServerConfig> TlsServerConfig::create(std::span<const std::uint8_t> certificate,
                                                               std::span<const std::uint8_t> private_key) {
    SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
    if (!raw) throw BuildError(Stage::credentials, take_error_text("SSL_CTX_new failed"));
    // From here the config owns raw, so a throw below frees the context through the destructor.
    std::shared_ptr<const TlsServerConfig> config(new TlsServerConfig(raw));

    if (!SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) || !SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION))
        throw BuildError(Stage::versions, take_error_text("protocol versions refused"));

    // d2i_X509 advances the pointer it is given, so it gets a local one.
    const unsigned char* p = certificate.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(certificate.size()));
    if (!cert) throw BuildError(Stage::credentials, take_error_text("certificate not readable"));
    const int cert_ok = SSL_CTX_use_certificate(raw, cert);
    // The context holds its own reference to the certificate, so ours is dropped whether or not it
    // was accepted.
    X509_free(cert);
    if (!cert_ok) throw BuildError(Stage::credentials, take_error_text("certificate refused"));

    const unsigned char* k = private_key.data();
    EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &k, static_cast<long>(private_key.size()));
    if (!key) throw BuildError(Stage::credentials, take_error_text("private key not readable"));
    const int key_ok = SSL_CTX_use_PrivateKey(raw, key);
    EVP_PKEY_free(key);
    if (!key_ok || !SSL_CTX_check_private_key(raw))
        throw BuildError(Stage::credentials, take_error_text("private key does not match the certificate"));
    return config;
}

TlsServerConfig::~TlsServerConfig() { SSL_CTX_free(ctx_); }

// The caller owns the added reference and must release it with SSL_CTX_free; the context lives
// until the last holder lets go.
SSL_CTX* TlsServerConfig::new_reference() const noexcept {
    SSL_CTX_up_ref(ctx_);
    return ctx_;
}

std::vector<std::uint8_t> TlsServerConfig::certificate_der() const {
    // Borrowed from the context, so it is not freed here.
    X509* cert = SSL_CTX_get0_certificate(ctx_);
    const int n = cert ? i2d_X509(cert, nullptr) : 0;
    if (n <= 0) throw Error(take_error_text("certificate not encodable"));
    std::vector<std::uint8_t> der(static_cast<std::size_t>(n));
    unsigned char* out = der.data();
    if (i2d_X509(cert, &out) != n) throw Error(take_error_text("certificate not encodable"));
    return der;
}

// Adds to the certificates the context's store already holds rather than replacing them.
bool add_trusted_pem_file(void* ssl_ctx, const char* pem_path) noexcept {
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    return store && X509_STORE_load_file(store, pem_path) == 1;
}

}  // namespace mavelin::openssl
