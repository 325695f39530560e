#include "stats/track_names.hpp"

#include "core/text.hpp"

namespace mavelin::stats {

std::optional<std::string> stored_track_name(std::string_view text) {
    // Readers in C stop at a NUL, and so does the library's tag reader: what follows one is
    // padding or a second value, not part of the name.
    if (auto nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
    const std::string_view trimmed = trim_unicode(text);
    if (trimmed.empty()) return std::nullopt;
    return to_nfc(trimmed);
}

std::optional<std::string> stored_track_name(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return stored_track_name(std::string_view(*text));
}

}  // namespace mavelin::stats
