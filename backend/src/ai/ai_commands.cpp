// The metadata assistant of the tag editor and its "KI" settings: the hosted model's key,
// a connection test and the suggestions themselves. Every call reads the settings and the
// credential store afresh; the key is never answered.
#include <string>
#include <vector>

#include "ai/assistant.hpp"
#include "ai/metadata_suggestions.hpp"
#include "ipc/command_registry.hpp"
#include "settings/settings_database.hpp"

namespace mavelin {

/// Whether a key for the hosted model is stored (the credential store, else a plain copy
/// an older installation left in the settings). Never fails.
[[mavelin::command]]
auto ai_has_anthropic_key(settings::SettingsDatabase& settingsDb) -> bool {
    return ai::load_anthropic_key(settingsDb).has_value();
}
MAVELIN_REGISTER_COMMAND(ai_has_anthropic_key, "settingsDb");

/// Stores the trimmed key in the credential store and drops a plain copy from the
/// settings; a blank key clears it. Fails with the credential store's text.
[[mavelin::command]]
auto ai_set_anthropic_key(std::string apiKey, settings::SettingsDatabase& settingsDb) -> Result<void> {
    return ai::set_anthropic_key(settingsDb, apiKey);
}
MAVELIN_REGISTER_COMMAND(ai_set_anthropic_key, "apiKey", "settingsDb");

/// Removes the key from the settings and the credential store; a plain copy in the settings
/// goes even when the credential store fails. Fails with either store's text.
[[mavelin::command]]
auto ai_clear_anthropic_key(settings::SettingsDatabase& settingsDb) -> Result<void> {
    return ai::clear_anthropic_key(settingsDb);
}
MAVELIN_REGISTER_COMMAND(ai_clear_anthropic_key, "settingsDb");

/// One "ping" to the chosen model: "Anthropic erreichbar ✓" or "Ollama erreichbar ✓".
/// Fails with the missing-key text, the request's text or "<name>: leere Antwort"; blocks
/// up to 120 s.
[[mavelin::command]]
auto ai_test_connection(settings::SettingsDatabase& settingsDb) -> Result<std::string> {
    return ai::test_connection(settingsDb);
}
MAVELIN_REGISTER_COMMAND(ai_test_connection, "settingsDb");

/// Suggestions of year, release date, album and genre for each path, in the order of
/// `paths`, asked in batches (25 tracks for Anthropic, 8 for Ollama). A failed batch
/// carries its error per track ("Antwort nicht lesbar", "Kein Ergebnis" or the request's
/// text); after an answer 429, 503 or 529, or a batch that reached no server, the later
/// batches are not sent and carry that batch's text. Fails only with the missing-key text.
[[mavelin::command]]
auto ai_enrich_metadata(std::vector<PathArgument> paths, std::vector<std::string> fields,
                        settings::SettingsDatabase& settingsDb) -> Result<std::vector<ai::AiMetadataSuggestion>> {
    return ai::enrich_metadata(settingsDb, path_texts(std::move(paths)), fields);
}
MAVELIN_REGISTER_COMMAND(ai_enrich_metadata, "paths", "fields", "settingsDb");

}  // namespace mavelin
