#pragma once
// An X server of the test's own (Xvfb on a free display number) with GTK initialised on
// it, shared by every test of the process: GTK opens its display only once.
#include <gtk/gtk.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/child_process.hpp"

namespace mavelin::test {

// The display's name (":N"), or nullopt when Xvfb or GTK could not be brought up.
inline std::optional<std::string> own_x_display() {
    static std::optional<ChildProcess> server;
    static std::optional<std::string> name = []() -> std::optional<std::string> {
        try {
            server.emplace(std::vector<std::string>{"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0",
                                                    "1280x800x24"});
        } catch (const std::exception&) {
            return std::nullopt;
        }
        auto number = server->read_line(10000);
        if (!number || number->empty()) return std::nullopt;
        std::string display = ":" + *number;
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
