// Saving the playlist as PLS and reading playlist files back.
#include <algorithm>
#include <array>
#include <cstdint>

#include "app_config/export_target.hpp"
#include "core/ascii.hpp"
#include "core/regular_file.hpp"
#include "ipc/command_registry.hpp"
#include "library/folder_walk.hpp"
#include "playlists/playlist_files.hpp"
#include "settings/db_dir.hpp"

namespace mavelin::playlists {

namespace {
// The kinds the import offers. A ".txt" would be any text file's lines handed to the page.
constexpr std::array<std::string_view, 3> kPlaylistExtensions{"m3u", "m3u8", "pls"};
// A PLS line is a shell assignment: "Title1=$(…)" in a start-up script would run.
constexpr std::array<std::string_view, 1> kPlsExtension{"pls"};
// Far above any playlist (100,000 entries of long paths); a bigger file is no playlist.
constexpr std::uint64_t kMaxPlaylistBytes = 64ull << 20;
}

/// Writes the playlist as a PLS file at `path` and records the pairs of its first 100
/// tracks for the statistics (silently; the file is what counts). A path that is not
/// absolute or not named ".pls", or names a file or folder of the program itself, is
/// refused with the export-target, own-file or no-regular-file text before anything is
/// written. Fails with the PLS writer's texts ("Failed to create playlist file: " …).
[[mavelin::command]]
auto save_playlist_pls(PathArgument path, std::vector<audio::TrackMetadata> tracks, stats::StatsDatabase& statsDb,
                       settings::SharedDbDir& dbDir) -> Result<void> {
    if (auto ok = check_write_target_of_kind(path, dbDir.path, kPlsExtension); !ok) return ok;
    // The file is replaced by a rename, which would put a file in place of a pipe or device.
    if (auto ok = check_regular_target(path); !ok) return ok;
    if (auto r = write_pls_file(path, tracks); !r) return r;
    std::vector<std::string> paths;
    paths.reserve(tracks.size());
    for (const auto& t : tracks) paths.push_back(t.path);
    record_playlist_co_occurrence(statsDb, path, paths);
    return {};
}
MAVELIN_REGISTER_COMMAND(save_playlist_pls, "path", "tracks", "statsDb", "dbDir");

/// The entries of an M3U, M3U8 or PLS playlist in playing order, relative ones joined to
/// the playlist's folder. Other names answer "Keine Playlist-Datei: " and the path; a file
/// that cannot be read (no regular file, larger than 64 MiB) answers the system's text.
[[mavelin::command]]
auto parse_playlist_file(PathArgument path) -> Result<std::vector<std::string>> {
    // The web view names the file: read only playlists, not any file's lines.
    const std::string ext = file_extension_lower(path);
    if (std::find(kPlaylistExtensions.begin(), kPlaylistExtensions.end(), ext) == kPlaylistExtensions.end())
        return fail("Keine Playlist-Datei: " + path);
    try {
        return parse_playlist_text(path, read_regular_file(path, kMaxPlaylistBytes));
    } catch (const FileOpenError& e) {
        return fail(e.what());
    }
}
MAVELIN_REGISTER_COMMAND(parse_playlist_file, "path");

}  // namespace mavelin::playlists
