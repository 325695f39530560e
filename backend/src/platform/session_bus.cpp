#include "platform/session_bus.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <glib.h>

namespace mavelin::platform {

std::optional<std::string> session_bus_absent(const char* address, const char* display, std::string_view runtime_dir) {
    // Only what certainly fails is answered here; every other case is GIO's to judge.
    // The error of a path where nothing is; 0 where something is, or may be.
    const auto missing = [](const std::string& path) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0) return 0;
        return errno == ENOENT || errno == ENOTDIR ? errno : 0;
    };
    if (address) {
        // One plain socket path, with no other keys and nothing escaped, that is not there.
        constexpr std::string_view kPath = "unix:path=";
        const std::string_view a(address);
        if (a.substr(0, kPath.size()) != kPath || a.size() == kPath.size() ||
            a.find_first_of(",;%", kPath.size()) != std::string_view::npos)
            return std::nullopt;
        const int error = missing(std::string(a.substr(kPath.size())));
        if (!error) return std::nullopt;
        return fmt::format("Could not connect: {}", std::strerror(error));
    }
    // Without an address GIO takes the runtime folder's socket, and else starts a bus
    // through X11 autolaunch, which it tries whenever $DISPLAY is set at all.
    const std::string socket = fmt::format("{}/bus", runtime_dir);
    if (display || !missing(socket)) return std::nullopt;
    return fmt::format("none at {} and no X11 $DISPLAY to start one", socket);
}

std::optional<std::string> session_bus_absent() {
    // GLib's own runtime folder: $XDG_RUNTIME_DIR, or its fallback where that is not set.
    return session_bus_absent(std::getenv("DBUS_SESSION_BUS_ADDRESS"), std::getenv("DISPLAY"), g_get_user_runtime_dir());
}

}  // namespace mavelin::platform
