/*
 * Decides whether a desktop window system can be had and loads it from a shared module. The short
 * overload checks the environment, builds the path and logs a failure; the long one opens the
 * module and calls its entry point. A null result means no windows.
 */
#include "shell/desktop_module.hpp"

#include <cstdlib>

#include <dlfcn.h>

#include "core/log.hpp"
#include "platform/own_folder.hpp"

namespace mavelin::shell {

namespace {

bool display_named() noexcept {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        // A variable set to an empty string counts as unset.
        const char* v = std::getenv(name);
        if (v && *v) return true;
    }
    return false;
}

}  // namespace

std::unique_ptr<WindowSystem> load_desktop_module(const std::string& path, const AppContext& context,
                                                  std::string& error) {
    // RTLD_LOCAL: the web engine's symbols stay out of the global scope; the module's own
    // references to the core resolve against the executable, which exports them.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        // Read once into a variable, since dlerror clears its message when called.
        const char* e = ::dlerror();
        error = e ? e : path + ": cannot load";
        return nullptr;
    }
    auto make = reinterpret_cast<MakeWindowSystemFn>(::dlsym(module, kDesktopEntry));
    if (!make) {
        error = path + ": undefined symbol: " + kDesktopEntry;
        ::dlclose(module);
        return nullptr;
    }
    try {
        // The returned object's code lives in the module, so the module is not closed on this
        // path, nor after a throw.
        return std::unique_ptr<WindowSystem>(make(context));
    } catch (const std::exception& e) {
        error = e.what();
        return nullptr;
    }
}

std::unique_ptr<WindowSystem> load_desktop_module(const AppContext& context) {
    if (!display_named()) return nullptr;
    auto folder = platform::own_folder();
    // With no known folder the bare file name is left, which dlopen looks up on the library search
    // path.
    const std::string path = (folder.empty() ? std::filesystem::path(kDesktopModule) : folder / kDesktopModule).string();
    std::string error;
    auto windows = load_desktop_module(path, context, error);
    if (!windows && !error.empty()) log::error("[Mavelin v9] No desktop windows: {}", error);
    return windows;
}

}  // namespace mavelin::shell
