// The program's main window on an X server of the test's own carries the product's icon
// for the taskbar and the window switcher (_NET_WM_ICON), at more than one size: without
// it the frameless window showed the desktop's generic icon.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "support/temp_dir.hpp"
#include "support/x_server.hpp"
#include "program_main_window.hpp"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

using namespace mavelin;
using Clock = std::chrono::steady_clock;

namespace {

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

    Display* d = test::watch_top_level_windows(*x.display());
    ASSERT_NE(d, nullptr);
    test::ChildProcess program = test::start_desktop_program(dir, *x.display());

    // Its icon is set when the window is realized, before the map.
    const auto main_window = test::wait_for_main_window(d, Clock::now() + std::chrono::seconds(120));
    ASSERT_TRUE(main_window) << "no window was mapped\n" << program.err();
    const ::Window main = main_window->window;
    const auto sizes = icon_sizes(d, main);
    XCloseDisplay(d);
    EXPECT_GE(sizes.size(), 2u) << "the main window's icon has " << sizes.size() << " sizes";
    EXPECT_TRUE(sizes.contains({32, 32}) && sizes.contains({128, 128})) << "no 32 × 32 and 128 × 128 icon";
}
