// The program's main window on an X server of the test's own carries the product's icon
// for the taskbar and the window switcher (_NET_WM_ICON), at more than one size: without
// it the frameless window showed the desktop's generic icon.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "shell/webdriver_session.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/x_server.hpp"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

using namespace mavelin;
using Clock = std::chrono::steady_clock;

namespace {

int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

std::optional<XEvent> next_event(Display* d, Clock::time_point end) {
    while (!XPending(d)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd fd{ConnectionNumber(d), POLLIN, 0};
        ::poll(&fd, 1, static_cast<int>(std::min<long long>(left, 200)));
    }
    XEvent e;
    XNextEvent(d, &e);
    return e;
}

// The sizes in a window's _NET_WM_ICON: a run of (width, height, width × height pixels).
// Empty when the window has none, or the property is malformed.
std::set<std::pair<long, long>> icon_sizes(Display* d, ::Window w) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom icon = XInternAtom(d, "_NET_WM_ICON", False);
    std::set<std::pair<long, long>> sizes;
    if (XGetWindowProperty(d, w, icon, 0, 1L << 24, False, XA_CARDINAL, &type, &format, &count, &after, &data) !=
            Success ||
        !data)
        return sizes;
    // Format 32 comes back as longs.
    const long* v = reinterpret_cast<const long*>(data);
    for (unsigned long i = 0; i + 2 <= count;) {
        const long width = v[i], height = v[i + 1];
        if (width <= 0 || height <= 0 || i + 2 + static_cast<unsigned long>(width * height) > count) {
            sizes.clear();
            break;
        }
        sizes.insert({width, height});
        i += 2 + static_cast<unsigned long>(width * height);
    }
    XFree(data);
    return sizes;
}

}  // namespace

TEST(WindowIcon, TheMainWindowCarriesTheProductIconAtSeveralSizes) {
    for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/dbus-run-session"})
        if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    test::XServer x;
    ASSERT_TRUE(x.display()) << "Xvfb did not start";
    test::TempDir dir;

    Display* d = XOpenDisplay(x.display()->c_str());
    ASSERT_NE(d, nullptr);
    XSetErrorHandler(ignore_x_errors);
    XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
    XSync(d, False);

    test::ChildProcess program({"dbus-run-session", "--", std::string(MAVELIN_BINARY_DIR) + "/bin/mavelin_v9"},
                               test::WebDriverSession::program_env(dir, *x.display()));

    // The main window is the first big top-level window to be mapped; its icon is set
    // when it is realized, before the map.
    const auto end = Clock::now() + std::chrono::seconds(120);
    ::Window main = 0;
    while (!main) {
        auto e = next_event(d, end);
        ASSERT_TRUE(e) << "no window was mapped\n" << program.err();
        if (e->type != MapNotify || e->xmap.override_redirect) continue;
        XWindowAttributes a;
        if (XGetWindowAttributes(d, e->xmap.window, &a) && a.width >= 300 && a.height >= 200) main = e->xmap.window;
    }
    const auto sizes = icon_sizes(d, main);
    XCloseDisplay(d);
    EXPECT_GE(sizes.size(), 2u) << "the main window's icon has " << sizes.size() << " sizes";
    EXPECT_TRUE(sizes.contains({32, 32}) && sizes.contains({128, 128})) << "no 32 × 32 and 128 × 128 icon";
}
