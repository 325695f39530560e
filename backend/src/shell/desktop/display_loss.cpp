#include "shell/desktop/display_loss.hpp"

#include <cstdlib>

#include "core/log.hpp"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <gdk/gdkx.h>

namespace mavelin::desktop {

namespace {

std::function<void()>& lost_handler() {
    static std::function<void()> end;
    return end;
}

// Xlib calls it once the connection is gone and ends the process should it return.
int on_connection_lost(Display*) {
    log::error_line("[Mavelin v9] the display went away; ending");
    if (const auto& end = lost_handler()) end();
    std::_Exit(1);
}

}  // namespace

void watch_display_loss() {
    if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) XSetIOErrorHandler(&on_connection_lost);
}

void on_display_lost(std::function<void()> end) { lost_handler() = std::move(end); }

}  // namespace mavelin::desktop
