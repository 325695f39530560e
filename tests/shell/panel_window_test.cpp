// A docked panel undocked in the real program under Xvfb: the library's own window comes
// up with its title, its logical size and the first cascade position, and the playlist's
// window closed keeps what was edited in it. Xvfb runs no window manager, so the window has
// no frame and its outer rectangle is its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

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

namespace {

// The tracks of the playlist file at `file`, by path; empty when it cannot be read.
std::vector<std::string> saved_paths(const std::filesystem::path& file) {
    std::vector<std::string> paths;
    try {
        std::ifstream in(file);
        json doc = json::parse(in);
        for (const json& t : doc.at("tracks")) paths.push_back(t.at("path").get<std::string>());
    } catch (const std::exception&) {
    }
    return paths;
}

}  // namespace

// An edit made in the detached playlist waits half a second for its save: the frame's close
// button pressed meanwhile took the window, and the edit with it, at once, and the main
// window took back the playlist from before it.
TEST(PanelWindow, ClosingTheDetachedPlaylistAtOnceKeepsItsLastEdit) {
    if (!test::WebDriverSession::tools_present()) GTEST_SKIP() << "Xvfb, WebKitWebDriver or D-Bus is not installed";
    test::TempDir dir;
    const std::filesystem::path db = dir / "db";
    std::filesystem::create_directories(db);
    json tracks = json::array();
    for (const char* name : {"eins", "zwei", "drei"})
        tracks.push_back({{"path", fmt::format("/musik/{}.mp3", name)}, {"title", name}, {"duration", 100}});
    std::ofstream(db / "playlist.json") << json{{"version", 4}, {"tracks", tracks}, {"currentIndex", -1},
                                                {"shuffle", false}, {"repeat", "none"}, {"sortMode", "none"}}
                                               .dump();
    test::WebDriverSession d(dir);
    ASSERT_TRUE(d.ok()) << d.driver_errors();
    ASSERT_TRUE(d.wait_for_page());
    const json main_handle = d.command(http::verb::get, "/window");
    const std::string rows = "document.querySelectorAll('.playlist-view [role=row][data-index]')";
    ASSERT_TRUE(d.page_until("return " + rows + ".length === 3"));
    ASSERT_TRUE(d.page_until(
        "const b = document.querySelector('.playlist-view button[aria-label=\"Abdocken\"]');"
        "if (!b) return false; b.click(); return true;"));
    json handles;
    test::wait_until([&] {
        handles = d.command(http::verb::get, "/window/handles");
        return handles.is_array() && handles.size() == 2;
    }, test::kProgramPatience);
    ASSERT_TRUE(handles.is_array() && handles.size() == 2) << handles.dump();
    d.command(http::verb::post, "/window", json{{"handle", handles[0] == main_handle ? handles[1] : handles[0]}});
    ASSERT_TRUE(d.wait_for_page());
    ASSERT_TRUE(d.page_until("return " + rows + ".length === 3"));

    // The second track selected and taken out, and the window closed straight after by the
    // shell, as the frame's button closes it (the page's own window.close() would unload it).
    EXPECT_EQ(d.execute_sync(rows + "[1].click();"
                             "document.body.dispatchEvent(new KeyboardEvent('keydown', {key: 'Delete', bubbles: true}));"
                             "setTimeout(() => window.webkit.messageHandlers.ipc.postMessage({op: 'window:close'}), 0);"
                             "return " + rows + ".length"),
              2);

    const std::vector<std::string> kept{"/musik/eins.mp3", "/musik/drei.mp3"};
    std::vector<std::string> saved;
    test::wait_until([&] { return (saved = saved_paths(db / "playlist.json")) == kept; }, test::kProgramPatience,
                     std::chrono::milliseconds(50));
    EXPECT_EQ(saved, kept);
    // The main window shows the playlist back with the edit.
    d.command(http::verb::post, "/window", json{{"handle", main_handle}});
    EXPECT_TRUE(d.page_until("const r = " + rows + "; return r.length === 2 && r[1].textContent.includes('drei')"))
        << d.execute_sync("return document.querySelector('.playlist-view')?.innerText ?? 'no playlist'").dump();
}
