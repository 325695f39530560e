/*
 * Reports a GTK window's geometry as JSON for the front end, and applies its size requests and
 * window drags. Sizes reach GTK unscaled, while the readers multiply GTK's logical values by the
 * whole-number scale factor. The caller keeps one SizeLimits per window, because the floor set by
 * one size request has to hold until the next.
 */
#include "shell/desktop/window_geometry.hpp"

#include <algorithm>

namespace mavelin::desktop {

void apply_size_limits(GtkWindow* window, const SizeLimits& limits) {
    GdkGeometry geometry{};
    // The smaller of configured minimum and floor wins: 800 with a floor of 320 gives 320, and
    // with the initial INT_MAX floor stays 800. An unset minimum of 0 becomes 1.
    geometry.min_width = std::max(1, std::min(limits.min_width, limits.floor_width));
    geometry.min_height = std::max(1, std::min(limits.min_height, limits.floor_height));
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
}

void set_logical_size(GtkWindow* window, SizeLimits& limits, int width, int height) {
    width = std::max(1, width);
    height = std::max(1, height);
    // The floor is replaced, not merely lowered: after a request for 320, one for 1000 brings a
    // configured minimum of 800 back.
    limits.floor_width = width;
    limits.floor_height = height;
    // The hints go first, as GTK would otherwise hold the resize to the previous, larger minimum.
    apply_size_limits(window, limits);
    gtk_window_resize(window, width, height);
}

int scale_factor(GtkWindow* window) { return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window))); }

namespace {

GdkRectangle frame(GtkWindow* window) {
    GdkRectangle r{};
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    // Only a mapped window has a frame to measure; until then GTK's own position and size stand
    // in, without the window manager's decorations.
    if (gdk && gtk_widget_get_mapped(GTK_WIDGET(window))) {
        gdk_window_get_frame_extents(gdk, &r);
    } else {
        gtk_window_get_position(window, &r.x, &r.y);
        gtk_window_get_size(window, &r.width, &r.height);
    }
    return r;
}

}  // namespace

json outer_position(GtkWindow* window) {
    GdkRectangle r = frame(window);
    int s = scale_factor(window);
    return {{"x", r.x * s}, {"y", r.y * s}};
}

json outer_size(GtkWindow* window) {
    GdkRectangle r = frame(window);
    int s = scale_factor(window);
    return {{"width", r.width * s}, {"height", r.height * s}};
}

json inner_size(GtkWindow* window) {
    int w = 0, h = 0;
    // Leaves out the window manager's decorations; 320 x 80 at scale 2 reports 640 x 160.
    gtk_window_get_size(window, &w, &h);
    int s = scale_factor(window);
    return {{"width", w * s}, {"height", h * s}};
}

bool is_minimized(GtkWindow* window) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    // An unrealized window has no GdkWindow and counts as not minimized.
    return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
}

json current_monitor(GtkWindow* window) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    if (!gdk) return nullptr;
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk);
    if (!monitor) return nullptr;
    GdkRectangle g{};
    gdk_monitor_get_geometry(monitor, &g);
    // The monitor's own scale applies here, not the window's.
    int s = std::max(1, gdk_monitor_get_scale_factor(monitor));
    const char* model = gdk_monitor_get_model(monitor);
    return {{"name", model ? json(model) : json(nullptr)},
            {"position", {{"x", g.x * s}, {"y", g.y * s}}},
            {"size", {{"width", g.width * s}, {"height", g.height * s}}},
            {"scaleFactor", s}};
}

void start_dragging(GtkWindow* window, const std::optional<PointerPress>& press) {
    PointerPress p = press.value_or(PointerPress{});
    // Without a recorded press the drag starts from the pointer's present position, with the
    // default button 1 and GDK_CURRENT_TIME; with no pointer device it starts from 0, 0.
    if (!press) {
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
        GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
        int x = 0, y = 0;
        if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
        p.root_x = x;
        p.root_y = y;
    }
    gtk_window_begin_move_drag(window, static_cast<gint>(p.button), static_cast<gint>(p.root_x),
                               static_cast<gint>(p.root_y), p.time);
}

}  // namespace mavelin::desktop
