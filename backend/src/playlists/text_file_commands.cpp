// Text files the front end composes for the user: M3U playlists and exported lyrics.
#include <array>
#include <string_view>

#include "app_config/export_target.hpp"
#include "ipc/command_registry.hpp"
#include "settings/db_dir.hpp"

namespace mavelin {

namespace {

// The web view may name any path, so it may write only the kinds of file it composes, and
// never into the program's own folders: a "db_path_override.txt" written there would move
// the databases, a lyrics file could overwrite the settings.
constexpr std::array<std::string_view, 4> kTextFileExtensions{"m3u", "m3u8", "lrc", "txt"};

}  // namespace

/// Creates or replaces the file at `path` with `contents` as UTF-8, whole or not at all;
/// missing folders are not created. Only absolute paths ending ".m3u", ".m3u8", ".lrc" or ".txt" outside
/// the program's own folders are written; others are refused with the export-target text
/// (or the own-file text, or the no-regular-file text) and nothing is written. Fails with
/// the system's text.
[[mavelin::command]]
auto write_text_file(PathArgument path, std::string contents, settings::SharedDbDir& dbDir) -> Result<void> {
    if (auto ok = check_write_target_of_kind(path, dbDir.path, kTextFileExtensions); !ok) return ok;
    // A pipe or device renamed over would be lost.
    if (auto ok = check_regular_target(path); !ok) return ok;
    auto file = replace_user_file(path);
    if (auto err = file.write(contents)) return fail(*err);
    if (auto err = file.commit()) return fail(*err);
    return {};
}
MAVELIN_REGISTER_COMMAND(write_text_file, "path", "contents", "dbDir");

}  // namespace mavelin
