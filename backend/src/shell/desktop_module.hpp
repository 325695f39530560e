#pragma once
// The desktop window layer (GTK + WebKitGTK) lives in a module of its own,
// libmavelin_desktop.so beside the executable, opened only when a window can be made: the
// browser mode never maps the web engine, its speech and image libraries.
#include <memory>
#include <string>

#include "shell/window_system.hpp"

namespace mavelin::shell {

// The module's one entry point, extern "C" so it is found by its plain name. Throws
// mavelin::Error when no display can be opened; the caller owns the result.
using MakeWindowSystemFn = WindowSystem* (*)(const AppContext& context);
inline constexpr const char* kDesktopEntry = "mavelin_make_window_system";
inline constexpr const char* kDesktopModule = "libmavelin_desktop.so";

// A DesktopFactory (shell/run.hpp): null without DISPLAY or WAYLAND_DISPLAY (the module
// stays unopened), or when the module cannot be loaded or opens no display (logged, the
// browser mode follows). Once opened the module stays: GTK cannot be unloaded.
std::unique_ptr<WindowSystem> load_desktop_module(const AppContext& context);

// The same with the module at `path`. Never throws; `error` gets the loader's text.
std::unique_ptr<WindowSystem> load_desktop_module(const std::string& path, const AppContext& context,
                                                  std::string& error);

}  // namespace mavelin::shell
