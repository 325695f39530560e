#pragma once
// Sizes, positions and monitors of a GTK window in the units the front end expects:
// it sets sizes and positions in logical pixels and reads them back in physical pixels
// (logical times the scale factor).
#include <climits>
#include <optional>

#include <gtk/gtk.h>

#include "core/json.hpp"

namespace mavelin::desktop {

// The configured minimum binds resizing through the window frame only. The front end
// sizes the window below it itself (a 320 x 80 mini player, widths from 275), so each of
// its size requests lowers the floor to that size for as long as it stands.
struct SizeLimits {
    int min_width = 0, min_height = 0;
    int floor_width = INT_MAX, floor_height = INT_MAX;
};

// Applies the limits as the window's geometry hints; the window keeps no widget size
// request of its own, so the hints are the only minimum.
void apply_size_limits(GtkWindow* window, const SizeLimits& limits);
// Resizes to `width` x `height` logical pixels (at least 1 x 1), lowering the floor first.
void set_logical_size(GtkWindow* window, SizeLimits& limits, int width, int height);

int scale_factor(GtkWindow* window);
json outer_position(GtkWindow* window);  // {"x", "y"} of the frame, physical
json outer_size(GtkWindow* window);      // {"width", "height"} of the frame, physical
json inner_size(GtkWindow* window);      // {"width", "height"} of the content, physical
bool is_minimized(GtkWindow* window);
// {"name", "position": {"x", "y"}, "size": {"width", "height"}, "scaleFactor"}, physical;
// null before the window is on a screen.
json current_monitor(GtkWindow* window);

// The last primary-button press in a window, which a drag started from the page refers to.
struct PointerPress {
    guint button = 1;
    guint32 time = GDK_CURRENT_TIME;
    double root_x = 0, root_y = 0;
};
// Hands the window to the window manager's move at the pointer.
void start_dragging(GtkWindow* window, const std::optional<PointerPress>& press);

}  // namespace mavelin::desktop
