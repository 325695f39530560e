// The picker's commands and revealing a file in the file manager.
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "core/os_error.hpp"
#include "core/text.hpp"
#include "ipc/command_registry.hpp"
#include "library/audio_extensions.hpp"
#include "library/file_browser.hpp"
#include "platform/opener.hpp"
#include "settings/settings_database.hpp"

namespace mavelin::library {

/// One folder of the picker: sub-folders and the files of the wanted extensions (given
/// ones with their leading dots removed, else the accepted audio extensions), each list in
/// lower-cased byte order; names beginning with "." are left out. Fails with "Kein Zugriff
/// auf diesen Ordner — …" or "Ordner kann nicht gelesen werden: " and the system's text.
[[mavelin::command]]
auto list_directory(PathArgument path, std::optional<std::vector<std::string>> extensions,
                    settings::SettingsDatabase& settingsDb) -> Result<DirectoryListing> {
    std::vector<std::string> wanted;
    if (extensions) {
        for (const auto& e : *extensions) {
            std::string_view v = e;
            while (!v.empty() && v.front() == '.') v.remove_prefix(1);
            wanted.push_back(to_lower_unicode(v));
        }
    } else {
        wanted = accepted_audio_extensions(settingsDb);
    }
    return worded("", [&] { return list_folder(path, wanted); });
}
MAVELIN_REGISTER_COMMAND(list_directory, "path", "extensions", "settingsDb");

/// Where the picker starts: the home folder as "Home", or nothing.
[[mavelin::command]]
auto list_storage_roots() -> std::vector<StorageRoot> { return storage_roots(); }
MAVELIN_REGISTER_COMMAND(list_storage_roots);

/// Shows the file selected in the file manager (its D-Bus ShowItems, else its folder
/// through xdg-open), without waiting. The path is made absolute and normalised; it need
/// not exist. Fails with "Pfad nicht gefunden: ", "Ungültiger Pfad." or "Failed to open
/// Explorer: " and the reason.
[[mavelin::command]]
auto show_in_explorer(PathArgument path) -> Result<void> {
    namespace fs = std::filesystem;
    if (path.empty()) return fail("Pfad nicht gefunden: " + os_error_text(ENOENT));
    fs::path p(path);
    if (!p.is_absolute()) {
        std::error_code ec;
        fs::path cwd = fs::current_path(ec);
        if (ec) return fail("Pfad nicht gefunden: " + os_error_text(ec.value()));
        p = cwd / p;
    }
    const std::string absolute = p.lexically_normal().string();
    if (absolute.find('"') != std::string::npos) return fail("Ungültiger Pfad.");
    return worded("Failed to open Explorer: ", [&] { platform::reveal_item_in_dir(absolute); });
}
MAVELIN_REGISTER_COMMAND(show_in_explorer, "path");

}  // namespace mavelin::library
