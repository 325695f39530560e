#pragma once
// Self-signed certificates: an ECDSA P-256 key and its certificate, as DER. Knows nothing
// of what the certificate is for; the caller names the subject and the DNS name.
#include <cstdint>
#include <string>
#include <vector>

#include "lib/openssl/error.hpp"

namespace mavelin::openssl {

using Der = std::vector<std::uint8_t>;

struct SelfSignedCertificate {
    Der certificate;  // X.509 DER
    Der private_key;  // PKCS#8 DER, unencrypted
};

struct CertificateRequest {
    std::string common_name;  // the subject's only attribute
    std::string dns_name;     // the one subjectAltName entry
    std::string not_before;   // ASN.1 time text, "YYYYMMDDHHMMSSZ"
    std::string not_after;
};

// A fresh P-256 key from the system's random source; the serial number is the first 20
// octets of the SHA-256 of the uncompressed public point with the top bit cleared;
// signed with ecdsa-with-SHA256; the only extension is subjectAltName. Throws Error.
SelfSignedCertificate make_self_signed_certificate(const CertificateRequest& request);

// A certificate's serial number as big-endian octets. Throws Error.
Der certificate_serial(const Der& certificate);

}  // namespace mavelin::openssl
