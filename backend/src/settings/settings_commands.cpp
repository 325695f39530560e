// The front end's general access to settings.db. Secret keys are refused before the store
// is touched and never listed: secrets live in the credential store only.
#include <fmt/format.h>

#include "ipc/command_registry.hpp"
#include "settings/secret_keys.hpp"
#include "settings/secret_migration.hpp"
#include "settings/settings_database.hpp"
#include "settings/settings_reset.hpp"

namespace mavelin {

using settings::SettingsDatabase;

/// The stored value of a non-secret key, or null when it has no row.
[[mavelin::command]]
auto get_setting(std::string key, SettingsDatabase& settingsDb) -> Result<std::optional<std::string>> {
    if (auto ok = settings::check_setting_accessible(key); !ok) return fail(ok.error());
    return worded("Failed to get setting: ", [&] { return settingsDb.get(key); });
}
MAVELIN_REGISTER_COMMAND(get_setting, "key", "settingsDb");

/// Stores one non-secret key.
[[mavelin::command]]
auto save_setting(std::string key, std::string value, SettingsDatabase& settingsDb) -> Result<void> {
    if (auto ok = settings::check_setting_accessible(key); !ok) return fail(ok.error());
    return worded("Failed to save setting: ", [&] { settingsDb.set(key, value); });
}
MAVELIN_REGISTER_COMMAND(save_setting, "key", "value", "settingsDb");

/// Stores a batch of keys; a batch holding any secret key writes nothing.
[[mavelin::command]]
auto save_settings(std::map<std::string, std::string> settings, SettingsDatabase& settingsDb) -> Result<void> {
    for (const auto& [key, value] : settings)
        if (auto ok = settings::check_setting_accessible(key); !ok) return fail(ok.error());
    if (settings.empty()) return {};
    return worded("Failed to save settings: ", [&] { settingsDb.set_many(settings); });
}
MAVELIN_REGISTER_COMMAND(save_settings, "settings", "settingsDb");

/// Every non-secret key with its value.
[[mavelin::command]]
auto get_all_settings(SettingsDatabase& settingsDb) -> Result<settings::SettingsMap> {
    auto all = worded("Failed to get settings: ", [&] { return settingsDb.get_all(); });
    if (!all) return all;
    std::erase_if(all.value(), [](const auto& kv) { return settings::holds_secret(kv.first); });
    return all;
}
MAVELIN_REGISTER_COMMAND(get_all_settings, "settingsDb");

/// Back to the defaults: every secret leaves the credential store first (the paired devices
/// read from "sync.peers" before it goes), then every setting but the device id is replaced
/// by the defaults. A secret that cannot be deleted leaves every setting as it was. Then the
/// areas' reset hooks run: the LAN server is stopped and started again only if the reset
/// settings still need it, and a pairing code shown before no longer pairs.
[[mavelin::command]]
auto reset_settings(SettingsDatabase& settingsDb, settings::SettingsResetHooks& resetHooks) -> Result<void> {
    if (auto gone = secrets::delete_all_secrets(resetHooks.secret_owners(settingsDb)); !gone)
        return fail("Einstellungen nicht zurückgesetzt: " + gone.error());
    // Nothing is left in the older credential namespace worth copying back. The mark goes in
    // with the reset: a reset standing without it would have the next start copy them in.
    auto reset = worded("Failed to reset settings: ", [&] {
        settingsDb.reset({{std::string(secrets::kNamespaceMigratedSetting), "1"}});
    });
    if (!reset) return reset;
    resetHooks.after_reset();
    return {};
}
MAVELIN_REGISTER_COMMAND(reset_settings, "settingsDb", "resetHooks");

}  // namespace mavelin
