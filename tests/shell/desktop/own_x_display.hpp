#pragma once
// An X server of the test's own (Xvfb on a free display number) with GTK initialised on
// it, shared by every test of the process: GTK opens its display only once.
#include <gtk/gtk.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/x_server.hpp"

namespace mavelin::test {

// The display's name (":N"), or nullopt when Xvfb or GTK could not be brought up.
inline std::optional<std::string> own_x_display() {
    static XServer server;
    static std::optional<std::string> name = []() -> std::optional<std::string> {
        if (!server.display()) return std::nullopt;
        const std::string display = *server.display();
        ::setenv("DISPLAY", display.c_str(), 1);
        ::setenv("GDK_BACKEND", "x11", 1);
        ::unsetenv("WAYLAND_DISPLAY");
        // Without a session bus GLib would start one tied to this display, and its end
        // with the display at exit would end the test process with SIGTERM.
        ::setenv("NO_AT_BRIDGE", "1", 1);
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
            ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/mavelin-test-bus", 1);
        if (!gtk_init_check(nullptr, nullptr)) return std::nullopt;
        return display;
    }();
    return name;
}

// Runs the main loop until `done` holds or `ms` passed.
template <class Pred>
bool pump_until(Pred done, int ms) {
    gint64 end = g_get_monotonic_time() + gint64{ms} * 1000;
    while (!done() && g_get_monotonic_time() < end) {
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
    }
    return done();
}

}  // namespace mavelin::test
