#pragma once
// Which operations of the desktop shell (window, file-system, dialog, opener... plug-in
// calls, not the program's own commands) a window of the front end may call, and within
// which scopes. Pure data plus matching; the shell asks before it runs an operation.
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

namespace mavelin::app_config {

// Operation names are "<area>:<operation>": "window:set_size", "fs:read_file",
// "global-shortcut:register", "opener:open_url", "app:shell_version", ...
struct Grant {
    std::string_view id;
    std::span<const std::string_view> windows;     // label patterns; "*" matches any run
    std::span<const std::string_view> operations;  // exact operation names
};

// The two grants: "window" (every window of the front end, all operations but the
// global shortcuts) and "shortcuts" (window "main" alone, the two global-shortcut calls).
// Both hold for the application's own pages only.
std::span<const Grant> grants() noexcept;

// Plain wildcard match: "*" matches any run of characters (also none), everything else
// matches itself. Case-sensitive.
bool wildcard_match(std::string_view pattern, std::string_view text) noexcept;

enum class Scope { None, Files, Urls };

struct Access {
    bool allowed = false;
    // What the operation must check next: a file-system operation its paths against
    // file_scope(), the opener its address against url_allowed().
    Scope scope = Scope::None;
};

// `own_page` is true when the calling page is the application's own origin (the
// mavelin://app window or the loopback bridge); a remote page gets nothing.
Access check_access(std::string_view window_label, bool own_page, std::string_view operation) noexcept;

struct FileScope {
    std::vector<std::filesystem::path> allow;  // each folder itself and everything below
    std::vector<std::filesystem::path> deny;   // wins over allow
};

// The application's own configuration, data, local-data, cache and log folders, with
// the web view's profile (kWebViewFolder in the local one) denied. Folders whose base
// cannot be found are left out.
FileScope file_scope();

// Whether a file-system operation may touch `path`. Only absolute paths pass; the path
// and the scope folders are resolved through symbolic links and ".." first, so a link
// inside an allowed folder does not lead outside it (and cannot reach a denied one).
bool file_allowed(const FileScope& scope, const std::filesystem::path& path);

// Whether `path` lies in one of the scope's denied folders (resolved the same way). The
// native dialogs apply only this half: what the user picks there is the user's choice,
// but never the web view's profile.
bool file_denied(const FileScope& scope, const std::filesystem::path& path);

// `path` with its symbolic links resolved, a dangling last one included, and ".." taken
// away: the file a writer opening `path` writes (a "-journal" beside a database through a
// link to a file not yet there lands where the link points).
std::filesystem::path resolved_path(const std::filesystem::path& path);

// Whether the opener may open `url`: http, https, mailto and tel addresses only.
bool url_allowed(std::string_view url) noexcept;

}  // namespace mavelin::app_config
