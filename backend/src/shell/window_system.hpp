#pragma once
// What the program needs of the platform's windows, tray and event loop. The desktop
// layer (GTK/WebKitGTK) and the browser mode (no windows, a plain loop) implement it; the
// program start, the setup and the tray logic only talk to this interface.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/app_handle.hpp"
#include "ipc/command_call.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace mavelin::shell {

struct Operation;

// One entry of the tray menu: an item with its id and label, or a separator (empty id).
struct TrayEntry {
    std::string id;
    std::string label;
    bool separator() const noexcept { return id.empty(); }
};

// A window: one of the application configuration, or a pop-out window the front end
// asks for at run time.
struct WindowConfig {
    std::string label;
    std::string url = "/";  // path within the application origin
    std::string title;
    int width = 0, height = 0;          // initial size, logical pixels
    int min_width = 0, min_height = 0;  // binds resizing through the frame only
    std::optional<int> x, y;            // initial position; none: `center` decides
    bool center = false;
    bool decorated = true;
    bool resizable = true;
    bool visible = true;
    bool focus = true;
    // The page's own title (document.title), once it has one, names the window from then on:
    // a pop-out window's page keeps it in the language shown, which another window may switch.
    bool title_from_page = false;
};

// What the program start builds before any window exists: the configured windows and the
// security policy of their pages (the assets themselves are the embedded table).
struct AppContext {
    std::vector<WindowConfig> windows;
    std::string content_security_policy;
};

enum class TrayIconEvent { Click, DoubleClick, Enter, Move, Leave };

struct TrayContent {
    std::string tooltip;
    std::vector<TrayEntry> entries;
    // PNG bytes of the icon image.
    std::string_view png;
    std::function<void(std::string_view item_id)> on_menu;
    std::function<void(TrayIconEvent)> on_icon;
};

class WindowSystem {
public:
    virtual ~WindowSystem() = default;

    // Delivers an event to every window. Any thread; never throws.
    virtual void emit_to_windows(std::string_view event, const json& payload) noexcept = 0;

    // Window requests by label. Main thread. A missing window or a failed request is
    // silently ignored; `has_window` tells whether the label exists.
    virtual bool has_window(std::string_view label) = 0;
    virtual void show(std::string_view label) = 0;
    virtual void unminimize(std::string_view label) = 0;
    virtual void focus(std::string_view label) = 0;

    // Runs `task` on the main thread's loop. Any thread.
    virtual void post(std::function<void()> task) = 0;

    // Asks the loop to end with `code`. Any thread; the first request wins.
    virtual void request_exit(int code) = 0;

    // False where the platform has no notification area (browser mode).
    virtual bool has_tray() const noexcept = 0;
    // Builds the tray icon and menu; the handlers run on the main thread. Throws
    // mavelin::Error with the platform's text.
    virtual void build_tray(TrayContent tray) = 0;

    // Runs a shell operation that the access control allowed (shell_operation.hpp). Main
    // thread. Answers through `responder` exactly once, now or later (a file dialog
    // answers when it closes); may throw mavelin::Error, which becomes the answer. The
    // default knows no operation.
    virtual void run_operation(const Operation& op, ipc::Responder responder);

    // What ends the program when its display goes away under the loop (the X server ends
    // with the desktop session): there is no loop left to return to, so `end` runs where
    // the loss is noticed, on the main thread, and does not return. The default (browser
    // mode, no display) never calls it.
    virtual void set_display_lost(std::function<void()> end) { (void)end; }

    // Creates the configured windows, whose calls go to the dispatch with `app` as their
    // application, calls `ready` once on the main thread, then runs the loop until an
    // exit request or until the last window closed. Returns the exit code. An exception
    // from `ready` propagates out of `run`.
    virtual int run(App& app, const std::function<void()>& ready) = 0;
};

}  // namespace mavelin::shell
