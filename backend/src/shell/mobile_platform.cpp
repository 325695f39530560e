// The storage-permission and background commands of the shared front end. On the desktop
// every file the user can open is readable, nothing needs granting and there is no
// background to move to, so each answers a fixed result and keeps no state.
#include <optional>
#include <string>
#include <vector>

#include "ipc/app_handle.hpp"
#include "ipc/command_registry.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace mavelin::shell {

struct StorageStatus {
    bool audio = true;
    bool allFiles = true;
    bool allFilesDeclared = false;
    std::vector<std::string> grants;
};
MAVELIN_RECORD(StorageStatus, audio, allFiles, allFilesDeclared, grants)

/// Gives up a folder granted one by one; nothing to give up on the desktop.
[[mavelin::command]]
auto release_folder(App& /*app*/, std::string /*path*/) -> Result<void> { return {}; }
MAVELIN_REGISTER_COMMAND(release_folder, "app", "path");

/// Asks for access to one folder; the desktop needs no grant and answers none.
[[mavelin::command]]
auto grant_folder(App& /*app*/, std::optional<std::string> /*path*/) -> Result<std::optional<std::string>> {
    return std::optional<std::string>{};
}
MAVELIN_REGISTER_COMMAND(grant_folder, "app", "path");

/// Asks for access to all files; always granted on the desktop.
[[mavelin::command]]
auto request_all_files_access(App& /*app*/) -> Result<void> { return {}; }
MAVELIN_REGISTER_COMMAND(request_all_files_access, "app");

/// Asks for access to audio files; always granted on the desktop.
[[mavelin::command]]
auto request_audio_access(App& /*app*/) -> Result<void> { return {}; }
MAVELIN_REGISTER_COMMAND(request_audio_access, "app");

/// What the program may read: everything on the desktop, with no per-folder grants.
[[mavelin::command]]
auto storage_status(App& /*app*/) -> Result<StorageStatus> { return StorageStatus{}; }
MAVELIN_REGISTER_COMMAND(storage_status, "app");

/// Moves the app to the background; only the mobile build has one.
[[mavelin::command]]
auto app_move_to_background(App& /*app*/) -> Result<void> { return fail("Nur auf Android verfügbar."); }
MAVELIN_REGISTER_COMMAND(app_move_to_background, "app");

}  // namespace mavelin::shell
