// Saving the playlist as PLS and reading playlist files back.
#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "core/ascii.hpp"
#include "core/os_error.hpp"
#include "ipc/command_registry.hpp"
#include "library/folder_walk.hpp"
#include "playlists/playlist_files.hpp"
#include "settings/db_dir.hpp"
#include "stats/export_target.hpp"

namespace mavelin::playlists {

namespace {
constexpr std::array<std::string_view, 4> kPlaylistExtensions{"m3u", "m3u8", "pls", "txt"};
}

/// Writes the playlist as a PLS file at `path` and records the pairs of its first 100
/// tracks for the statistics (silently; the file is what counts). A path that is not
/// absolute, or names a file or folder of the program itself, is refused with the
/// export-target or own-file text before anything is written. Fails with the PLS writer's
/// texts ("Failed to create playlist file: " …).
[[mavelin::command]]
auto save_playlist_pls(std::string path, std::vector<audio::TrackMetadata> tracks, stats::StatsDatabase& statsDb,
                       settings::SharedDbDir& dbDir) -> Result<void> {
    if (auto ok = check_write_target(path, dbDir.path); !ok) return ok;
    if (auto r = write_pls_file(path, tracks); !r) return r;
    std::vector<std::string> paths;
    paths.reserve(tracks.size());
    for (const auto& t : tracks) paths.push_back(t.path);
    record_playlist_co_occurrence(statsDb, path, paths);
    return {};
}
MAVELIN_REGISTER_COMMAND(save_playlist_pls, "path", "tracks", "statsDb", "dbDir");

/// The entries of an M3U, M3U8, PLS or TXT playlist in playing order, relative ones joined
/// to the playlist's folder. Other files answer "Keine Playlist-Datei: " and the path; a
/// file that cannot be read answers the system's text.
[[mavelin::command]]
auto parse_playlist_file(std::string path) -> Result<std::vector<std::string>> {
    // The web view names the file: read only playlists, not any file's lines.
    const std::string ext = file_extension_lower(path);
    if (std::find(kPlaylistExtensions.begin(), kPlaylistExtensions.end(), ext) == kPlaylistExtensions.end())
        return fail("Keine Playlist-Datei: " + path);
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(os_error_text(errno));
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return fail(os_error_text(errno));
    return parse_playlist_text(path, ss.str());
}
MAVELIN_REGISTER_COMMAND(parse_playlist_file, "path");

}  // namespace mavelin::playlists
