// A docked panel undocked in the real program under Xvfb: the library's own window comes
// up with its title, its logical size and the first cascade position. Xvfb runs no window
// manager, so the window has no frame and its outer rectangle is its own.
#include <gtest/gtest.h>

#include <string>

#include "core/json.hpp"
#include "shell/webdriver_session.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

using namespace mavelin;
namespace http = boost::beast::http;

TEST(PanelWindow, UndockingTheLibraryOpensItsOwnWindow) {
    if (!test::WebDriverSession::tools_present()) GTEST_SKIP() << "Xvfb, WebKitWebDriver or D-Bus is not installed";
    test::TempDir dir;
    test::WebDriverSession d(dir);
    ASSERT_TRUE(d.ok()) << d.driver_errors();
    ASSERT_TRUE(d.wait_for_page());
    const json main_handle = d.command(http::verb::get, "/window");
    ASSERT_TRUE(main_handle.is_string()) << main_handle.dump();

    // The library tab docks the panel; its undock button opens the window.
    ASSERT_TRUE(d.page_until(
                           "const bar = document.querySelector('[role=toolbar][aria-label=\"Sekundäre Panels\"]');"
                           "const tab = bar && [...bar.querySelectorAll('button')]"
                           "  .find((b) => b.textContent.trim() === 'Bibliothek');"
                           "if (!tab) return false; tab.click(); return true;"))
        << d.execute_sync("return document.body.innerText.slice(0, 300)").dump();
    ASSERT_TRUE(d.page_until(
                           "const b = document.querySelector('.docked-panel[data-panel=\"library\"] "
                           "button[aria-label=\"Abdocken\"]');"
                           "if (!b) return false; b.click(); return true;"));

    json handles;
    test::wait_until([&] {
        handles = d.command(http::verb::get, "/window/handles");
        return handles.is_array() && handles.size() == 2;
    }, test::kProgramPatience);
    ASSERT_TRUE(handles.is_array() && handles.size() == 2) << handles.dump();
    const json panel_handle = handles[0] == main_handle ? handles[1] : handles[0];
    d.command(http::verb::post, "/window", json{{"handle", panel_handle}});

    // The detached page is the library's, under its header.
    ASSERT_TRUE(d.wait_for_page());
    EXPECT_EQ(d.execute_sync("return location.search"), "?panel=library");
    EXPECT_TRUE(d.page_until("return !!document.querySelector('.detached-header')"));

    // The window system knows the window by its title, with the size and place asked for.
    ASSERT_TRUE(d.display());
    std::string info;
    test::wait_until([&] {
        test::ChildProcess xwininfo({"xwininfo", "-display", *d.display(), "-name", "Mavelin — Library"});
        if (xwininfo.wait(test::kProgramPatience.count()) != 0) return false;
        info = xwininfo.out();
        return info.find("Map State: IsViewable") != std::string::npos;
    }, test::kProgramPatience);
    for (const char* line : {"Absolute upper-left X:  150\n", "Absolute upper-left Y:  150\n", "Width: 500\n",
                             "Height: 400\n", "Map State: IsViewable\n"})
        EXPECT_NE(info.find(line), std::string::npos) << line << " in\n" << info;

    // The driver sees the same rectangle.
    json rect;
    test::wait_until([&] {
        rect = d.command(http::verb::get, "/window/rect");
        return rect.value("x", 0) == 150 && rect.value("width", 0) == 500;
    }, test::kProgramPatience);
    EXPECT_EQ(rect, (json{{"x", 150}, {"y", 150}, {"width", 500}, {"height", 400}})) << rect.dump();
}
