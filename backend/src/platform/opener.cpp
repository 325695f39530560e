/*
 * Hands targets to the desktop, either by spawning xdg-open or by a D-Bus call to the file
 * manager. Revealing a file tries the bus first and falls back to opening the parent folder, which
 * goes through the same check and spawn as any other target. Failures to start surface as
 * exceptions.
 */
#include "platform/opener.hpp"

#include <filesystem>

#include <fmt/format.h>
#include <gio/gio.h>

#include "core/error.hpp"

namespace mavelin::platform {

void start_xdg_open(const std::string& target) {
    gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(target.c_str()), nullptr};
    GError* err = nullptr;
    // Success means only that the process started; a later failure of xdg-open itself is not seen
    // here.
    if (!g_spawn_async(nullptr, argv, nullptr,
                       static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                                G_SPAWN_STDERR_TO_DEV_NULL),
                       nullptr, nullptr, nullptr, &err)) {
        std::string m = err->message;
        g_error_free(err);
        throw Error(m);
    }
}

void open_with_system(const std::string& uri) {
    // "--" would be taken literally by xdg-open; a URI or absolute path never starts with "-".
    if (uri.empty() || uri.front() == '-') throw Error(fmt::format("cannot open {}", uri));
    reworded(fmt::format("cannot open {}: ", uri), [&] { start_xdg_open(uri); });
}

void reveal_item_in_dir(const std::string& path) {
    namespace fs = std::filesystem;
    // g_filename_to_uri accepts absolute paths only, so a relative one is completed from the
    // working directory first.
    fs::path p = fs::absolute(path);
    gchar* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
    if (!uri) throw Error(fmt::format("cannot reveal {}", path));
    std::string file_uri = uri;
    g_free(uri);
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (bus) {
        const gchar* items[] = {file_uri.c_str(), nullptr};
        // Waits at most 5000 ms for the reply. No error is collected: a null result, from a
        // missing file manager or a timeout, simply leads on to the folder below.
        GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                  "org.freedesktop.FileManager1", "ShowItems",
                                                  g_variant_new("(^ass)", items, ""), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        g_object_unref(bus);
        if (r) {
            g_variant_unref(r);
            return;
        }
    } else {
        g_error_free(err);
    }
    open_with_system(p.parent_path().string());
}

}  // namespace mavelin::platform
