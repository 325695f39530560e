#pragma once
// The online lyrics lookup behind the lyrics panel's search: the settings gate, then the
// service's exact lookup and search, then the same two with the artist and title that
// MusicBrainz's first recording names. At most five requests, one after another, each
// bounded by kOnlineRequestTimeout; blocks the calling thread throughout.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/json.hpp"
#include "lyrics/lyrics.hpp"

namespace mavelin::settings {
class SettingsDatabase;
}

namespace mavelin::lyrics {

inline constexpr std::chrono::milliseconds kOnlineRequestTimeout{6'000};
inline constexpr const char* kOnlineOffText = "Online-Songtextsuche ist ausgeschaltet.";
inline constexpr const char* kNotFoundOnlineText = "No lyrics found online";
inline constexpr const char* kNoConnectionText = "Keine Verbindung zum Songtext-Dienst — offline?";
inline constexpr const char* kServiceBusyText =
    "Der Songtext-Dienst ist gerade überlastet — bitte später noch einmal versuchen.";
inline constexpr const char* kInstrumentalText = "Instrumental — zu diesem Titel gibt es keinen Songtext.";

struct OnlineQuery {
    std::string artist;
    std::string title;
    std::optional<std::string> album;
    std::optional<std::uint32_t> duration;  // whole seconds
    bool explicit_request = false;          // the user pressed search: the setting is not asked
};

// Unless the request is explicit, "lyrics.online" must read exactly "true" (else
// kOnlineOffText before anything is sent). Fails with kNotFoundOnlineText for a blank
// artist or title and when no step finds lyrics, kNoConnectionText when the lyrics service
// could not be reached at all (whatever MusicBrainz answered), kServiceBusyText as soon as
// the lyrics service answers 429 or 5xx, kInstrumentalText as soon as its exact lookup
// answers an instrumental without lyrics.
Result<LyricsResult> fetch_lyrics_online(const settings::SettingsDatabase& settings, const OnlineQuery& q);

// The search expression for MusicBrainz: recording:"<title>" AND artist:"<artist>", both
// as the service's quoted phrases.
std::string musicbrainz_lyrics_query(std::string_view artist, std::string_view title);

struct RecordingName {
    std::string title;
    std::string artist;
};
// The first recording's title and first credited name (or its "artist" object's name);
// nothing when the answer lacks them.
std::optional<RecordingName> first_recording_name(const json& answer);

}  // namespace mavelin::lyrics
