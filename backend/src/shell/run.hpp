#pragma once
// The desktop program's start and end. `run` prepares what must exist before any window,
// picks the window system (the desktop's, or the browser mode when there is no display or
// MAVELIN_SHELL=browser), hands the main thread to its loop and ends the process on exit.
#include <functional>
#include <memory>

#include "shell/window_system.hpp"

namespace mavelin::shell {

// Makes the desktop window system for the context's windows; null when the desktop
// cannot be reached (no display).
using DesktopFactory = std::function<std::unique_ptr<WindowSystem>(const AppContext&)>;

// Does not return: the process ends with the loop's exit code, without running static
// destructors under live threads.
[[noreturn]] void run(const DesktopFactory& make_desktop);

// The application context, as built on the 8 MiB context thread.
AppContext build_app_context();

}  // namespace mavelin::shell
