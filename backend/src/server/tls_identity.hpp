#pragma once
// This installation's TLS identity: one self-signed ECDSA P-256 certificate, kept in the
// setting "remote_api.tls" ({"cert_der":"<Base64>","key_der":""}) with its private key
// only in the credential store entry "remote_api.tls_key". It is created once and reused,
// so paired devices that pinned its fingerprint stay paired across restarts. Without a
// credential store nothing is persisted and the identity lasts one run.
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "lib/openssl/tls.hpp"

namespace mavelin::settings {
class SettingsDatabase;
}

namespace mavelin::server {

struct TlsIdentity {
    std::string fingerprint;  // SHA-256 of the certificate's DER, 64 lower-case hex digits
    std::shared_ptr<const openssl::TlsServerConfig> config;
};

// Loads the stored identity or creates and stores a new one. Fails with "tls key: …"
// when the credential store cannot be read (nothing is regenerated then), with
// "cert generation: …", "tls versions: …" or "tls config: …" (a stored pair that does
// not match is left untouched). Blocks on the credential store.
Result<TlsIdentity> load_or_create_tls_identity(const settings::SettingsDatabase& db);

// "abcd" -> "ab:cd"; pieces of two characters joined by ":", case unchanged.
std::string format_fingerprint_colons(std::string_view fingerprint);

}  // namespace mavelin::server
