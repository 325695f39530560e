/*
 * Turns tray clicks into window calls or events. build_tray takes the content from tray_content,
 * adds two handlers and hands it to the window system; each handler then maps an entry id or an
 * icon event to its action. The ids in tray_entries must match those compared in
 * on_tray_menu_event, where an unknown id does nothing.
 */
#include "shell/tray.hpp"

#include "shell/tray_image.hpp"

namespace mavelin::shell {

std::vector<TrayEntry> tray_entries() {
    return {{"show", "Show Mavelin"}, {}, {"play_pause", "Play/Pause"}, {"next", "Next Track"},
            {"prev", "Previous Track"}, {}, {"quit", "Quit"}};
}

TrayContent tray_content() {
    load_tray_icon();  // the image must decode before the platform gets its bytes
    auto png = tray_icon_png();
    TrayContent tray;
    tray.tooltip = "Mavelin 2.0";
    tray.entries = tray_entries();
    // The view points into the static image array, so it stays valid after this function returns.
    tray.png = std::string_view(reinterpret_cast<const char*>(png.data()), png.size());
    return tray;
}

void build_tray(ShellApp& app) {
    TrayContent tray = tray_content();
    // Both handlers hold app by reference, so it must outlive the tray.
    tray.on_menu = [&app](std::string_view id) { on_tray_menu_event(app, id); };
    tray.on_icon = [&app](TrayIconEvent e) { on_tray_icon_event(app, e); };
    app.windows().build_tray(std::move(tray));
}

void on_tray_menu_event(ShellApp& app, std::string_view id) {
    if (id == "play_pause")
        app.emit("tray:play-pause");
    else if (id == "show")
        show_main_window(app);
    else if (id == "next")
        app.emit("tray:next");
    else if (id == "prev")
        app.emit("tray:prev");
    else if (id == "quit")
        app.windows().request_exit(0);
}

void on_tray_icon_event(ShellApp& app, TrayIconEvent event) {
    if (event == TrayIconEvent::DoubleClick) show_main_window(app);
}

void show_main_window(ShellApp& app) {
    auto& w = app.windows();
    if (!w.has_window("main")) return;
    w.show("main");
    w.unminimize("main");
    w.focus("main");
}

void focus_main_window(ShellApp& app) {
    auto& w = app.windows();
    if (!w.has_window("main")) return;
    w.unminimize("main");
    w.focus("main");
}

}  // namespace mavelin::shell
