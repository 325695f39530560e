// The playlist the front end keeps across starts: "playlist.json" in the database folder.
// The back end stores and returns the text without reading it, but for the credentials of
// remote sources' addresses, which never reach the file.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>

#include "ipc/command_registry.hpp"
#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "core/os_error.hpp"
#include "core/utf8.hpp"
#include "playlists/playlist_state.hpp"
#include "settings/db_dir.hpp"
#include "sources/source_reference.hpp"

namespace mavelin {

using playlists::kPlaylistFile;

/// The text of the last saved playlist, or null when there is no readable file.
[[mavelin::command]]
auto load_playlist_state(settings::SharedDbDir& dbDir) -> Result<std::optional<std::string>> {
    auto path = dbDir.path / kPlaylistFile;
    // The front end loads the playlist once at its start: the time to take away what saves
    // that a crash or a kill cut short left under their temporary names.
    remove_stale_replacements(dbDir.path, [](std::string_view name) { return name == kPlaylistFile; });
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::optional<std::string>{};
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(os_error_text(errno));
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return fail(os_error_text(errno));
    std::string text = ss.str();
    if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
    // Earlier versions kept remote sources' signed addresses as paths: the file loses them
    // here, once, and the front end gets the references that replace them.
    if (auto free = sources::credential_free_json(text)) {
        if (auto err = write_file_atomically(path, *free))
            log::error("[playlist] credentials not removed from the saved playlist: {}", *err);
        text = std::move(*free);
    }
    return std::optional<std::string>(std::move(text));
}
MAVELIN_REGISTER_COMMAND(load_playlist_state, "dbDir");

/// Stores the playlist text unchanged, except that no credential of a remote source's
/// address reaches the file. The previous file stays whole until the new one is completely
/// written.
[[mavelin::command]]
auto save_playlist_state(std::string data, settings::SharedDbDir& dbDir) -> Result<void> {
    if (auto free = sources::credential_free_json(data)) data = std::move(*free);
    if (auto err = write_file_atomically(dbDir.path / kPlaylistFile, data)) return fail(*err);
    return {};
}
MAVELIN_REGISTER_COMMAND(save_playlist_state, "data", "dbDir");

/// Snapshots are restored at start, never written by a command: always false.
[[mavelin::command]]
auto backup_snapshot_maybe(settings::SharedDbDir& dbDir) -> bool {
    (void)dbDir;
    return false;
}
MAVELIN_REGISTER_COMMAND(backup_snapshot_maybe, "dbDir");

}  // namespace mavelin
