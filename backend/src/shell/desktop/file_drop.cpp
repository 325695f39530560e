#include "shell/desktop/file_drop.hpp"

#include <algorithm>

namespace mavelin::desktop {

namespace {

// Where the drag's events go. Each is sent under its name written out in the call, where
// the generated API index finds it: names built at run time left them out of the index.
struct DropEvents {
    std::function<void(std::string_view, const json&)> send;
    void emit(std::string_view event, const json& payload) const { send(event, payload); }
};

struct DropState {
    DropEvents out;
    bool entered = false;
    bool asked = false;     // the paths were asked for and have not arrived yet
    bool dropping = false;  // the data asked for belongs to a drop
    json paths = json::array();
    int x = 0, y = 0;
    guint leave_source = 0;
};

GdkAtom uri_list() { return gdk_atom_intern_static_string("text/uri-list"); }

// An external drag of files: no source widget of ours, and a URI list on offer.
bool external_files(GdkDragContext* context) {
    if (gtk_drag_get_source_widget(context)) return false;
    for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
        if (GDK_POINTER_TO_ATOM(t->data) == uri_list()) return true;
    return false;
}

json position(GtkWidget* widget, int x, int y) {
    int s = std::max(1, gtk_widget_get_scale_factor(widget));
    return {{"x", x * s}, {"y", y * s}};
}

DropState* state_of(gpointer p) { return static_cast<DropState*>(p); }

void cancel_leave(DropState* s) {
    if (s->leave_source) {
        g_source_remove(s->leave_source);
        s->leave_source = 0;
    }
}

gboolean on_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer p) {
    if (!external_files(context)) return FALSE;
    DropState* s = state_of(p);
    cancel_leave(s);
    s->x = x;
    s->y = y;
    if (!s->entered && !s->asked) {
        s->asked = true;
        s->dropping = false;
        gtk_drag_get_data(widget, context, uri_list(), time);
    } else if (s->entered) {
        s->out.emit("window:drag-over", json{{"position", position(widget, x, y)}});
    }
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
}

gboolean on_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer p) {
    if (!external_files(context)) return FALSE;
    DropState* s = state_of(p);
    // GTK announces a leave right before every drop; that one is no leave.
    cancel_leave(s);
    s->x = x;
    s->y = y;
    s->dropping = true;
    s->asked = true;
    gtk_drag_get_data(widget, context, uri_list(), time);
    return TRUE;
}

void on_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint time,
             gpointer p) {
    DropState* s = state_of(p);
    if (!s->asked || !external_files(context)) return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    s->asked = false;
    const guchar* bytes = gtk_selection_data_get_data(data);
    gint length = gtk_selection_data_get_length(data);
    std::string text = bytes && length > 0 ? std::string(reinterpret_cast<const char*>(bytes), length) : "";
    s->paths = json(dropped_paths(text));
    if (s->dropping) {
        s->out.emit("window:drag-drop", json{{"paths", s->paths}, {"position", position(widget, s->x, s->y)}});
        s->entered = false;
        s->dropping = false;
        gtk_drag_finish(context, TRUE, FALSE, time);
        return;
    }
    s->entered = true;
    s->out.emit("window:drag-enter", json{{"paths", s->paths}, {"position", position(widget, s->x, s->y)}});
}

void on_leave(GtkWidget*, GdkDragContext* context, guint, gpointer p) {
    if (!external_files(context)) return;
    DropState* s = state_of(p);
    if (!s->entered && !s->asked) return;
    cancel_leave(s);
    s->leave_source = g_idle_add(
        [](gpointer p) -> gboolean {
            DropState* s = state_of(p);
            s->leave_source = 0;
            if (s->dropping) return G_SOURCE_REMOVE;
            s->entered = false;
            s->asked = false;
            s->out.emit("window:drag-leave", json::object());
            return G_SOURCE_REMOVE;
        },
        s);
}

}  // namespace

std::vector<std::string> dropped_paths(std::string_view uri_list_text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < uri_list_text.size()) {
        std::size_t end = uri_list_text.find('\n', start);
        std::string line(uri_list_text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        start = end == std::string_view::npos ? uri_list_text.size() : end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == '\0')) line.pop_back();
        if (line.empty() || line.front() == '#') continue;
        gchar* host = nullptr;
        gchar* path = g_filename_from_uri(line.c_str(), &host, nullptr);
        // The reader hands back the path whatever machine the address names; a file of
        // another machine is not the file of that path here.
        if (path && (!host || g_ascii_strcasecmp(host, "localhost") == 0 || g_ascii_strcasecmp(host, g_get_host_name()) == 0))
            out.emplace_back(path);
        g_free(host);
        g_free(path);
    }
    return out;
}

void take_file_drops(GtkWidget* widget, std::function<void(std::string_view, const json&)> emit) {
    auto* s = new DropState{};
    s->out.send = std::move(emit);
    g_object_set_data_full(G_OBJECT(widget), "mavelin-file-drops", s, [](gpointer p) {
        DropState* s = state_of(p);
        cancel_leave(s);
        delete s;
    });
    g_signal_connect(widget, "drag-motion", G_CALLBACK(on_motion), s);
    g_signal_connect(widget, "drag-drop", G_CALLBACK(on_drop), s);
    g_signal_connect(widget, "drag-data-received", G_CALLBACK(on_data), s);
    g_signal_connect(widget, "drag-leave", G_CALLBACK(on_leave), s);
}

}  // namespace mavelin::desktop
