/*
 * Replaces OpenSSL's certificate verification with a comparison of SHA-256 fingerprints.
 * configure() installs verify_by_pin on a context with the CertificatePin as its argument; during
 * the handshake the callback hashes the leaf's DER and hands the hex text to check(), whose answer
 * decides whether the handshake goes on.
 */
#include "lib/openssl/certificate_pin.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <vector>

#include "core/ascii.hpp"
#include "lib/openssl/constant_time.hpp"
#include "lib/openssl/digest.hpp"

namespace mavelin::openssl {

namespace {

// The first i2d_X509 call only measures; the second writes and moves p past the end, which is why
// p is a separate pointer.
std::optional<std::string> der_fingerprint(X509* cert) {
    if (!cert) return std::nullopt;
    const int len = i2d_X509(cert, nullptr);
    if (len <= 0) return std::nullopt;
    std::string der(static_cast<std::size_t>(len), '\0');
    auto* p = reinterpret_cast<unsigned char*>(der.data());
    if (i2d_X509(cert, &p) != len) return std::nullopt;
    return sha256_hex(der);
}

// Replaces X509_verify_cert: only the leaf's fingerprint counts, no chain, host name or
// validity period.
int verify_by_pin(X509_STORE_CTX* store, void* arg) {
    auto* pin = static_cast<CertificatePin*>(arg);
    auto fp = der_fingerprint(X509_STORE_CTX_get0_cert(store));
    if (fp && pin->check(*fp)) return 1;
    // Leaves a reason for the handshake's failure; a certificate that could not be encoded ends
    // here too.
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
}

}  // namespace

CertificatePin::CertificatePin(std::optional<std::string> pin) {
    // sha256_hex gives lower-case digits, so a pin written in upper case matches only once
    // lowered.
    if (pin)
        *pin = ascii_lower(*pin);
    pin_ = std::move(pin);
}

std::optional<std::string> CertificatePin::seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

bool CertificatePin::check(const std::string& fingerprint) {
    {
        // The lock covers seen_ alone: pin_ is set in the constructor and only read afterwards.
        std::lock_guard lock(mutex_);
        seen_ = fingerprint;
    }
    if (!pin_) return true;
    // A well-formed fingerprint is 64 digits; an empty pin must not match anything.
    return pin_->size() == 64 && equal_constant_time(*pin_, fingerprint);
}

bool CertificatePin::configure(void* ssl_ctx) noexcept {
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    // The first refused setting ends the function, and those made before it stay on the context.
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return false;
    if (SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) return false;
    if (SSL_CTX_set_ciphersuites(ctx, "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256") != 1)
        return false;
    // OpenSSL keeps the TLS 1.2 ciphers in a list apart from the TLS 1.3 suites above, so both are
    // set.
    if (SSL_CTX_set_cipher_list(ctx,
                                "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
                                "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:"
                                "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305") != 1)
        return false;
    if (SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384") != 1) return false;
    if (SSL_CTX_set1_sigalgs_list(ctx,
                                  "ECDSA+SHA384:ECDSA+SHA256:ed25519:rsa_pss_rsae_sha512:rsa_pss_rsae_sha384:"
                                  "rsa_pss_rsae_sha256:RSA+SHA512:RSA+SHA384:RSA+SHA256") != 1)
        return false;
    // With SSL_VERIFY_NONE a client would carry on even after the callback returned 0.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, &verify_by_pin, this);
    // No resumption: every call proves the certificate anew.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    return true;
}

}  // namespace mavelin::openssl
