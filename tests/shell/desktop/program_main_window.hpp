#pragma once
// The desktop program started on an X server of the test's own, watched from the test's own
// X connection until its main window is mapped: what the tests of that window's first
// moments share.
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "shell/webdriver_session.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>

namespace mavelin::test {

// A window that went between its map and a read of it is only an X error, not the test's end.
inline int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

// The next event on the connection, or nullopt once `end` has passed.
inline std::optional<XEvent> next_x_event(Display* d, std::chrono::steady_clock::time_point end) {
    using Clock = std::chrono::steady_clock;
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

// `display` opened to see every top-level window mapped, X errors ignored; nullptr when it
// cannot be opened within 10 s. Opened before the program starts, so that no map is missed.
// A server that has just told its number can refuse a first connection on a busy machine
// (seen about once in thirty full runs), so a refusal is tried again until then.
inline Display* watch_top_level_windows(const std::string& display) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    Display* d = XOpenDisplay(display.c_str());
    while (!d && std::chrono::steady_clock::now() < end) {
        ::poll(nullptr, 0, 100);
        d = XOpenDisplay(display.c_str());
    }
    if (!d) return nullptr;
    XSetErrorHandler(ignore_x_errors);
    XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
    XSync(d, False);
    return d;
}

// The program on `display`, with its data under `dir`, in a session bus of its own.
inline ChildProcess start_desktop_program(const TempDir& dir, const std::string& display) {
    return ChildProcess({"dbus-run-session", "--", std::string(MAVELIN_BINARY_DIR) + "/bin/mavelin_v9"},
                        WebDriverSession::program_env(dir, display));
}

struct MappedWindow {
    ::Window window = 0;
    int width = 0, height = 0;
};

// The main window: the first big top-level window mapped; nullopt once `end` has passed.
inline std::optional<MappedWindow> wait_for_main_window(Display* d, std::chrono::steady_clock::time_point end) {
    for (;;) {
        auto e = next_x_event(d, end);
        if (!e) return std::nullopt;
        if (e->type != MapNotify || e->xmap.override_redirect) continue;
        XWindowAttributes a;
        if (XGetWindowAttributes(d, e->xmap.window, &a) && a.width >= 300 && a.height >= 200)
            return MappedWindow{e->xmap.window, a.width, a.height};
    }
}

}  // namespace mavelin::test
