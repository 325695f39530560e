#pragma once
// The assistant's release-data suggestions: a numbered list of tracks goes to the chat
// model in batches, and its answer (outside input: any text at all) is read back into one
// suggestion per track. Nothing is written anywhere.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ai/assistant.hpp"
#include "core/json.hpp"

namespace mavelin::ai {

struct AiMetadataSuggestion {
    std::string path;
    std::optional<std::uint32_t> year;
    std::optional<std::string> release_date;
    std::optional<std::string> album;
    std::optional<std::string> genre;
    double confidence = 0;
    std::optional<std::string> error;  // absent when the model answered for the track
};
MAVELIN_RECORD(AiMetadataSuggestion, path, year, release_date, album, genre, confidence, error)

struct TrackLine {
    std::string artist, title, album;
};

extern const std::string_view kSuggestionSystemText;

// The wanted names among "year", "release_date", "album", "genre" in that order, joined by
// ", "; all four when `fields` names none of them.
std::string wanted_fields_text(std::span<const std::string> fields);

// "Gewünschte Felder: <wanted>.\nTracks:\n" and one line per track, numbered from 0.
// Each value is cut to its first 200 characters.
std::string suggestion_user_text(std::string_view wanted, std::span<const TrackLine> tracks);

// Exactly one suggestion per path, in the order of `paths`: what the answer says for that
// index, "Kein Ergebnis" where it says nothing usable, "Antwort nicht lesbar" for all when
// no JSON can be cut out of it. Never throws.
std::vector<AiMetadataSuggestion> parse_ai_results(std::string_view answer, std::span<const std::string> paths);

// The whole run: provider, batches one after another, each track's tags read for its line
// (unreadable tags give empty values). A failed batch gives its chat error to each of its
// tracks; the others still run, unless every later one would fail alike
// (later_requests_fail_alike), when they carry the same error unsent. Fails only with the
// provider's text.
Result<std::vector<AiMetadataSuggestion>> enrich_metadata(const settings::SettingsDatabase& settings,
                                                          std::span<const std::string> paths,
                                                          std::span<const std::string> fields);

}  // namespace mavelin::ai
