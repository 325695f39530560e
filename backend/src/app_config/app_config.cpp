/*
 * Holds the desktop program's fixed identity, start window and icon list as compile-time constants
 * and hands them out by reference or span. Nothing is allocated or changed at run time, so callers
 * may keep what they get and call from any thread.
 */
#include "app_config/app_config.hpp"

#include "platform/folders.hpp"

namespace mavelin::app_config {

const Identity& identity() noexcept {
    // Static, so the reference returned below stays valid after the call.
    static constexpr Identity id{
        .product_name = "Mavelin",
        .version = MAVELIN_VERSION,
        // The folders of this platform already carry this name; changing it would orphan
        // the stored front-end state.
        .identifier = platform::kAppId,
        .package_name = "mavelin-v9",
        .description = "Mavelin 9.0 — Tunecrest design system; Plex/Jellyfin/Emby/Subsonic sources + "
                       "Sonos/Chromecast/DLNA/AirPlay sinks",
    };
    return id;
}

namespace {

// main_window() returns entry 0, so "main" must stay first and the table non-empty; a further
// window goes after it.
constexpr WindowConfig kWindows[] = {{
    .label = "main",
    .url = "index.html",
    .title = "Mavelin — Hub",
    .width = 920,
    .height = 560,
    .min_width = 700,
    .min_height = 360,
    .center = true,
    .decorations = false,
    .resizable = true,
    .maximizable = true,
    .minimizable = true,
    .closable = true,
    .visible = true,
    .focus = true,
    .focusable = true,
    .fullscreen = false,
    .maximized = false,
    .transparent = false,
    .shadow = true,
    .always_on_top = false,
    .always_on_bottom = false,
    .visible_on_all_workspaces = false,
    .skip_taskbar = false,
    .content_protected = false,
    .shell_handles_file_drops = true,
    .zoom_hotkeys = false,
    .browser_extensions = false,
    .incognito = false,
}};

// The window icon comes from the last entry, so a new size goes before icon.ico.
constexpr std::string_view kIcons[] = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                       "icons/icon.icns", "icons/icon.ico"};

}  // namespace

std::span<const WindowConfig> windows() noexcept { return kWindows; }
const WindowConfig& main_window() noexcept { return kWindows[0]; }
std::span<const std::string_view> bundle_icons() noexcept { return kIcons; }

}  // namespace mavelin::app_config
