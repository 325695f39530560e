#pragma once
// The playlist the front end keeps across starts, as a file of the database folder.
#include <filesystem>
#include <string_view>

namespace mavelin::playlists {

inline constexpr std::string_view kPlaylistFile = "playlist.json";

// Whether the saved playlist in `folder` names `path` exactly as one of its tracks. A file
// that is missing or does not read as the front end writes it names nothing. Never throws.
bool playlist_state_holds(const std::filesystem::path& folder, std::string_view path) noexcept;

}  // namespace mavelin::playlists
