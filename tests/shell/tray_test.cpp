// The tray's menu and icon events, the window requests behind them, and the callbacks
// that tell the windows about remote changes.
#include <gtest/gtest.h>

#include "shell/fake_windows.hpp"
#include "shell/shell_app.hpp"
#include "shell/tray_image.hpp"
#include "shell/tray.hpp"

using namespace mavelin;
using namespace mavelin::shell;

using test::FakeWindows;

// build_tray leaves its content in the fake's w.tray, so the test can call the menu and icon
// callbacks itself and read the resulting requests, in order, from w.log.
TEST(Tray, MenuAndIconEvents) {
    FakeWindows w;
    ShellApp app(w);
    build_tray(app);
    EXPECT_EQ(w.tray.tooltip, "Mavelin 2.0");
    std::vector<std::pair<std::string, std::string>> menu;
    for (const auto& e : w.tray.entries) menu.emplace_back(e.id, e.label);
    // Order counts here, and so do the two entries with empty id and label: moving or dropping one
    // fails the comparison.
    EXPECT_EQ(menu, (std::vector<std::pair<std::string, std::string>>{{"show", "Show Mavelin"},
                                                                        {"", ""},
                                                                        {"play_pause", "Play/Pause"},
                                                                        {"next", "Next Track"},
                                                                        {"prev", "Previous Track"},
                                                                        {"", ""},
                                                                        {"quit", "Quit"}}));
    // A PNG file starts with the byte 0x89 followed by the letters, hence the offset of 1.
    EXPECT_EQ(w.tray.png.substr(1, 3), "PNG");

    struct Case {
        const char* id;
        std::vector<std::string> want;
    };
    // Ids match by exact case: "quit" logs "exit 0", while "Quit", the entry's label, must log
    // nothing, just like an unknown id.
    for (const Case& c : {Case{"play_pause", {"tray:play-pause null"}}, Case{"next", {"tray:next null"}},
                          Case{"prev", {"tray:prev null"}}, Case{"show", {"show main", "unminimize main", "focus main"}},
                          Case{"quit", {"exit 0"}}, Case{"Quit", {}}, Case{"unknown", {}}}) {
        // The log accumulates, so without this each case would also see the requests of the one
        // before.
        w.log.clear();
        w.tray.on_menu(c.id);
        EXPECT_EQ(w.log, c.want) << c.id;
    }
    w.log.clear();
    w.tray.on_icon(TrayIconEvent::Click);
    EXPECT_TRUE(w.log.empty());
    // A double click must give the same three requests as the "show" entry; a single click gives
    // none.
    w.tray.on_icon(TrayIconEvent::DoubleClick);
    EXPECT_EQ(w.log, (std::vector<std::string>{"show main", "unminimize main", "focus main"}));

    // No main window: nothing happens, and nothing fails.
    w.main_exists = false;
    w.log.clear();
    w.tray.on_menu("show");
    focus_main_window(app);
    EXPECT_TRUE(w.log.empty());
}

// Unlike the tray's "show" entry, focus_main_window must log no "show main", and it works without
// build_tray having run.
TEST(Tray, SecondLaunchRestoresButNeverShows) {
    FakeWindows w;
    ShellApp app(w);
    focus_main_window(app);
    EXPECT_EQ(w.log, (std::vector<std::string>{"unminimize main", "focus main"}));
}

TEST(Tray, BuiltInImageDecodes) {
    auto img = load_tray_icon();
    EXPECT_EQ(img.width, 32);
    EXPECT_EQ(img.height, 32);
    // Four bytes a pixel with no row padding: 32 * 32 * 4 = 4096 bytes.
    EXPECT_EQ(img.rgba.size(), 32u * 32u * 4u);
}
