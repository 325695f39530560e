/*
 * Moves secrets into the current credential store namespace in two passes: first entries from the
 * older namespace, then plaintext copies held in the settings database. Both passes write a value,
 * read it back and compare before counting it as moved, and a plaintext copy is given up only
 * after that or when the store already has the key. An interrupted or failed run can therefore be
 * repeated, and finished keys are recognised by being in place. A lookup that cannot wait for the
 * first pass copies its one key itself.
 */
#include "settings/secret_migration.hpp"

#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/secret_store.hpp"
#include "settings/secret_keys.hpp"
#include "settings/settings_database.hpp"

namespace mavelin::secrets {

namespace {

void delete_setting(const settings::SettingsDatabase& db, std::string_view key) {
    try {
        db.delete_key(key);
    } catch (const std::exception&) {
        // The copy stays; the next start tries again.
    }
}

// The credential key of a settings entry that older versions used for a secret, if any.
std::optional<std::string> plaintext_credential_key(std::string_view key) {
    if (key.size() >= 7 && key.starts_with("source.") && key.ends_with(".config")) return std::string(key);
    constexpr std::string_view peer = "peer.", fallback = ".fallback";
    // The length test keeps prefix and suffix from sharing the dot: "peer.fallback" has 13
    // characters, under the required 14, and is rejected, while "peer.ab12.fallback" gives
    // "peer.ab12".
    if (key.size() >= peer.size() + fallback.size() && key.starts_with(peer) && key.ends_with(fallback))
        return "peer." + std::string(key.substr(peer.size(), key.size() - peer.size() - fallback.size()));
    return std::nullopt;
}

// The namespace migration's copy of one key: the older value written here and read back.
bool copy_from_older_namespace(std::string_view key, const std::string& value) {
    bool copied = false;
    // keychain_set yields an error on failure, so the negation means the write went through. The
    // older entry is left in place either way.
    if (!keychain_set(key, value)) {
        auto back = keychain_get(key);
        copied = back.ok() && *back.value == value;
    }
    if (copied)
        log::info("[secrets] namespace: {} copied from the shared service", key);
    else
        log::error("[secrets] namespace: {} not copied, next start tries again", key);
    return copied;
}

bool namespace_migrated(const settings::SettingsDatabase& db) {
    return db.get_or_none(kNamespaceMigratedSetting) == std::optional<std::string>("1");
}

}  // namespace

// True tells the caller that its plaintext copy may go. An entry already in the keychain wins even
// when its value differs, so a leftover copy in the settings cannot overwrite it.
bool store_secret_verified(std::string_view key, std::string_view value) {
    if (keychain_get(key).ok()) {
        log::error("[secrets] migration: {} already in the keychain, dropping the plaintext copy", key);
        return true;
    }
    if (!store_secret(key, value)) {
        log::error("[secrets] migration: {} stays in settings.db until the keychain is available", key);
        return false;
    }
    auto back = keychain_get(key);
    if (back.ok() && *back.value == value) return true;
    log::error("[secrets] migration: {} did not read back, stays in settings.db", key);
    return false;
}

// False means only that the store left a request unanswered, and the caller then stops. Other
// failures still return true but leave the migrated mark unset, so the next start goes through the
// keys again.
bool migrate_secrets_namespace(const settings::SettingsDatabase& db, std::span<const std::string> peer_ids) {
    if (namespace_migrated(db)) return true;
    // A run without any store stays pending; the store has said so in its one line.
    if (!credential_store()->reachable()) return true;

    std::vector<std::string> keys = secret_keys(peer_ids);
    for (auto extra : kScrobblingSecretKeys) keys.emplace_back(extra);
    keys.emplace_back("listenbrainz.enabled");

    bool all_copied = true;
    for (const auto& key : keys) {
        auto current = keychain_get(key);
        // A key already present is skipped, so a repeated run never puts an older value over a
        // current one.
        if (current.ok()) continue;
        if (!current.error.is_not_found()) {
            log::error("[secrets] namespace: {} not readable: {}", key, fmt_keychain_error(current.error));
            // A keyring waiting for its unlock would keep every further key waiting as
            // long: the rest stays in place for the next start.
            if (current.error.unanswered) return false;
            all_copied = false;
            continue;
        }
        auto legacy = keychain_get_legacy(key);
        if (!legacy.ok()) {
            if (!legacy.error.is_not_found()) {
                log::error("[secrets] namespace: old {} not readable: {}", key, fmt_keychain_error(legacy.error));
                if (legacy.error.unanswered) return false;
                all_copied = false;
            }
            // A key missing from both namespaces has nothing to copy and does not hold back the
            // mark.
            continue;
        }
        if (!copy_from_older_namespace(key, *legacy.value)) all_copied = false;
    }
    if (all_copied) {
        try {
            db.set(kNamespaceMigratedSetting, "1");
        } catch (const std::exception&) {
            // Runs again next start; every key is found in place then.
        }
    }
    return true;
}

// Looks in the older namespace only when the key is not found in the current one and the migration
// is unmarked; any other error is returned as it is.
KeychainLookup keychain_get_ahead_of_migration(const settings::SettingsDatabase& db, std::string_view key) {
    auto current = keychain_get(key);
    if (current.ok() || !current.error.is_not_found() || namespace_migrated(db)) return current;
    auto legacy = keychain_get_legacy(key);
    if (!legacy.ok()) return legacy.error.is_not_found() ? current : legacy;
    // Reported as unavailable, not as not found, so the caller does not take a secret that still
    // exists in the older namespace for one that was never set.
    if (!copy_from_older_namespace(key, *legacy.value))
        return {std::nullopt, KeychainError::unavailable("the entry of the older namespace was not copied")};
    return keychain_get(key);
}

void migrate_secret_field(const settings::SettingsDatabase& db, std::string_view setting_key,
                          std::string_view member, std::string_view credential_key) {
    auto text = db.get_or_none(setting_key);
    if (!text) return;
    auto doc = parse_lenient(*text);
    if (!doc || !doc->is_object()) return;
    auto it = doc->find(member);
    // An empty string is what a finished move leaves behind, so later runs stop here.
    if (it == doc->end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return;
    if (!store_secret_verified(credential_key, it->get_ref<const std::string&>())) return;
    *it = "";
    try {
        // Only the one member is blanked; the rest of the object is written back. If this fails,
        // the next run finds the key in the keychain and just blanks the member again.
        db.set(setting_key, dump(*doc));
    } catch (const std::exception& e) {
        log::error("[secrets] migration: {} not rewritten: {}", setting_key, e.what());
    }
}

void migrate_plaintext_secrets(const settings::SettingsDatabase& db) {
    // Without any store every copy stays where it is, as it would key by key.
    if (!credential_store()->reachable()) return;
    if (auto key = db.get_or_none("apikeys.anthropic")) {
        std::string trimmed(trim_unicode(*key));
        // A blank value holds no secret and is deleted without touching the store.
        if (trimmed.empty() || store_secret_verified("apikeys.anthropic", trimmed))
            delete_setting(db, "apikeys.anthropic");
    }

    migrate_secret_field(db, "remote_api.config", "token", "remote_api.token");
    migrate_secret_field(db, "remote_api.tls", "key_der", "remote_api.tls_key");
    migrate_secret_field(db, "subsonic_server.config", "password", "subsonic_server.password");

    settings::SettingsMap all;
    try {
        all = db.get_all();
    } catch (const std::exception&) {
        return;
    }
    for (const auto& [key, value] : all) {
        auto credential = plaintext_credential_key(key);
        if (!credential) continue;
        if (value.empty() || store_secret_verified(*credential, value)) delete_setting(db, key);
    }
}

void migrate_secrets(const settings::SettingsDatabase& db, std::span<const std::string> peer_ids) {
    // The namespace pass comes first because existing keychain entries win: an older-namespace
    // value copied here takes precedence over a plaintext one.
    if (!migrate_secrets_namespace(db, peer_ids)) return;
    migrate_plaintext_secrets(db);
}

}  // namespace mavelin::secrets
