#include "sources/source_config.hpp"

#include "platform/secret_store.hpp"
#include "settings/settings_database.hpp"

namespace mavelin::sources {

std::string source_config_key(std::string_view kind) { return fmt::format("source.{}.config", kind); }

std::optional<std::string> load_source_config_text(const settings::SettingsDatabase& settings, std::string_view kind) {
    const auto key = source_config_key(kind);
    auto found = secrets::keychain_get(key);
    std::optional<std::string> text;
    if (found.ok()) {
        text = std::move(found.value);
    } else {
        // No entry, or no credential store at all: a copy from before the move to the
        // store may still sit in the settings.
        text = settings.get(key);
    }
    if (!text || text->empty()) return std::nullopt;
    return text;
}

void save_source_config_text(const settings::SettingsDatabase& settings, std::string_view kind, std::string_view text) {
    const auto key = source_config_key(kind);
    if (auto stored = secrets::store_secret(key, text); !stored) throw Error(stored.error());
    try {
        settings.set(key, "");
    } catch (const Error&) {
        // The connection is saved; an old copy left in the settings is only a fallback
        // that the credential store's entry outranks.
    }
}

}  // namespace mavelin::sources
