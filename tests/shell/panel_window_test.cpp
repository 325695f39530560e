// A docked panel undocked in the real program under Xvfb: the library's own window comes
// up with its title, its logical size and the first cascade position, and the playlist's
// window closed keeps what was edited in it. Xvfb runs no window manager, so the window has
// no frame and its outer rectangle is its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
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

namespace {

// Docks the panel of the secondary tab named `tab` and presses its undock button; false when
// either was not found.
bool undock_tab(test::WebDriverSession& d, const std::string& tab, const std::string& panel) {
    return d.page_until("const bar = document.querySelector('[role=toolbar][aria-label=\"Sekundäre Panels\"]');"
                        "const tab = bar && [...bar.querySelectorAll('button')]"
                        "  .find((b) => b.textContent.trim() === " + json(tab).dump() + ");"
                        "if (!tab) return false; tab.click(); return true;") &&
           d.page_until("const b = document.querySelector('.docked-panel[data-panel=" + json(panel).dump() +
                        "] button[aria-label=\"Abdocken\"]');"
                        "if (!b) return false; b.click(); return true;");
}

// What xwininfo tells of the window titled `title` once it is on the screen; empty when no
// such window came up.
std::string shown_window(test::WebDriverSession& d, const std::string& title) {
    std::string info;
    test::wait_until([&] {
        test::ChildProcess xwininfo({"xwininfo", "-display", *d.display(), "-name", title});
        if (xwininfo.wait(test::kProgramPatience.count()) != 0) return false;
        info = xwininfo.out();
        return info.find("Map State: IsViewable") != std::string::npos;
    }, test::kProgramPatience);
    return info.find("Map State: IsViewable") != std::string::npos ? info : std::string();
}

}  // namespace

TEST(PanelWindow, UndockingTheLibraryOpensItsOwnWindow) {
    if (!test::WebDriverSession::tools_present()) GTEST_SKIP() << "Xvfb, WebKitWebDriver or D-Bus is not installed";
    test::TempDir dir;
    test::WebDriverSession d(dir);
    ASSERT_TRUE(d.ok()) << d.driver_errors();
    ASSERT_TRUE(d.wait_for_page());
    const json main_handle = d.command(http::verb::get, "/window");
    ASSERT_TRUE(main_handle.is_string()) << main_handle.dump();

    // The library tab docks the panel; its undock button opens the window.
    ASSERT_TRUE(undock_tab(d, "Bibliothek", "library"))
        << d.execute_sync("return document.body.innerText.slice(0, 300)").dump();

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
    const std::string info = shown_window(d, "Mavelin — Library");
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

// The window is built with its title in the language of the moment: the language switched
// afterwards, in the main window, left the pop-out window's title in the old one.
TEST(PanelWindow, ItsTitleFollowsALanguageSwitchInAnotherWindow) {
    if (!test::WebDriverSession::tools_present()) GTEST_SKIP() << "Xvfb, WebKitWebDriver or D-Bus is not installed";
    test::TempDir dir;
    test::WebDriverSession d(dir);
    ASSERT_TRUE(d.ok()) << d.driver_errors();
    ASSERT_TRUE(d.wait_for_page());
    ASSERT_TRUE(d.display());
    ASSERT_TRUE(undock_tab(d, "Für Dich", "forYou"))
        << d.execute_sync("return document.body.innerText.slice(0, 300)").dump();
    ASSERT_FALSE(shown_window(d, "Mavelin — Für Dich").empty());

    // The main window stores the language chosen there, which the other windows hear of.
    d.execute_sync("localStorage.setItem('v8_language', 'en'); return true");
    EXPECT_FALSE(shown_window(d, "Mavelin — For you").empty());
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

const std::string kRows = "document.querySelectorAll('.playlist-view [role=row][data-index]')";
const std::vector<std::string> kKept{"/musik/eins.mp3", "/musik/drei.mp3"};

// A playlist of three tracks saved before the start, in the database folder of `dir`.
void seed_playlist(const test::TempDir& dir) {
    std::filesystem::create_directories(dir / "db");
    json tracks = json::array();
    for (const char* name : {"eins", "zwei", "drei"})
        tracks.push_back({{"path", fmt::format("/musik/{}.mp3", name)}, {"title", name}, {"duration", 100}});
    std::ofstream(dir / "db" / "playlist.json") << json{{"version", 4}, {"tracks", tracks}, {"currentIndex", -1},
                                                        {"shuffle", false}, {"repeat", "none"}, {"sortMode", "none"}}
                                                       .dump();
}

// Undocks the playlist from the main window `main_handle` and goes to its window; false when
// it did not come up with its three tracks.
bool undock_playlist(test::WebDriverSession& d, const json& main_handle) {
    if (!d.page_until("return " + kRows + ".length === 3")) return false;
    if (!d.page_until("const b = document.querySelector('.playlist-view button[aria-label=\"Abdocken\"]');"
                      "if (!b) return false; b.click(); return true;"))
        return false;
    json handles;
    test::wait_until([&] {
        handles = d.command(http::verb::get, "/window/handles");
        return handles.is_array() && handles.size() == 2;
    }, test::kProgramPatience);
    if (!handles.is_array() || handles.size() != 2) return false;
    d.command(http::verb::post, "/window", json{{"handle", handles[0] == main_handle ? handles[1] : handles[0]}});
    return d.wait_for_page() && d.page_until("return " + kRows + ".length === 3");
}

// Selects the second track and takes it out (a save of the list waits half a second then);
// the number of tracks after it.
json take_out_second(test::WebDriverSession& d, const std::string& then = "") {
    return d.execute_sync(kRows + "[1].click();"
                          "document.body.dispatchEvent(new KeyboardEvent('keydown', {key: 'Delete', bubbles: true}));" +
                          then + "return " + kRows + ".length");
}

// The shell closes the window of the page, as the frame's button does (the page's own
// window.close() would unload it, which saves).
const std::string kCloseByShell =
    "setTimeout(() => window.webkit.messageHandlers.ipc.postMessage({op: 'window:close'}), 0);";

}  // namespace

// The program with a playlist of three tracks, undocked into a window of its own, which is
// the current one.
class DetachedPlaylist : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::WebDriverSession::tools_present()) GTEST_SKIP() << "Xvfb, WebKitWebDriver or D-Bus is not installed";
        seed_playlist(dir);
        d.emplace(dir);
        ASSERT_TRUE(d->ok()) << d->driver_errors();
        ASSERT_TRUE(d->wait_for_page());
        main_handle = d->command(http::verb::get, "/window");
        ASSERT_TRUE(undock_playlist(*d, main_handle));
    }

    // The stored playlist's tracks once it holds the edit, or as they stand when the wait ends.
    std::vector<std::string> saved_after_the_edit() {
        std::vector<std::string> saved;
        test::wait_until([&] { return (saved = saved_paths(dir / "db" / "playlist.json")) == kKept; },
                         test::kProgramPatience, std::chrono::milliseconds(50));
        return saved;
    }

    test::TempDir dir;
    std::optional<test::WebDriverSession> d;
    json main_handle;
};

// An edit made in the detached playlist waits half a second for its save: the frame's close
// button pressed meanwhile took the window, and the edit with it, at once, and the main
// window took back the playlist from before it.
TEST_F(DetachedPlaylist, ClosingItAtOnceKeepsItsLastEdit) {
    EXPECT_EQ(take_out_second(*d, kCloseByShell), 2);
    EXPECT_EQ(saved_after_the_edit(), kKept);
    // The main window shows the playlist back with the edit.
    d->command(http::verb::post, "/window", json{{"handle", main_handle}});
    EXPECT_TRUE(d->page_until("const r = " + kRows + "; return r.length === 2 && r[1].textContent.includes('drei')"))
        << d->execute_sync("return document.querySelector('.playlist-view')?.innerText ?? 'no playlist'").dump();
}

// The program ends with its main window, the playlist's own window with it: an edit there
// whose save still waited was lost.
TEST_F(DetachedPlaylist, ClosingTheMainWindowKeepsItsLastEdit) {
    // The edit, and the main window closed by the shell straight after.
    EXPECT_EQ(take_out_second(*d, "setTimeout(() => window.webkit.messageHandlers.ipc.postMessage("
                                  "{op: 'window:close', label: 'main'}), 0);"),
              2);
    EXPECT_EQ(saved_after_the_edit(), kKept);
}
