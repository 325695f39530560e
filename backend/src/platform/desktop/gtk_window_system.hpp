#pragma once
// The desktop window system on GTK 3 + WebKitGTK 4.1: frameless windows with a web view
// each, the front end served from the embedded asset table through the custom scheme
// "mavelin://app/", command calls through the script message handler "ipc" (one reply per
// call), events evaluated as window.__mavelinEvent(name, payload) in every window, and
// the tray through libayatana-appindicator.
#include <memory>

#include "shell/window_system.hpp"

namespace mavelin::desktop {

// Initialises GTK; null when there is no display to open. With MAVELIN_AUTOMATION=1 the
// web context accepts a WebDriver session (WebKitWebDriver) driving the main window.
std::unique_ptr<shell::WindowSystem> make_gtk_window_system(const shell::AppContext& context);

}  // namespace mavelin::desktop
