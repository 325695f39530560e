/*
 * Turns the stored setting text into the list of accepted extensions, falling back to the built-in
 * list. The settings lookup hands its value to the parser, which normalises each piece before
 * checking it and dropping duplicates.
 */
#include "library/audio_extensions.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "settings/settings_database.hpp"

namespace mavelin::library {

namespace {

bool valid_extension(std::string_view e) noexcept {
    if (e.empty() || e.size() > 8) return false;
    return std::all_of(e.begin(), e.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

}  // namespace

std::vector<std::string> builtin_audio_extensions() {
    return {kBuiltinAudioExtensions.begin(), kBuiltinAudioExtensions.end()};
}

std::vector<std::string> audio_extensions_from(std::string_view value) {
    if (trim_unicode(value).empty()) return builtin_audio_extensions();
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t comma = value.find(',', start);
        // Without a further comma, npos as the count takes the rest of the text.
        std::string_view piece = trim_unicode(value.substr(start, comma == std::string_view::npos ? comma : comma - start));
        while (!piece.empty() && piece.front() == '.') piece.remove_prefix(1);
        std::string ext = to_lower_unicode(piece);
        // Checked after lower-casing, so " .MP3,flac,mp3,tar.gz" gives mp3 and flac: the second
        // mp3 is a duplicate, and the inner dot rules out tar.gz.
        if (valid_extension(ext) && std::find(out.begin(), out.end(), ext) == out.end()) out.push_back(std::move(ext));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

std::vector<std::string> accepted_audio_extensions(const settings::SettingsDatabase& settings) noexcept {
    try {
        auto value = settings.get(kAudioExtensionsKey);
        if (!value) return builtin_audio_extensions();
        return audio_extensions_from(*value);
    } catch (...) {
        // Building the fallback allocates and can throw too; an exception leaving a noexcept
        // function would end the program, so the last resort is an empty list.
        try {
            return builtin_audio_extensions();
        } catch (...) {
            return {};
        }
    }
}

}  // namespace mavelin::library
