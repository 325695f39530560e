#pragma once
// System-wide keyboard shortcuts through keybinder (a passive key grab on the X11 root
// window). The front end names them in the shell's accelerator form ("MediaPlayPause",
// "Alt+Up", "CommandOrControl+Shift+K"); keybinder wants GTK's ("XF86AudioPlay",
// "<Alt>Up", "<Control><Shift>k"). Where no X11 display is open (Wayland) nothing can be
// grabbed: registering is then a logged no-op.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mavelin::desktop {

// The GTK accelerator for a shortcut of the shell's form; nullopt when a part is not a
// known modifier or key. Pure text work, no display needed.
std::optional<std::string> gtk_accelerator(std::string_view shortcut);

class GlobalShortcuts {
public:
    // `pressed` gets the shortcut as it was registered; it runs on the main thread.
    explicit GlobalShortcuts(std::function<void(const std::string& shortcut)> pressed);
    ~GlobalShortcuts();
    GlobalShortcuts(const GlobalShortcuts&) = delete;
    GlobalShortcuts& operator=(const GlobalShortcuts&) = delete;

    // Main thread, GTK initialised. Throws mavelin::Error for an unknown accelerator, a
    // shortcut already registered, or a key the X server would not let us grab.
    void register_shortcut(std::string_view shortcut);
    // Releases every grab. Never fails.
    void unregister_all() noexcept;

    // Whether grabs are possible on this display (an X11 display).
    static bool supported();

private:
    struct Binding;
    std::function<void(const std::string&)> pressed_;
    std::vector<Binding*> bindings_;
};

}  // namespace mavelin::desktop
