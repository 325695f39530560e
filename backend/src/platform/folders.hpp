#pragma once
// The known folders of the desktop platform, mapped to the XDG base directories:
// roaming app data = $XDG_CONFIG_HOME, local app data = $XDG_DATA_HOME,
// cache = $XDG_CACHE_HOME, temporary = $TMPDIR or /tmp. Empty variables count as absent.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/error.hpp"

namespace mavelin::platform {

// The application identifier: the folder name under each base folder.
inline constexpr std::string_view kAppId = "com.mavelin.v9";
// The application id (SQLite's header field) that every database file of ours carries
// ("MVLN"); files of earlier versions have none until this version opens them.
inline constexpr std::int32_t kStoreApplicationId = 0x4D564C4E;

// Base folders (not yet with the identifier). nullopt when neither the variable nor
// $HOME is set.
std::optional<std::filesystem::path> roaming_base();
std::optional<std::filesystem::path> local_base();
std::optional<std::filesystem::path> cache_base();
std::filesystem::path temp_dir();

// The application's own folders: base / kAppId. Not created.
std::optional<std::filesystem::path> app_roaming_dir();
std::optional<std::filesystem::path> app_local_dir();
std::optional<std::filesystem::path> app_cache_dir();

// What goes into private_temp_folder: the session's runtime folder is kept in memory and
// small, so large files (a whole track) never go there.
enum class TempFiles { small, large };

// A folder of this user's for files that need a place when the usual ones cannot take
// them: for small files kAppId in the session's runtime folder ($XDG_RUNTIME_DIR,
// absolute, which is the user's alone); else kAppId + "-<uid>" in the temporary folder,
// which every local user can write into: named by the user, so another user's folder is
// never in the way, and used only when it is a folder of this user's, not a link (what
// someone else made there first would decide what it holds or where it leads). Made mode
// 0700 when missing, taken back to it when wider. The folder, or why it is not to be used.
// Never throws.
Result<std::filesystem::path> private_temp_folder(TempFiles files) noexcept;

// An environment variable, nullopt when unset or empty.
std::optional<std::string> env_nonempty(const char* name);

}  // namespace mavelin::platform
