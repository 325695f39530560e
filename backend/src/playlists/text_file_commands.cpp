// Text files the front end composes for the user: M3U playlists and exported lyrics.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>

#include "app_config/export_target.hpp"
#include "core/os_error.hpp"
#include "ipc/command_registry.hpp"
#include "settings/db_dir.hpp"

namespace mavelin {

namespace {

// The web view may name any path, so it may write only the kinds of file it composes, and
// never into the program's own folders: a "db_path_override.txt" written there would move
// the databases, a lyrics file could overwrite the settings.
constexpr std::array<std::string_view, 4> kTextFileExtensions{"m3u", "m3u8", "lrc", "txt"};

}  // namespace

/// Creates or empties the file at `path` and writes `contents` as UTF-8; missing folders
/// are not created. Only absolute paths ending ".m3u", ".m3u8", ".lrc" or ".txt" outside
/// the program's own folders are written; others are refused with the export-target text
/// (or the own-file text) and nothing is written. Fails with the system's text.
[[mavelin::command]]
auto write_text_file(PathArgument path, std::string contents, settings::SharedDbDir& dbDir) -> Result<void> {
    if (auto ok = check_write_target_of_kind(path, dbDir.path, kTextFileExtensions); !ok) return ok;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(os_error_text(errno));
    std::string_view rest = contents;
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return fail(os_error_text(err));
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0) return fail(os_error_text(errno));
    return {};
}
MAVELIN_REGISTER_COMMAND(write_text_file, "path", "contents", "dbDir");

}  // namespace mavelin
