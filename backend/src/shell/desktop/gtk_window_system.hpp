#pragma once
// The desktop window system on GTK 3 + WebKitGTK 4.1: frameless windows with a web view
// each, the front end served from the embedded asset table through the custom scheme
// "mavelin://app/", command calls through the script message handler "ipc" (one reply per
// call), events evaluated as window.__mavelinEvent(name, payload) in every window, and
// the tray through libayatana-appindicator.
//
// The same handler takes the shell's operations ({"op", "label", "args"}, see
// shell/shell_operation.hpp): "webview:create_webview_window" {label, url, title, width,
// height, x, y, center, decorations, resizable, visible, focus} opens a pop-out window;
// "window:get_all_windows", "window:set_size" / "window:set_position" (logical pixels),
// "window:outer_position", "window:outer_size", "window:inner_size" (physical),
// "window:scale_factor", "window:is_minimized", "window:current_monitor",
// "window:start_dragging", "window:set_focus", "window:close"; "dialog:open" and
// "dialog:save"; "global-shortcut:register" {shortcuts} and "global-shortcut:unregister_all";
// "opener:open_url" {url} and "opener:reveal_item_in_dir" {path}. Each page finds its own
// label in window.__mavelinWindow.label. A window about to close (its frame's button,
// "window:close") first awaits the page's window.__mavelinBeforeClose() when it has one;
// false keeps it open. Window events carry the label:
// "window:close-requested", "window:destroyed", "window:focus-changed" {focused},
// "window:resized" {width, height} to every window; "window:drag-enter" / "-over" /
// "-drop" / "-leave" to the window concerned only; "global-shortcut:pressed" {shortcut,
// state} to every window.
#include <memory>

#include "shell/window_system.hpp"

namespace mavelin::desktop {

// Initialises GTK; throws mavelin::Error naming the display variables when no display can
// be opened. With MAVELIN_AUTOMATION=1 the web context accepts a WebDriver session
// (WebKitWebDriver) driving the main window.
std::unique_ptr<shell::WindowSystem> make_gtk_window_system(const shell::AppContext& context);

}  // namespace mavelin::desktop
