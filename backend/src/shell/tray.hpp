#pragma once
// The tray icon and its menu. The playback items only tell the windows; the front end
// runs its own player actions, as for the media keys. Showing the window and quitting
// are done here.
#include <string_view>

#include "shell/shell_app.hpp"

namespace mavelin::shell {

// The menu, in order, with its two separators.
std::vector<TrayEntry> tray_entries();

// The icon's image, tooltip and menu, without the handlers of its clicks.
TrayContent tray_content();

// Builds the icon with image, tooltip and menu. Throws mavelin::Error with the
// platform's text (fatal for setup). Main thread.
void build_tray(ShellApp& app);

void on_tray_menu_event(ShellApp& app, std::string_view item_id);
void on_tray_icon_event(ShellApp& app, TrayIconEvent event);

// Shows, un-minimises and focuses the window "main"; nothing when it does not exist.
void show_main_window(ShellApp& app);
// The second-launch answer: un-minimise and focus, but never show a hidden window.
void focus_main_window(ShellApp& app);

}  // namespace mavelin::shell
