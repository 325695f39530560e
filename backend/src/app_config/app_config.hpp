#pragma once
// The application configuration: identity, the one configured window, where the front
// end comes from, the bundle icons. Fixed at build time; the shell reads it once at start.
#include <span>
#include <string_view>

namespace mavelin::app_config {

struct Identity {
    std::string_view product_name;
    std::string_view version;
    std::string_view identifier;  // names the per-user application folders
    std::string_view package_name;
    std::string_view description;
};
const Identity& identity() noexcept;

// A window the shell creates at start. Sizes are logical pixels.
struct WindowConfig {
    std::string_view label;
    std::string_view url;  // path within the application origin
    std::string_view title;
    int width;
    int height;
    // Binds resizing through the window frame only: the front end's own size requests
    // (mini mode 320 x 80, widths from 275) go below it and must take effect.
    int min_width;
    int min_height;
    bool center;  // no position given: centred on the screen
    bool decorations;
    bool resizable;
    bool maximizable;
    bool minimizable;
    bool closable;
    bool visible;
    bool focus;
    bool focusable;
    bool fullscreen;
    bool maximized;
    bool transparent;
    bool shadow;
    bool always_on_top;
    bool always_on_bottom;
    bool visible_on_all_workspaces;
    bool skip_taskbar;
    bool content_protected;
    // Files dropped on the window reach the front end as the shell's drag-and-drop
    // events with their paths, not as page drag events.
    bool shell_handles_file_drops;
    bool zoom_hotkeys;
    bool browser_extensions;
    bool incognito;
};

// The configured windows: exactly one, "main". Panel windows ("panel-" plus the panel
// id) are created by the front end at run time.
std::span<const WindowConfig> windows() noexcept;
const WindowConfig& main_window() noexcept;

// Release builds serve the embedded asset table; development builds load the front end
// from its development server instead.
inline constexpr std::string_view kDevServerUrl = "http://localhost:1421/";

// Icons of the bundle, in order; the window icon comes from the last.
std::span<const std::string_view> bundle_icons() noexcept;

}  // namespace mavelin::app_config
