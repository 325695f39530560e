#include "server/tls_identity.hpp"

#include "core/base64.hpp"
#include "core/hex.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "lib/openssl/digest.hpp"
#include "lib/openssl/x509.hpp"
#include "platform/secret_store.hpp"
#include "settings/secret_migration.hpp"
#include "settings/settings_database.hpp"

namespace mavelin::server {

namespace {

constexpr std::string_view kRecordKey = "remote_api.tls";
constexpr std::string_view kKeyEntry = "remote_api.tls_key";
constexpr std::string_view kKeptRecordKey = "remote_api.tls.unreadable";
constexpr std::string_view kKeptKeyEntry = "remote_api.tls_key.unreadable";

struct StoredIdentity {
    std::string cert_der;
    std::optional<std::string> key_der;
};
MAVELIN_RECORD(StoredIdentity, cert_der, key_der)

std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string b64(const openssl::Der& der) { return base64_encode(der); }

}  // namespace

std::string format_fingerprint_colons(std::string_view fp) {
    std::string out;
    for (std::size_t i = 0; i < fp.size(); i += 2) {
        if (i) out.push_back(':');
        out.append(fp.substr(i, 2));
    }
    return out;
}

Result<TlsIdentity> load_or_create_tls_identity(const settings::SettingsDatabase& db) {
    std::string cert, key;
    bool have = false;
    // The record reads and only its key is missing: the data folder was copied to another
    // computer (or restored onto one) whose keyring never held that key.
    bool key_stayed_behind = false;
    // A store that cannot be read for a moment holds the identity all the same: one made
    // over it would replace the key the paired devices pinned (or, its record then not
    // written, leave a key that fits no record). The front stays off until the next start.
    std::optional<std::string> record_text;
    try {
        record_text = db.get(kRecordKey);
    } catch (const std::exception& e) {
        return fail(std::string("tls record: ") + e.what());
    }
    if (auto& text = record_text) {
        std::optional<StoredIdentity> stored;
        try {
            stored = parse_strict(*text).get<StoredIdentity>();
        } catch (...) {
        }
        if (stored) {
            std::string key_text = stored->key_der.value_or("");
            if (key_text.empty()) {
                // At the first start after an upgrade the key may still wait in the older
                // namespace; a new identity made over it would replace the one the paired
                // devices and Remote API clients have pinned.
                auto found = secrets::keychain_get_ahead_of_migration(db, kKeyEntry);
                if (found.ok())
                    key_text = *found.value;
                else if (!found.error.is_not_found())
                    return fail("tls key: " + secrets::fmt_keychain_error(found.error));
            }
            auto c = base64_decode(stored->cert_der);
            auto k = base64_decode(key_text);
            if (c && k && !k->empty()) {
                cert = std::move(*c);
                key = std::move(*k);
                have = true;
            } else {
                key_stayed_behind = c && key_text.empty();
            }
        }
    }

    if (!have) {
        openssl::SelfSignedCertificate made;
        try {
            made = openssl::make_self_signed_certificate(
                {"Mavelin Remote API", "mavelin.local", "19750101000000Z", "40960101000000Z"});
        } catch (const std::exception& e) {
            return fail(std::string("cert generation: ") + e.what());
        }
        cert.assign(made.certificate.begin(), made.certificate.end());
        key.assign(made.private_key.begin(), made.private_key.end());
        // A record this build cannot read may be a newer build's, whose identity the paired
        // devices have pinned: it and its key are kept for a build that reads them before
        // anything is written over them, and without that nothing is written. One that reads
        // but lost its key is nobody's identity any more, and kept it would take the place
        // of a newer build's pair kept before.
        std::string not_persisted;
        if (record_text && !record_text->empty() && !key_stayed_behind) {
            auto old_key = secrets::keychain_get_ahead_of_migration(db, kKeyEntry);
            if (old_key.ok()) {
                if (auto r = secrets::store_secret(kKeptKeyEntry, *old_key.value); !r) not_persisted = r.error();
            } else if (!old_key.error.is_not_found()) {
                not_persisted = secrets::fmt_keychain_error(old_key.error);
            }
            if (not_persisted.empty()) {
                try {
                    db.set(kKeptRecordKey, *record_text);
                    log::error("[tls] the stored Remote API identity does not read; kept as {}", kKeptRecordKey);
                } catch (const std::exception& e) {
                    not_persisted = e.what();
                }
            }
        }
        // The key goes in first: a record is never written without the key it needs.
        if (not_persisted.empty()) {
            if (auto r = secrets::store_secret(kKeyEntry, b64(made.private_key)); !r) {
                not_persisted = r.error();
            } else {
                try {
                    db.set(kRecordKey, json_text(StoredIdentity{b64(made.certificate), std::string()}));
                } catch (const std::exception& e) {
                    not_persisted = e.what();
                }
            }
        }
        if (!not_persisted.empty()) log::error("[tls] identity not persisted: {}", not_persisted);
        log::info("[tls] generated new self-signed Remote API certificate");
    }

    TlsIdentity identity;
    try {
        identity.config = openssl::TlsServerConfig::create(bytes_of(cert), bytes_of(key));
        // Over what clients are shown, not over the stored text: a record with bytes after
        // its certificate would otherwise publish a fingerprint that no handshake presents,
        // and every device pinning it would be refused.
        identity.fingerprint = to_hex(openssl::sha256(identity.config->certificate_der()));
    } catch (const openssl::TlsServerConfig::BuildError& e) {
        return fail((e.stage == openssl::TlsServerConfig::Stage::versions ? "tls versions: " : "tls config: ") +
                    std::string(e.what()));
    } catch (const openssl::Error& e) {
        return fail(std::string("tls config: ") + e.what());
    }
    return identity;
}

}  // namespace mavelin::server
