// The tray icon and the panel that shows it: a panel that comes up after the program, as
// both do when started with the session, still gets the icon.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <chrono>
#include <string>
#include <thread>

#include "shell/desktop/gtk_window_system.hpp"
#include "shell/desktop/own_x_display.hpp"
#include "shell/tray.hpp"
#include "support/child_process.hpp"
#include "support/private_network.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

using namespace mavelin;

namespace {

// Plays a desktop panel against the program's tray code on a private session bus. The tray is
// built while nobody owns the watcher's name; then a second connection exports the watcher object,
// takes that name, and the main loop runs until an item registers. Program and panel share one
// thread and its default main context, so neither side moves unless that loop is iterated, and the
// recorded items need no lock.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg direction="in" name="service" type="s"/></method>
    <method name="RegisterStatusNotifierHost"><arg direction="in" name="service" type="s"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg name="service" type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// The panel's side: the watcher that items register with.
struct FakeWatcher {
    std::vector<std::string> items;

    // Records items only; a host registration is accepted and dropped. Every call is answered,
    // since a caller left without a reply would wait for its timeout, and the null result is the
    // empty tuple that fits methods without out arguments.
    static void on_method(GDBusConnection*, const char*, const char*, const char*, const char* method,
                          GVariant* params, GDBusMethodInvocation* inv, gpointer user) {
        auto* self = static_cast<FakeWatcher*>(user);
        if (std::string_view(method) == "RegisterStatusNotifierItem") {
            const char* service = nullptr;
            // The & form lends a pointer into params instead of copying, so the name is stored as
            // a std::string before the call returns.
            g_variant_get(params, "(&s)", &service);
            self->items.emplace_back(service);
        }
        g_dbus_method_invocation_return_value(inv, nullptr);
    }
    // Each value must have the type the XML declares: as, b and i. The last return serves
    // ProtocolVersion, the one declared property not matched by name above it.
    static GVariant* on_get(GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
                            gpointer) {
        std::string_view n(name);
        if (n == "RegisteredStatusNotifierItems") return g_variant_new_strv(nullptr, 0);
        if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
        return g_variant_new_int32(0);
    }
};

}  // namespace

TEST(TrayHost, APanelThatComesUpAfterTheProgramGetsTheIcon) {
    MAVELIN_IN_PRIVATE_NETWORK();  // a process of its own, whose session bus is this test's
    test::TempDir tmp;
    const std::string address = "unix:path=" + (tmp.path() / "bus").string();
    test::ChildProcess bus({"dbus-daemon", "--session", "--nofork", "--address=" + address, "--print-address=1"});
    // The daemon prints its address once it is listening, so this line read means that clients can
    // connect.
    ASSERT_TRUE(bus.read_line(10000)) << bus.err();
    // Set before the first g_bus_get_sync, because GLib looks the address up when it makes the
    // shared connection and then keeps that one.
    test::EnvGuard session("DBUS_SESSION_BUS_ADDRESS", address.c_str());
    test::EnvGuard cache("XDG_CACHE_HOME", (tmp.path() / "cache").c_str());
    // The process's own connection to the bus must outlive the bus ending with the test.
    GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_TRUE(shared);
    g_dbus_connection_set_exit_on_close(shared, FALSE);
    if (!test::own_x_display()) GTEST_SKIP() << "no X server for GTK";

    auto windows = desktop::make_gtk_window_system({});
    ASSERT_TRUE(windows);
    ASSERT_NO_THROW(windows->build_tray(shell::tray_content()));  // no panel yet

    // A connection apart from the shared one gets its own unique name, so the panel is a different
    // client to the program.
    GDBusConnection* panel = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    ASSERT_TRUE(panel);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    ASSERT_TRUE(node);
    FakeWatcher watcher;
    static const GDBusInterfaceVTable vtable = {FakeWatcher::on_method, FakeWatcher::on_get, nullptr, {}};
    // Exported before the name is requested: whoever reacts to the name's new owner finds the
    // object already there.
    ASSERT_TRUE(g_dbus_connection_register_object(panel, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                                  &watcher, nullptr, nullptr));
    GVariant* r = g_dbus_connection_call_sync(panel, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    ASSERT_TRUE(r);
    g_variant_unref(r);

    // Handles whatever is ready without blocking, then looks for an item.
    const bool registered = test::wait_until([&] {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return !watcher.items.empty();
    });
    EXPECT_TRUE(registered) << "the icon never reached the panel that came up";

    windows.reset();
    // Closed while watcher is still in scope, as the exported object holds a plain pointer to it.
    g_dbus_connection_close_sync(panel, nullptr, nullptr);
    g_object_unref(panel);
    g_dbus_node_info_unref(node);
    g_object_unref(shared);
}
