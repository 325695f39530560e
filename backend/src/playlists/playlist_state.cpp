/*
 * Reads and parses the saved playlist afresh on each call, then compares its tracks' paths byte
 * for byte until one matches.
 */
#include "playlists/playlist_state.hpp"

#include <fstream>
#include <sstream>

#include "core/json.hpp"

namespace mavelin::playlists {

bool playlist_state_holds(const std::filesystem::path& folder, std::string_view path) noexcept {
    try {
        std::ifstream in(folder / kPlaylistFile, std::ios::binary);
        if (!in) return false;
        std::ostringstream text;
        text << in.rdbuf();
        // Without exceptions, malformed text parses to a discarded value, which is_object() below
        // rejects.
        const auto state = json::parse(text.str(), nullptr, false);
        if (!state.is_object() || !state.contains("tracks") || !state["tracks"].is_array()) return false;
        for (const auto& track : state["tracks"])
            if (track.is_object() && track.contains("path") && track["path"].is_string() &&
                track["path"].get_ref<const std::string&>() == path)
                return true;
    } catch (const std::exception&) {
    }
    // Also reached after a caught exception, which would otherwise terminate the program through
    // noexcept.
    return false;
}

}  // namespace mavelin::playlists
