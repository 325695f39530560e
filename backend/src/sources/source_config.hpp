#pragma once
// The stored connection of a server kind: the compact JSON of its record under
// "source.<kind>.config" in the credential store, and nowhere else. settings.db keeps the
// same key with the empty text once a connection was saved or removed; an older non-empty
// value there is read only when the credential store has no entry or cannot be asked.
//
// Blocks on the credential store (up to its ten seconds) and the settings store's lock.
// Throws mavelin::Error with the caller's exact text.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/json_decode.hpp"

namespace mavelin::settings {
class SettingsDatabase;
}

namespace mavelin::sources {

// "source.<kind>.config", for any text.
std::string source_config_key(std::string_view kind);

// The stored text, or nullopt when the kind is not configured (no value or the empty
// text). Fails with the settings store's error when it has to be read and cannot be.
std::optional<std::string> load_source_config_text(const settings::SettingsDatabase& settings, std::string_view kind);
// Writes the text to the credential store, then empties the settings copy (a failure of
// that second step is ignored). Fails with the credential store's refusal text, and then
// touches nothing.
void save_source_config_text(const settings::SettingsDatabase& settings, std::string_view kind, std::string_view text);

// Reads a record from its stored text: an object by member names, or an array of exactly
// `Fields` values in field order. Throws mavelin::Error with the reader's message, which
// never quotes a value of the text.
template <class Config>
Config decode_config(std::string_view text, std::string_view type_name, std::size_t fields) {
    json j;
    try {
        j = parse_strict(text);
    } catch (const Error& e) {
        // The text holds the password or token; the message is shown and may be logged.
        throw Error(without_read_text(e.what()));
    }
    if (j.is_array() && j.size() != fields)
        throw Error(fmt::format("invalid length {}, expected struct {} with {} elements", j.size(), type_name, fields));
    if (!j.is_object() && !j.is_array())
        throw Error(fmt::format("invalid type: {}, expected struct {}", j.is_string() ? "string" : describe_json(j),
                                type_name));
    Config config{};
    if (auto e = decode_value(j, config)) throw Error(*e);
    return config;
}

// How each record names itself in its reader's messages; specialised beside each record.
template <class Config>
struct ConfigTraits;

// Nothing, a record, or "<kind> config malformed: <reader's message>" (the stored text is
// left as it is).
template <class Config>
std::optional<Config> load_source_config(const settings::SettingsDatabase& settings, std::string_view kind) {
    auto text = load_source_config_text(settings, kind);
    if (!text) return std::nullopt;
    try {
        return decode_config<Config>(*text, ConfigTraits<Config>::name, ConfigTraits<Config>::fields);
    } catch (const Error& e) {
        throw Error(fmt::format("{} config malformed: {}", kind, e.what()));
    }
}

template <class Config>
void save_source_config(const settings::SettingsDatabase& settings, std::string_view kind, const Config& config) {
    json j = config;
    save_source_config_text(settings, kind, dump(j));
}

}  // namespace mavelin::sources
