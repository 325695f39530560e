#pragma once
// The file extensions that count as audio files for the folder scan, the folder listing and
// the directory browser: lower-case, without the dot, 1 to 8 ASCII letters or digits.
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace mavelin::settings {
class SettingsDatabase;
}

namespace mavelin::library {

inline constexpr std::string_view kAudioExtensionsKey = "audio_extensions";

inline constexpr std::array<std::string_view, 22> kBuiltinAudioExtensions{
    "mp3", "m4a", "m4b", "m4p", "aac", "ogg", "oga", "opus", "wma", "flac", "wav",
    "aiff", "aif", "alac", "ape", "wv", "mpc", "tta", "dsf", "mp4", "mka", "webm",
};

std::vector<std::string> builtin_audio_extensions();

// The list from a setting value: split at ",", each piece trimmed, its leading dots
// removed, lower-cased, kept when valid and not seen before, in the value's order. A value
// that is blank gives the built-in list; one whose pieces are all refused gives none.
std::vector<std::string> audio_extensions_from(std::string_view value);

// The list from the setting "audio_extensions"; the built-in list when the setting is
// absent, blank or cannot be read. Never throws.
std::vector<std::string> accepted_audio_extensions(const settings::SettingsDatabase& settings) noexcept;

}  // namespace mavelin::library
