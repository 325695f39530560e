/*
 * Turns a source kind into its key by a switch over string literals, so the returned view stays
 * valid for good.
 */
#include "sources/music_source.hpp"

namespace mavelin::sources {

std::string_view kind_text(SourceKind kind) noexcept {
    switch (kind) {
        case SourceKind::Local: return "local";
        case SourceKind::Plex: return "plex";
        case SourceKind::Jellyfin: return "jellyfin";
        case SourceKind::Emby: return "emby";
        case SourceKind::Subsonic: return "subsonic";
        case SourceKind::Lms: return "lms";
    }
    // Reached only by a value outside the enumerators, such as a cast 6.
    return "local";
}

}  // namespace mavelin::sources
