#pragma once
// The start-up moves of secrets into the credential store. The desktop program runs them on
// a worker once its window shows, since the store may take its time (a locked keyring waits
// for its unlock prompt); they block that worker only. Neither fails: whatever cannot be moved
// now stays where it is and is tried again at the next start. A run without any credential
// store leaves everything in place without a line per key. Every line they log names keys
// only, never values.
#include <array>
#include <span>
#include <string>
#include <string_view>

#include "platform/secret_store.hpp"
#include "settings/secret_keys.hpp"

namespace mavelin::settings {
class SettingsDatabase;
}

namespace mavelin::secrets {

// The setting whose value "1" marks the namespace migration as done.
inline constexpr std::string_view kNamespaceMigratedSetting = "secrets.namespace_migrated";

// Writes `value` under `key` unless the store already holds the key (that entry wins), and
// reads it back. True when the store holds the key afterwards: only then may a plaintext
// copy be deleted.
bool store_secret_verified(std::string_view key, std::string_view value);

// Copies the entries of the older service into the current one (they are never changed
// there); marks the migration done only when no key failed. `peer_ids` are the paired
// devices' ids, whose "peer." keys are copied too. Stops at the first call the store does
// not answer in time (logged once) and answers false then; true otherwise.
bool migrate_secrets_namespace(const settings::SettingsDatabase& db, std::span<const std::string> peer_ids);

// keychain_get for a reader that may come before the namespace migration, which waits for
// the window: while that migration is pending, a key without an entry here is first copied
// from the older namespace as the migration copies it, so that an entry still waiting there
// is not taken for none at all (and replaced). An older entry that cannot be read or copied
// answers Unavailable. Blocks on the credential store.
KeychainLookup keychain_get_ahead_of_migration(const settings::SettingsDatabase& db, std::string_view key);

// Moves secrets still found in settings.db into the credential store and deletes each
// settings copy once the store holds it (or it is empty).
void migrate_plaintext_secrets(const settings::SettingsDatabase& db);

// Moves the JSON member `member` of the setting `setting_key` to `credential_key` and
// leaves the member empty in the setting.
void migrate_secret_field(const settings::SettingsDatabase& db, std::string_view setting_key,
                          std::string_view member, std::string_view credential_key);

// Both migrations in their order: namespace first, then plaintext.
void migrate_secrets(const settings::SettingsDatabase& db, std::span<const std::string> peer_ids);

}  // namespace mavelin::secrets
