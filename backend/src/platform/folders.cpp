/*
 * Turns environment variables into the folders the program reads and writes. Each base folder
 * comes from its XDG variable or a default under HOME, and the app folders append kAppId to it,
 * passing absence through. Only private_temp_folder touches the disk, creating or checking the
 * folder it returns.
 */
#include "platform/folders.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "core/os_error.hpp"
#include "core/private_files.hpp"

namespace mavelin::platform {

namespace fs = std::filesystem;

std::optional<std::string> env_nonempty(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

namespace {
// A relative value is ignored like an unset one: XDG_CONFIG_HOME=conf with HOME=/home/u gives
// /home/u/.config.
std::optional<fs::path> xdg(const char* var, const char* home_rel) {
    if (auto v = env_nonempty(var); v && fs::path(*v).is_absolute()) return fs::path(*v);
    if (auto home = env_nonempty("HOME")) return fs::path(*home) / home_rel;
    return std::nullopt;
}
std::optional<fs::path> with_id(std::optional<fs::path> base) {
    if (!base) return std::nullopt;
    return *base / std::string(kAppId);
}
}  // namespace

std::optional<fs::path> roaming_base() { return xdg("XDG_CONFIG_HOME", ".config"); }
std::optional<fs::path> local_base() { return xdg("XDG_DATA_HOME", ".local/share"); }
std::optional<fs::path> cache_base() { return xdg("XDG_CACHE_HOME", ".cache"); }

fs::path temp_dir() {
    if (auto t = env_nonempty("TMPDIR")) return fs::path(*t);
    return "/tmp";
}

Result<fs::path> private_temp_folder(TempFiles files) noexcept {
    try {
        if (auto runtime = env_nonempty("XDG_RUNTIME_DIR");
            files == TempFiles::small && runtime && fs::path(*runtime).is_absolute()) {
            const auto folder = fs::path(*runtime) / std::string(kAppId);
            std::error_code ec;
            // A failure here is returned as it is; the temporary folder is not tried instead.
            if (!create_private_folders(folder, ec)) return fail(folder.string() + ": " + ec.message());
            return folder;
        }
        // With effective uid 1000 and no TMPDIR this is /tmp/com.mavelin.v9-1000.
        const auto folder = temp_dir() / (std::string(kAppId) + "-" + std::to_string(::geteuid()));
        // This check comes before the chmod below, which follows links and must only reach a
        // folder of this user's. A mode of 0755 leaves 0055 under the mask and is narrowed; 0700
        // leaves 0.
        auto mode = own_folder_in_shared_place(folder);
        if (!mode) return fail(mode.error());
        // Made by this user, perhaps with a wider mode: what goes in is not for others.
        if ((mode.value() & 0077) != 0 && ::chmod(folder.c_str(), kPrivateFolderMode) != 0)
            return fail(folder.string() + ": " + os_error_text(errno));
        return folder;
    } catch (const std::exception& e) {
        // Building paths and strings can throw, which would end the program in a noexcept
        // function.
        return fail(e.what());
    }
}

std::optional<fs::path> app_roaming_dir() { return with_id(roaming_base()); }
std::optional<fs::path> app_local_dir() { return with_id(local_base()); }
std::optional<fs::path> app_cache_dir() { return with_id(cache_base()); }

}  // namespace mavelin::platform
