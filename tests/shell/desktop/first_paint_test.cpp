// The program's main window on an X server of the test's own: the first pixels it shows
// are the stored theme's background, never the toolkit's white, and stay so until the page
// paints its own. Watched with the test's own X connection from the window's map on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "settings/settings_database.hpp"
#include "shell/window_background.hpp"
#include "support/temp_dir.hpp"
#include "support/x_server.hpp"
#include "program_main_window.hpp"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace mavelin;
using Clock = std::chrono::steady_clock;

namespace {

struct Rgb {
    int r = 0, g = 0, b = 0;
    bool near(const Rgb& o) const { return std::abs(r - o.r) <= 2 && std::abs(g - o.g) <= 2 && std::abs(b - o.b) <= 2; }
    std::string text() const { return "rgb(" + std::to_string(r) + ", " + std::to_string(g) + ", " + std::to_string(b) + ")"; }
};

Rgb parse_hex(std::string_view hex) {
    const auto part = [&](int i) { return std::stoi(std::string(hex.substr(1 + 2 * i, 2)), nullptr, 16); };
    return {part(0), part(1), part(2)};
}

std::optional<Rgb> pixel(Display* d, ::Window w, int x, int y) {
    XImage* image = XGetImage(d, w, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return std::nullopt;
    const unsigned long p = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return Rgb{static_cast<int>((p >> 16) & 0xff), static_cast<int>((p >> 8) & 0xff), static_cast<int>(p & 0xff)};
}

}  // namespace

TEST(FirstPaint, TheMainWindowShowsTheStoredThemesBackgroundBeforeThePage) {
    for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/dbus-run-session"})
        if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    test::XServer x;
    ASSERT_TRUE(x.display()) << "Xvfb did not start";
    test::TempDir dir;
    // A light theme: neither the default theme's dark nor the toolkit's white.
    settings::SettingsDatabase::open(dir / "db").set("appearance.v8.theme", "aqua");
    const Rgb theme = parse_hex(shell::theme_background("aqua"));

    Display* d = test::watch_top_level_windows(*x.display());
    ASSERT_NE(d, nullptr);
    const ::Window root = DefaultRootWindow(d);
    test::ChildProcess program = test::start_desktop_program(dir, *x.display());

    const auto main_window = test::wait_for_main_window(d, Clock::now() + std::chrono::seconds(120));
    ASSERT_TRUE(main_window) << "no window was mapped\n" << program.err();
    const ::Window main = main_window->window;
    const int width = main_window->width, height = main_window->height;

    // What lies under the window before it paints (Xvfb's root pattern) is not a paint;
    // the first colour at a spot that differs from it is. Spots near the corners, away from
    // the player's controls.
    const std::vector<std::pair<int, int>> spots = {{3, height - 3}, {width - 3, height - 3}, {width / 2, height - 3}};
    std::vector<Rgb> under;
    for (auto [sx, sy] : spots) {
        int rx = 0, ry = 0;
        ::Window child;
        XTranslateCoordinates(d, main, root, sx, sy, &rx, &ry, &child);
        under.push_back(pixel(d, root, rx, ry).value_or(Rgb{-100, -100, -100}));
    }
    std::vector<std::optional<Rgb>> first(spots.size());
    const auto watch_end = Clock::now() + std::chrono::seconds(60);
    auto all_painted = [&] {
        for (const auto& f : first)
            if (!f) return false;
        return true;
    };
    while (!all_painted() && Clock::now() < watch_end) {
        for (std::size_t i = 0; i < spots.size(); ++i) {
            if (first[i]) continue;
            auto p = pixel(d, main, spots[i].first, spots[i].second);
            if (p && !(p->r == under[i].r && p->g == under[i].g && p->b == under[i].b)) first[i] = *p;
        }
        ::usleep(2000);
    }
    XCloseDisplay(d);
    for (std::size_t i = 0; i < spots.size(); ++i) {
        ASSERT_TRUE(first[i]) << "the window never painted at (" << spots[i].first << ", " << spots[i].second << ")";
        EXPECT_TRUE(first[i]->near(theme)) << "first paint at (" << spots[i].first << ", " << spots[i].second << ") is "
                                           << first[i]->text() << ", the theme's background is " << theme.text();
    }
}
