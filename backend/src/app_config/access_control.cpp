/*
 * Decides which window may run which operation, and which file paths and web addresses such an
 * operation may touch. The tables are constant, and check_access looks up the window's label and
 * the operation in them; the scope it answers with marks operations whose argument needs a further
 * check. For paths that is file_allowed or file_denied against the folders gathered by file_scope,
 * for addresses url_allowed. Window labels and addresses go through the same wildcard match, while
 * paths are resolved on both sides and compared folder by folder.
 */
#include "app_config/access_control.hpp"

#include <algorithm>
#include <system_error>

#include "platform/folders.hpp"
#include "settings/webview_profile.hpp"

namespace mavelin::app_config {
namespace {

namespace fs = std::filesystem;

// "panel-*" already covers the eight named panels; they are listed all the same so the
// table reads like the set of windows the front end opens.
constexpr std::string_view kAllWindows[] = {
    "main",          "panel-*",       "panel-database", "panel-forYou",    "panel-library",
    "panel-lyrics",  "panel-queue",   "panel-radio",    "panel-settings",  "panel-statistics",
};
// Without a "*" the pattern has to equal the label, so no panel matches it.
constexpr std::string_view kMainOnly[] = {"main"};

// Not granted on purpose: hiding, showing or centring windows, changing their title,
// decorations, resizability or size limits, closing a webview, any file-system write.
constexpr std::string_view kWindowOperations[] = {
    // application
    "app:bundle_type", "app:identifier", "app:name", "app:register_listener", "app:remove_listener",
    "app:supports_multiple_windows", "app:shell_version", "app:version",
    // events
    "event:emit", "event:emit_to", "event:listen", "event:unlisten",
    // windows
    "window:create", "window:close", "window:destroy", "window:maximize", "window:minimize",
    "window:unmaximize", "window:internal_toggle_maximize", "window:set_size", "window:set_position",
    "window:set_focus", "window:set_always_on_top", "window:start_dragging", "window:start_resize_dragging",
    "window:activity_name", "window:available_monitors", "window:current_monitor", "window:cursor_position",
    "window:get_all_windows", "window:inner_position", "window:inner_size", "window:outer_position",
    "window:outer_size", "window:is_always_on_top", "window:is_closable", "window:is_decorated",
    "window:is_enabled", "window:is_focused", "window:is_fullscreen", "window:is_maximizable",
    "window:is_maximized", "window:is_minimizable", "window:is_minimized", "window:is_resizable",
    "window:is_visible", "window:monitor_from_point", "window:primary_monitor", "window:scale_factor",
    "window:scene_identifier", "window:theme", "window:title",
    // webviews
    "webview:create_webview", "webview:create_webview_window", "webview:get_all_webviews",
    "webview:internal_toggle_devtools", "webview:webview_position", "webview:webview_size",
    // native dialogs
    "dialog:message", "dialog:open", "dialog:save",
    // file system: reading only
    "fs:exists", "fs:stat", "fs:lstat", "fs:fstat", "fs:open", "fs:read", "fs:seek", "fs:read_dir",
    "fs:read_file", "fs:read_text_file", "fs:read_text_file_lines", "fs:read_text_file_lines_next",
    "fs:mkdir", "fs:watch", "fs:unwatch",
    // opener
    "opener:open_url", "opener:reveal_item_in_dir",
    // paths
    "path:basename", "path:dirname", "path:extname", "path:is_absolute", "path:join", "path:normalize",
    "path:resolve", "path:resolve_directory",
    // images
    "image:new", "image:from_bytes", "image:from_path", "image:rgba", "image:size",
    // resources
    "resources:close",
    // menus
    "menu:new", "menu:append", "menu:prepend", "menu:insert", "menu:remove", "menu:remove_at",
    "menu:items", "menu:get", "menu:popup", "menu:create_default", "menu:text", "menu:set_text",
    "menu:set_icon", "menu:is_enabled", "menu:set_enabled", "menu:is_checked", "menu:set_checked",
    "menu:set_accelerator", "menu:set_as_app_menu", "menu:set_as_window_menu",
    "menu:set_as_help_menu_for_nsapp", "menu:set_as_windows_menu_for_nsapp",
    // tray
    "tray:new", "tray:get_by_id", "tray:remove_by_id", "tray:set_icon", "tray:set_icon_as_template",
    "tray:set_icon_with_as_template", "tray:set_menu", "tray:set_show_menu_on_left_click",
    "tray:set_temp_dir_path", "tray:set_title", "tray:set_tooltip", "tray:set_visible",
};

constexpr std::string_view kShortcutOperations[] = {"global-shortcut:register", "global-shortcut:unregister_all"};

// An operation listed in neither grant is refused to every window, so a new one has to be added to
// a table here before a page can call it.
constexpr Grant kGrants[] = {
    {"window", kAllWindows, kWindowOperations},
    {"shortcuts", kMainOnly, kShortcutOperations},
};

constexpr std::string_view kUrlPatterns[] = {"http://*", "https://*", "mailto:*", "tel:*"};

// Operations that take a path (the handle-based ones were scoped when the file was opened).
constexpr std::string_view kPathOperations[] = {
    "fs:exists", "fs:stat", "fs:lstat", "fs:open", "fs:read_dir", "fs:read_file", "fs:read_text_file",
    "fs:read_text_file_lines", "fs:mkdir", "fs:watch",
};

// Compares whole path elements, not text: "/data/app2" is not within "/data/app", though its text
// starts the same. The folder itself counts as within.
bool within(const fs::path& p, const fs::path& folder) {
    auto [f, pi] = std::mismatch(folder.begin(), folder.end(), p.begin(), p.end());
    // A trailing separator leaves one empty element at the end of the folder.
    return f == folder.end() || (std::next(f) == folder.end() && f->empty());
}

}  // namespace

// Follows a link at the path's end by hand, because weakly_canonical keeps the name of a link
// whose target does not exist; such a path would be judged by where the link lies, not by where it
// points. The limit of 40 hops ends a circle of links.
fs::path resolved_path(const fs::path& p) {
    std::error_code ec;
    fs::path at = p;
    for (int hops = 0; hops < 40 && fs::is_symlink(fs::symlink_status(at, ec)); ++hops) {
        fs::path to = fs::read_symlink(at, ec);
        if (ec) break;
        // A relative target counts from the link's own folder: "/a/l" pointing to "../b" becomes
        // "/a/../b", which the call below reduces to "/b".
        at = to.is_absolute() ? to : at.parent_path() / to;
    }
    fs::path r = fs::weakly_canonical(at, ec);
    // A path that cannot be resolved still has its ".." elements folded, by text alone, so the
    // comparison does not see them raw.
    return ec ? at.lexically_normal() : r;
}

std::span<const Grant> grants() noexcept { return kGrants; }

// The pattern has to cover the whole text; "*" stands for any run of characters, even none, and
// everything else for itself.
bool wildcard_match(std::string_view pattern, std::string_view text) noexcept {
    // Greedy match with one backtrack point: the last "*" seen.
    size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            // The star first takes nothing; mark remembers where its run began.
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // On a mismatch the last star takes one character more and matching resumes behind it.
            // With "a*bc" and "abbc", "c" fails at the second "b", the star then takes the first
            // "b", and "bc" fits the rest.
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Pattern left over after the text ends is a failure: "main" does not match "mai".
    return p == pattern.size();
}

Access check_access(std::string_view window_label, bool own_page, std::string_view operation) noexcept {
    if (!own_page) return {};
    for (const Grant& g : kGrants) {
        if (std::find(g.operations.begin(), g.operations.end(), operation) == g.operations.end()) continue;
        bool window_ok = std::any_of(g.windows.begin(), g.windows.end(),
                                     [&](std::string_view pat) { return wildcard_match(pat, window_label); });
        // Goes on instead of refusing, since a later grant could name the same operation for this
        // window.
        if (!window_ok) continue;
        // Handle-based calls such as "fs:read" keep Scope::None; "fs:open" gets Scope::Files
        // below.
        Access a{.allowed = true, .scope = Scope::None};
        if (std::find(std::begin(kPathOperations), std::end(kPathOperations), operation) !=
            std::end(kPathOperations))
            a.scope = Scope::Files;
        else if (operation == "opener:open_url")
            a.scope = Scope::Urls;
        return a;
    }
    return {};
}

FileScope file_scope() {
    FileScope s;
    // Configuration, data and the log folder ("logs", where the panic log lives) share
    // the roaming folder here; local data and cache have their own bases.
    if (auto d = platform::app_roaming_dir()) s.allow.push_back(*d);
    // A folder the platform cannot name is left out, which narrows the scope instead of failing.
    if (auto d = platform::app_local_dir()) {
        s.allow.push_back(*d);
        // This folder lies inside the one just allowed, so it needs its own entry in the deny
        // list.
        s.deny.push_back(*d / kWebViewFolder);
    }
    if (auto d = platform::app_cache_dir()) s.allow.push_back(*d);
    return s;
}

// The deny list is read first and wins over an allowed parent folder. A relative path is refused,
// and so is one under neither list.
bool file_allowed(const FileScope& scope, const fs::path& path) {
    if (path.empty() || !path.is_absolute()) return false;
    const fs::path p = resolved_path(path);
    for (const auto& d : scope.deny)
        if (within(p, resolved_path(d))) return false;
    for (const auto& a : scope.allow)
        if (within(p, resolved_path(a))) return true;
    return false;
}

// Asks the deny list alone, so false does not mean allowed. Unlike file_allowed it accepts a
// relative path, taken from the current directory.
bool file_denied(const FileScope& scope, const fs::path& path) {
    if (path.empty()) return false;
    const fs::path p = resolved_path(fs::absolute(path));
    for (const auto& d : scope.deny)
        if (within(p, resolved_path(d))) return true;
    return false;
}

bool url_allowed(std::string_view url) noexcept {
    return std::any_of(std::begin(kUrlPatterns), std::end(kUrlPatterns),
                       [&](std::string_view pat) { return wildcard_match(pat, url); });
}

}  // namespace mavelin::app_config
