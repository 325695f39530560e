/*
 * Makes a self-signed P-256 certificate and reads serial numbers back out of DER certificates. The
 * key comes first, because the serial is derived from its public point, and signing comes last,
 * because the signature covers the fields set before it. OpenSSL objects sit in Owned pointers, so
 * when fail throws at some step, what was made until then is freed.
 */
#include "lib/openssl/x509.hpp"

#include <memory>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "lib/openssl/digest.hpp"

namespace mavelin::openssl {

namespace {

template <class T, void (*F)(T*)>
struct Deleter {
    void operator()(T* p) const noexcept { F(p); }
};
template <class T, void (*F)(T*)>
using Owned = std::unique_ptr<T, Deleter<T, F>>;

[[noreturn]] void fail(const char* what) { throw Error(take_error_text(what)); }

// The first call only measures and the second writes. It advances p to the end of the output, so
// out.data() itself cannot be passed.
template <class T, int (*I2d)(const T*, unsigned char**)>
Der to_der(const T* value) {
    int n = I2d(value, nullptr);
    if (n <= 0) fail("DER encoding failed");
    Der out(static_cast<std::size_t>(n));
    unsigned char* p = out.data();
    if (I2d(value, &p) != n) fail("DER encoding failed");
    return out;
}

void set_time(ASN1_TIME* t, const std::string& text) {
    // Dates through 2049 are stored in the two-digit-year form that X.509 asks for:
    // 20300101000000Z becomes 300101000000Z.
    if (!ASN1_TIME_set_string_X509(t, text.c_str())) fail("invalid certificate time");
}

}  // namespace

SelfSignedCertificate make_self_signed_certificate(const CertificateRequest& request) {
    Owned<EVP_PKEY, EVP_PKEY_free> key(EVP_EC_gen("P-256"));
    if (!key) fail("EC key generation failed");

    // An uncompressed P-256 point is one format octet and two 32-octet coordinates: 1 + 32 + 32 =
    // 65.
    unsigned char point[65];
    std::size_t point_len = 0;
    if (!EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point,
                                         &point_len) ||
        point_len != sizeof point)
        fail("public key not readable");
    auto digest = sha256(std::span<const std::uint8_t>(point, point_len));
    // DER integers are signed, so a set top bit would cost a leading zero octet and make 21
    // octets, over the X.509 limit of 20. For example, 0xA3 becomes 0x23.
    digest[0] &= 0x7F;

    Owned<X509, X509_free> cert(X509_new());
    if (!cert || !X509_set_version(cert.get(), X509_VERSION_3)) fail("X509_new failed");
    Owned<BIGNUM, BN_free> serial_bn(BN_bin2bn(digest.data(), 20, nullptr));
    if (!serial_bn) fail("serial number");
    Owned<ASN1_INTEGER, ASN1_INTEGER_free> serial(BN_to_ASN1_INTEGER(serial_bn.get(), nullptr));
    if (!serial || !X509_set_serialNumber(cert.get(), serial.get())) fail("serial number");

    // This pointer belongs to the certificate and must not be freed. Setting the same name as
    // issuer is what makes the certificate self-issued.
    X509_NAME* name = X509_get_subject_name(cert.get());
    if (!X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(request.common_name.c_str()), -1, -1, 0) ||
        !X509_set_issuer_name(cert.get(), name))
        fail("subject name");
    set_time(X509_getm_notBefore(cert.get()), request.not_before);
    set_time(X509_getm_notAfter(cert.get()), request.not_after);
    if (!X509_set_pubkey(cert.get(), key.get())) fail("public key");

    std::string san = "DNS:" + request.dns_name;
    Owned<X509_EXTENSION, X509_EXTENSION_free> ext(
        X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str()));
    // X509_add_ext stores a copy, so ext still frees its own object.
    if (!ext || !X509_add_ext(cert.get(), ext.get(), -1)) fail("subjectAltName");
    // Success is the signature's length, not 1, hence the comparison with zero.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) fail("signing failed");

    Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> p8(EVP_PKEY2PKCS8(key.get()));
    if (!p8) fail("PKCS#8 encoding failed");
    return {to_der<X509, i2d_X509>(cert.get()), to_der<PKCS8_PRIV_KEY_INFO, i2d_PKCS8_PRIV_KEY_INFO>(p8.get())};
}

Der certificate_serial(const Der& certificate) {
    const unsigned char* p = certificate.data();
    Owned<X509, X509_free> cert(d2i_X509(nullptr, &p, static_cast<long>(certificate.size())));
    if (!cert) fail("not a certificate");
    Owned<BIGNUM, BN_free> bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr));
    if (!bn) fail("serial number");
    // The number is written without leading zeros, so a serial encoded as 00 A1 B2 returns A1 B2,
    // and a serial of zero returns an empty vector.
    Der out(static_cast<std::size_t>(BN_num_bytes(bn.get())));
    BN_bn2bin(bn.get(), out.data());
    return out;
}

}  // namespace mavelin::openssl
