// The main window resized from outside, on a bare X server and under a window manager:
// the page's frame takes the window's new size with every control inside it, and the size
// the window had at quitting is the one the next start opens with. The frameless window's
// own minimise button hands it to the window manager.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "shell/webdriver_session.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace mavelin;
namespace http = boost::beast::http;

namespace {

// Tall enough for a 900-pixel window to keep its 80 pixels above the bottom edge.
constexpr const char* kScreen = "1600x1200x24";

int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

// The X side of the test: finds the program's main window (under a window manager a child
// of its frame), resizes it as a user or a tool would, and reads its size.
class XWindows {
public:
    explicit XWindows(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
        XSetErrorHandler(ignore_x_errors);
    }
    ~XWindows() {
        if (d_) XCloseDisplay(d_);
    }
    XWindows(const XWindows&) = delete;
    XWindows& operator=(const XWindows&) = delete;
    bool ok() const { return d_ != nullptr; }

    std::optional<::Window> main_window() {
        std::optional<::Window> found;
        visit(DefaultRootWindow(d_), 0, found);
        return found;
    }
    void resize(::Window w, int width, int height) {
        XResizeWindow(d_, w, static_cast<unsigned>(width), static_cast<unsigned>(height));
        XSync(d_, False);
    }
    std::pair<int, int> size(::Window w) {
        XWindowAttributes a{};
        if (!XGetWindowAttributes(d_, w, &a)) return {0, 0};
        return {a.width, a.height};
    }
    bool window_manager_running() {
        Atom check = XInternAtom(d_, "_NET_SUPPORTING_WM_CHECK", False);
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        const bool has = XGetWindowProperty(d_, DefaultRootWindow(d_), check, 0, 1, False, XA_WINDOW, &type, &format,
                                            &count, &after, &data) == Success &&
                         count == 1;
        if (data) XFree(data);
        return has;
    }

private:
    void visit(::Window w, int depth, std::optional<::Window>& found) {
        if (found || depth > 2) return;
        XClassHint hint{};
        if (depth > 0 && XGetClassHint(d_, w, &hint)) {
            const bool ours = hint.res_name && std::string(hint.res_name) == "mavelin_v9";
            if (hint.res_name) XFree(hint.res_name);
            if (hint.res_class) XFree(hint.res_class);
            XWindowAttributes a{};
            if (ours && XGetWindowAttributes(d_, w, &a) && a.map_state == IsViewable && a.width >= 300) {
                found = w;
                return;
            }
        }
        ::Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(d_, w, &root, &parent, &children, &count)) return;
        for (unsigned i = 0; i < count; ++i) visit(children[i], depth + 1, found);
        if (children) XFree(children);
    }

    Display* d_;
};

// What the page shows: its viewport, the frame's box and the right and bottom edges of the
// controls that must stay inside it (the filter field, the last column head, the tab bar).
const char* const kPageBoxes = R"(
    const right = (sel) => { const e = document.querySelector(sel); return e ? e.getBoundingClientRect().right : -1; };
    const frame = document.querySelector('.app-frame');
    const tabs = document.querySelector('.tab-bar');
    return {
        width: innerWidth, height: innerHeight,
        frameWidth: frame ? frame.getBoundingClientRect().width : -1,
        filterRight: right('.playlist-view .search input'),
        lastColumnRight: right('.playlist-view .cols .col:last-child'),
        tabBarBottom: tabs ? tabs.getBoundingClientRect().bottom : -1
    };)";

bool page_fits(const json& page, int width, int height) {
    if (!page.is_object()) return false;
    const auto at = [&](const char* key) { return page.value(key, -1.0); };
    return at("width") == width && at("height") == height && at("frameWidth") == width && at("filterRight") > 0 &&
           at("filterRight") <= width && at("lastColumnRight") > 0 && at("lastColumnRight") <= width &&
           at("tabBarBottom") > 0 && at("tabBarBottom") <= height;
}

// Whether a file the program keeps holds `text` as the web engine stores it (UTF-16).
bool stored_on_disk(const test::TempDir& dir, std::u16string_view text) {
    const std::string needle(reinterpret_cast<const char*>(text.data()), text.size() * 2);
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir / "data", ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        std::ifstream in(it->path(), std::ios::binary);
        const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (body.find(needle) != std::string::npos) return true;
    }
    return false;
}

// One start of the program on an X server of its own, with or without a window manager.
struct ProgramRun {
    std::optional<test::ChildProcess> window_manager;
    test::WebDriverSession session;
    std::optional<XWindows> x;
    ::Window main = 0;

    ProgramRun(const test::TempDir& dir, bool with_window_manager)
        : session(dir, kScreen, [&](const std::string& display) {
              if (!with_window_manager) return;
              window_manager.emplace(std::vector<std::string>{"openbox", "--sm-disable"},
                                     std::map<std::string, std::string>{{"DISPLAY", display}});
              XWindows probe(display);
              test::wait_until([&] { return probe.ok() && probe.window_manager_running(); }, test::kProgramPatience);
          }) {
        if (!session.ok() || !session.wait_for_page()) return;
        x.emplace(*session.display());
        test::wait_until(
            [&] {
                main = x->main_window().value_or(0);
                return main != 0;
            },
            test::kProgramPatience);
    }
    bool ok() const { return main != 0; }

    json page() { return session.execute_sync(kPageBoxes); }
    // The page has sized the window to its layout at start: a resize before would be undone.
    bool settled() {
        const json p = page();
        return p.is_object() && page_fits(p, p.value("width", 0), p.value("height", 0)) &&
               p.value("tabBarBottom", -1.0) == p.value("height", 0);
    }
    // Resizes the window from outside and waits until the page fits the new size.
    ::testing::AssertionResult resize_and_fit(int width, int height) {
        x->resize(main, width, height);
        json last;
        if (test::wait_until([&] { return page_fits(last = page(), width, height); }, test::kProgramPatience))
            return ::testing::AssertionSuccess();
        const auto [xw, xh] = x->size(main);
        return ::testing::AssertionFailure() << "at " << width << "x" << height << " (X window " << xw << "x" << xh
                                             << ") the page shows " << last.dump() << "\n"
                                             << session.driver_errors();
    }
};

class WindowResize : public ::testing::TestWithParam<bool> {};

TEST_P(WindowResize, TheFrameFollowsTheWindowAndTheSizeIsKeptForTheNextStart) {
    if (!test::WebDriverSession::tools_present()) GTEST_SKIP() << "Xvfb, WebKitWebDriver or D-Bus is not installed";
    const bool with_window_manager = GetParam();
    if (with_window_manager && ::access("/usr/bin/openbox", X_OK) != 0) GTEST_SKIP() << "openbox is not installed";
    test::TempDir dir;
    {
        ProgramRun run(dir, with_window_manager);
        ASSERT_TRUE(run.ok()) << run.session.driver_errors();
        ASSERT_TRUE(test::wait_until([&] { return run.settled(); }, test::kProgramPatience)) << run.page().dump();
        EXPECT_TRUE(run.resize_and_fit(1200, 700));
        EXPECT_TRUE(run.resize_and_fit(700, 500));
        ASSERT_TRUE(run.resize_and_fit(1100, 900));
        // The web engine writes the page's stored values a moment later; a quit before that
        // loses them, which is the engine's doing, not what is tested here.
        test::wait_until([&] { return stored_on_disk(dir, u"1100"); }, test::kProgramPatience);
        run.session.command(http::verb::delete_, "/window");
    }
    ProgramRun next(dir, with_window_manager);
    ASSERT_TRUE(next.ok()) << next.session.driver_errors();
    json last;
    EXPECT_TRUE(test::wait_until([&] { return page_fits(last = next.page(), 1100, 900); }, test::kProgramPatience))
        << "the next start shows " << last.dump();
    EXPECT_TRUE(test::wait_until([&] { return next.x->size(next.main) == std::pair{1100, 900}; }, test::kPatience))
        << "the next start's window is " << next.x->size(next.main).first << "x" << next.x->size(next.main).second;
}

// The window has no frame of the window manager's: the title bar's button is the user's
// only way to minimise it with the pointer.
TEST(WindowMinimise, TheTitleBarButtonMinimisesTheWindow) {
    if (!test::WebDriverSession::tools_present()) GTEST_SKIP() << "Xvfb, WebKitWebDriver or D-Bus is not installed";
    if (::access("/usr/bin/openbox", X_OK) != 0) GTEST_SKIP() << "openbox is not installed";
    test::TempDir dir;
    ProgramRun run(dir, true);
    ASSERT_TRUE(run.ok()) << run.session.driver_errors();
    // What the press logs as a failure, if anything; the next call's answer comes after the
    // press's own, so by then a refusal would have been logged.
    const char* const kPress = R"(
        const done = arguments[arguments.length - 1];
        const b = document.querySelector('button[aria-label="Minimieren"], button[aria-label="Minimize"]');
        if (!b) return done('no button');
        const failed = console.error;
        console.error = (...a) => { console.error = failed; done(a.map(String).join(' ')); };
        b.click();
        window.webkit.messageHandlers.ipc.postMessage({op: 'window:is_minimized', args: {}})
            .then(() => { console.error = failed; done('pressed'); });)";
    const char* const kMinimised = R"(
        const done = arguments[arguments.length - 1];
        window.webkit.messageHandlers.ipc.postMessage({op: 'window:is_minimized', args: {}})
            .then((r) => done(r && r.value === true), () => done(false));)";
    ASSERT_TRUE(test::wait_until([&] { return run.settled(); }, test::kProgramPatience)) << run.page().dump();
    EXPECT_EQ(run.session.execute_async(kMinimised), false);
    EXPECT_EQ(run.session.execute_async(kPress), "pressed");
    EXPECT_TRUE(test::wait_until([&] { return run.session.execute_async(kMinimised) == true; }, test::kProgramPatience));
}

INSTANTIATE_TEST_SUITE_P(, WindowResize, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "UnderAWindowManager" : "OnABareXServer"; });

}  // namespace
