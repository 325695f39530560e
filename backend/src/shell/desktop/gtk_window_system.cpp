#include "shell/desktop/gtk_window_system.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include "app_config/access_control.hpp"
#include "assets/asset_body.hpp"
#include "assets/asset_table.hpp"
#include "core/atomic_file.hpp"
#include "ipc/command_dispatch.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/panic_hook.hpp"
#include "core/private_files.hpp"
#include "shell/desktop/display_loss.hpp"
#include "shell/desktop/file_dialog.hpp"
#include "shell/desktop/file_drop.hpp"
#include "shell/desktop/global_shortcuts.hpp"
#include "platform/number_format.hpp"
#include "platform/opener.hpp"
#include "shell/desktop/window_geometry.hpp"
#include "platform/folders.hpp"
#include "platform/session_bus.hpp"
#include "shell/player_page.hpp"
#include "shell/shell_operation.hpp"
#include "shell/window_background.hpp"
#include "shell/window_snap.hpp"
#include "settings/webview_profile.hpp"

namespace mavelin::desktop {

using platform::open_with_system;
using platform::reveal_item_in_dir;

namespace {

constexpr const char* kScheme = "mavelin";
constexpr std::string_view kOrigin = "mavelin://app";

// The thread that opened the display: the toolkit's and the web views' only thread.
std::atomic<std::thread::id> toolkit_thread;

// Runs `f` once on the main loop. On the toolkit's thread it runs at once; from any other
// thread it waits for the loop. The loop's own hand-off would run it on the sending thread
// whenever no loop holds the context (set-up before the loop, the exit after it), where
// the web view aborts the program: the player's first or last events did so.
void on_main(std::function<void()> f) {
    if (std::this_thread::get_id() == toolkit_thread.load()) {
        try {
            f();
        } catch (const std::exception& e) {
            report_panic(fmt::format("main loop task: {}", e.what()));
        }
        return;
    }
    auto* heap = new std::function<void()>(std::move(f));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            auto* fn = static_cast<std::function<void()>*>(p);
            try {
                (*fn)();
            } catch (const std::exception& e) {
                report_panic(fmt::format("main loop task: {}", e.what()));
            }
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
    std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    if (!uri.starts_with(kOrigin) || (uri.size() > kOrigin.size() && uri[kOrigin.size()] != '/')) {
        GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown origin");
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
        return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    const assets::Asset* asset = assets::find_asset(path && *path ? path : "/");
    std::string body;
    try {
        if (!asset) throw Error("not found");
        // WebKit does not undo a content encoding on a custom scheme, so decode here.
        body = assets::decoded_body(*asset);
    } catch (const std::exception& e) {
        GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_FAILED, "%s", e.what());
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
        return;
    }
    auto size = static_cast<gint64>(body.size());
    auto* owned = new std::string(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    g_object_unref(stream);
    std::string mime(asset->mime);
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Cache-Control", "no-cache");
    if (asset->mime.starts_with("text/html")) {
        std::string csp(assets::content_security_policy());
        soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

// Every window's icon in the taskbar and the window switcher: the product logo of the
// bundle, at the sizes those draw. Without it the frameless window shows the desktop's
// generic icon. A logo that does not decode leaves that, and is logged.
void set_window_icon() {
    const assets::Asset* logo = assets::find_asset("/logo.png");
    // An unknown path yields the page; only the logo itself will do.
    if (!logo || logo->path != "/logo.png") return;
    GdkPixbuf* full = nullptr;
    try {
        const std::string png = assets::decoded_body(*logo);
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
        if (!loader) return;
        GError* err = nullptr;
        // A failed write closes the loader itself.
        if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), &err) &&
            gdk_pixbuf_loader_close(loader, &err)) {
            full = gdk_pixbuf_loader_get_pixbuf(loader);
            if (full) g_object_ref(full);
        }
        if (err) {
            log::error("[Mavelin v9] window icon: {}", err->message);
            g_error_free(err);
        }
        g_object_unref(loader);
    } catch (const std::exception& e) {
        log::error("[Mavelin v9] window icon: {}", e.what());
    }
    if (!full) return;
    GList* icons = nullptr;
    for (int size : {16, 32, 48, 64, 128, 256})
        if (GdkPixbuf* scaled = gdk_pixbuf_scale_simple(full, size, size, GDK_INTERP_BILINEAR))
            icons = g_list_append(icons, scaled);
    gtk_window_set_default_icon_list(icons);
    g_list_free_full(icons, g_object_unref);
    g_object_unref(full);
}

class GtkWindowSystem;

struct Window {
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    GtkWindowSystem* owner = nullptr;
    // The window's own background rule; its style context holds the reference.
    GtkCssProvider* background = nullptr;
    SizeLimits limits;
    std::optional<PointerPress> last_press;
    int reported_width = -1, reported_height = -1;
    // A close waits for the page's answer (see ask_before_close); `closing` lets the close
    // that follows it through, and `close_asked` is the number of the question waited for,
    // so that the answer or time-out of an earlier one (or another window's of the same
    // label) closes nothing.
    bool asking_close = false;
    bool closing = false;
    unsigned close_asked = 0;
};

// How long a close waits for a page that does not answer (hung, or its save stuck) before
// the window goes all the same.
constexpr guint kCloseAnswerSeconds = 10;

// Labels as the front end writes them ("main", "panel-forYou"): letters, digits and - _ / :.
bool valid_label(std::string_view label) {
    if (label.empty() || label.size() > 128) return false;
    return std::all_of(label.begin(), label.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '/' || c == ':';
    });
}

// A page of the application: "/", "/?panel=queue", "index.html". Nothing with a scheme or
// another host.
std::string app_path(std::string_view url) {
    if (url.empty()) return "/";
    if (url.find(':') != std::string_view::npos && url.find(':') < url.find_first_of("/?#"))
        throw Error(fmt::format("a window shows a page of the application, not {}", url));
    if (url.starts_with("//") || url.find('\\') != std::string_view::npos)
        throw Error(fmt::format("a window shows a page of the application, not {}", url));
    return url.front() == '/' ? std::string(url) : "/" + std::string(url);
}

class GtkWindowSystem final : public shell::WindowSystem {
public:
    explicit GtkWindowSystem(const shell::AppContext& ctx) : ctx_(ctx) {
        automation_ = platform::env_nonempty("MAVELIN_AUTOMATION").value_or("") == "1";
        web_context_ = make_web_context();
        set_window_icon();
        webkit_web_context_register_uri_scheme(web_context_, kScheme, serve_asset, nullptr, nullptr);
        auto* security = webkit_web_context_get_security_manager(web_context_);
        webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
        if (automation_) {
            webkit_web_context_set_automation_allowed(web_context_, TRUE);
            g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), this);
        }
        shortcuts_ = std::make_unique<GlobalShortcuts>([this](const std::string& shortcut) {
            // Emitted through a named object, as every event is, so the API index lists it.
            GtkWindowSystem& self = *this;
            self.emit("global-shortcut:pressed", json{{"shortcut", shortcut}, {"state", "Pressed"}});
        });
    }

    void emit_to_windows(std::string_view event, const json& payload) noexcept override {
        emit_to(std::nullopt, event, payload);
    }

    // To one window, or to all with no label. Any thread; never throws.
    void emit_to(std::optional<std::string> only, std::string_view event, const json& payload) noexcept {
        try {
            std::string script = fmt::format("window.__mavelinEvent && window.__mavelinEvent({}, {});",
                                             dump(json(std::string(event))), dump(payload));
            on_main([this, only = std::move(only), script = std::move(script)] {
                for (auto& [label, w] : windows_)
                    if (!only || *only == label)
                        webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()),
                                                            nullptr, nullptr, nullptr, nullptr, nullptr);
            });
        } catch (...) {
        }
    }

    bool has_window(std::string_view label) override { return find(label) != nullptr; }
    void show(std::string_view label) override {
        if (auto* w = find(label)) gtk_widget_show(w->window);
    }
    void unminimize(std::string_view label) override {
        if (auto* w = find(label)) gtk_window_deiconify(GTK_WINDOW(w->window));
    }
    void focus(std::string_view label) override {
        // Presenting a hidden window would show it; focusing must not.
        if (auto* w = find(label); w && gtk_widget_get_visible(w->window)) gtk_window_present(GTK_WINDOW(w->window));
    }

    void post(std::function<void()> task) override { on_main(std::move(task)); }

    void request_exit(int code) override {
        on_main([this, code] {
            if (exit_code_) return;
            exit_code_ = code;
            if (loop_running_) gtk_main_quit();
        });
    }

    void set_display_lost(std::function<void()> end) override { on_display_lost(std::move(end)); }

    bool has_tray() const noexcept override { return true; }

    void build_tray(shell::TrayContent tray) override {
        namespace fs = std::filesystem;
        // The tray host reads the image from a file. A cache folder that cannot take it (a
        // full disk, a folder the user cannot write) must not keep the player from starting:
        // a folder of this user's alone takes it then. A fixed name in the shared temporary
        // folder would be whoever's made it first: another user's program, or a link of
        // theirs, and this start would write there or fail.
        // An image an earlier start left there is taken as it is: on a full disk even a copy
        // of the same bytes finds no room, and the player would not start. Only a file of
        // our own that no one else may change, never one a link leads to.
        const auto already_there = [&tray](const fs::path& file) {
            const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) return false;
            struct stat st {};
            std::string bytes(tray.png.size() + 1, '\0');
            ssize_t n = -1;
            if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0)
                n = ::pread(fd, bytes.data(), bytes.size(), 0);
            ::close(fd);
            return n == static_cast<ssize_t>(tray.png.size()) && std::string_view(bytes).substr(0, n) == tray.png;
        };
        // Written under a temporary name and renamed: a link left at the image's name is
        // replaced, not followed.
        const auto written = [&](const fs::path& dir) {
            std::error_code ec;
            create_private_folders(dir, ec);
            const fs::path file = dir / "mavelin-tray.png";
            if (already_there(file)) return true;
            return !write_file_atomically(file, tray.png);
        };
        const auto cache = platform::app_cache_dir();
        fs::path dir = cache ? *cache / "tray" : fs::path();
        if (!cache || !written(dir)) {
            const auto private_temp = platform::private_temp_folder(platform::TempFiles::small);
            if (!private_temp || !written(private_temp.value() / "tray"))
                throw Error(fmt::format("tray icon: cannot write {}{}",
                                        ((cache ? dir : private_temp ? private_temp.value() / "tray" : fs::path()) /
                                         "mavelin-tray.png")
                                            .string(),
                                        private_temp ? std::string() : "; " + private_temp.error()));
            dir = private_temp.value() / "tray";
        }
        tray_ = std::move(tray);
        GtkWidget* menu = gtk_menu_new();
        for (const auto& entry : tray_.entries) {
            GtkWidget* item;
            if (entry.separator()) {
                item = gtk_separator_menu_item_new();
            } else {
                item = gtk_menu_item_new_with_label(entry.label.c_str());
                g_object_set_data_full(G_OBJECT(item), "mavelin-id", g_strdup(entry.id.c_str()), g_free);
                g_signal_connect(item, "activate", G_CALLBACK(on_tray_item), this);
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
        }
        gtk_widget_show_all(menu);
        tray_menu_ = menu;
        std::string icon_file = (dir / "mavelin-tray.png").string();
        tray_dir_ = dir.string();
        if (status_notifier_host_present()) {
            make_indicator();
            return;
        }
        // No StatusNotifier host (a plain X11 tray or none): the XEmbed status icon,
        // which also reports double clicks.
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        status_icon_ = gtk_status_icon_new_from_file(icon_file.c_str());
        if (!status_icon_) throw Error("tray icon: the status icon could not be created");
        gtk_status_icon_set_tooltip_text(status_icon_, tray_.tooltip.c_str());
        gtk_status_icon_set_title(status_icon_, tray_.tooltip.c_str());
        g_signal_connect(status_icon_, "popup-menu", G_CALLBACK(on_status_icon_menu), this);
        g_signal_connect(status_icon_, "button-press-event", G_CALLBACK(on_status_icon_press), this);
        gtk_status_icon_set_visible(status_icon_, TRUE);
        G_GNUC_END_IGNORE_DEPRECATIONS
        // Started with the session, the program often comes up before the panel: a panel
        // that shows only StatusNotifier items would then show no icon for the whole run.
        // The icon moves over to it once its host is there.
        if (!platform::session_bus_absent())
            host_watch_.id = g_bus_watch_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher",
                                              G_BUS_NAME_WATCHER_FLAGS_NONE, on_host_appeared, nullptr, this, nullptr);
    }

    // Throws mavelin::Error when the indicator cannot be created.
    void make_indicator() {
        indicator_ = app_indicator_new_with_path(std::string(platform::kAppId).c_str(), "mavelin-tray",
                                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS, tray_dir_.c_str());
        if (!indicator_) throw Error("tray icon: the indicator could not be created");
        app_indicator_set_title(indicator_, tray_.tooltip.c_str());
        app_indicator_set_menu(indicator_, GTK_MENU(tray_menu_));
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    }

    static void on_host_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer p) {
        auto* self = static_cast<GtkWindowSystem*>(p);
        if (self->indicator_) return;
        try {
            self->make_indicator();
        } catch (const Error& e) {
            log::error("[Mavelin v9] {}; the tray icon stays where it was", e.what());
            return;
        }
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        if (self->status_icon_) gtk_status_icon_set_visible(self->status_icon_, FALSE);
        G_GNUC_END_IGNORE_DEPRECATIONS
    }

    void run_operation(const shell::Operation& op, ipc::Responder r) override {
        if (auto it = app_operations().find(op.name); it != app_operations().end()) return it->second(*this, op, r);
        Window* w = find(op.target);
        if (!w) throw Error(fmt::format("No window with the label {}", op.target));
        if (auto it = window_operations().find(op.name); it != window_operations().end())
            return it->second(*this, op, r, *w, GTK_WINDOW(w->window));
        r.reject(shell::unsupported_text(op.name));
    }

    // The operations by name: those that need no window, and those on the window the
    // operation names (looked up first; a missing one fails before the name is judged).
    using AppOperation = void (*)(GtkWindowSystem&, const shell::Operation&, ipc::Responder&);
    using WindowOperation = void (*)(GtkWindowSystem&, const shell::Operation&, ipc::Responder&, Window&, GtkWindow*);

    static const std::unordered_map<std::string_view, AppOperation>& app_operations() {
        static const std::unordered_map<std::string_view, AppOperation> table{
            {"webview:create_webview_window",
             [](GtkWindowSystem& self, const shell::Operation& op, ipc::Responder& r) {
                 r.resolve_json(json{{"label", self.create_from(op)}});
             }},
            {"window:get_all_windows",
             [](GtkWindowSystem& self, const shell::Operation&, ipc::Responder& r) {
                 json labels = json::array();
                 for (const auto& [label, w] : self.windows_) labels.push_back(label);
                 r.resolve_json(labels);
             }},
            {"global-shortcut:register",
             [](GtkWindowSystem& self, const shell::Operation& op, ipc::Responder& r) {
                 // {"shortcuts": [...]} or one {"shortcut"}; those before a failing one stay registered.
                 json list = op.args.contains("shortcuts") ? op.args["shortcuts"]
                                                           : json::array({shell::text_arg(op, "shortcut")});
                 bool texts = list.is_array() && !list.empty() &&
                              std::all_of(list.begin(), list.end(), [](const json& s) { return s.is_string(); });
                 if (!texts)
                     throw Error(
                         "invalid args `shortcuts` for operation `global-shortcut:register`: expected a list of texts");
                 for (const json& s : list) self.shortcuts_->register_shortcut(s.get<std::string>());
                 r.resolve_json(nullptr);
             }},
            {"global-shortcut:unregister_all",
             [](GtkWindowSystem& self, const shell::Operation&, ipc::Responder& r) {
                 self.shortcuts_->unregister_all();
                 r.resolve_json(nullptr);
             }},
            {"opener:open_url",
             [](GtkWindowSystem&, const shell::Operation& op, ipc::Responder& r) {
                 open_with_system(shell::text_arg(op, "url"));
                 r.resolve_json(nullptr);
             }},
            {"opener:reveal_item_in_dir",
             [](GtkWindowSystem&, const shell::Operation& op, ipc::Responder& r) {
                 std::string path = shell::text_arg(op, "path");
                 std::error_code ec;
                 if (!std::filesystem::path(path).is_absolute() || !std::filesystem::exists(path, ec))
                     throw Error(fmt::format("Path not found: {}", path));
                 reveal_item_in_dir(path);
                 r.resolve_json(nullptr);
             }},
        };
        return table;
    }

    static const std::unordered_map<std::string_view, WindowOperation>& window_operations() {
        using Op = const shell::Operation&;
        using R = ipc::Responder&;
        auto file_dialog = [](GtkWindowSystem&, Op op, R r, Window&, GtkWindow* win) {
            show_file_dialog(dialog_request(op.name == "dialog:save", op.args), win, [r](bool ok, const json& v) {
                if (ok)
                    r.resolve_json(v);
                else
                    r.reject(v.get<std::string>());
            });
        };
        static const std::unordered_map<std::string_view, WindowOperation> table{
            {"dialog:open", file_dialog},
            {"dialog:save", file_dialog},
            {"window:set_size",
             [](GtkWindowSystem&, Op op, R r, Window& w, GtkWindow* win) {
                 set_logical_size(win, w.limits, shell::pixel_arg(op, "width"), shell::pixel_arg(op, "height"));
                 r.resolve_json(nullptr);
             }},
            {"window:set_position",
             [](GtkWindowSystem&, Op op, R r, Window&, GtkWindow* win) {
                 gtk_window_move(win, shell::pixel_arg(op, "x"), shell::pixel_arg(op, "y"));
                 r.resolve_json(nullptr);
             }},
            {"window:outer_position",
             [](GtkWindowSystem&, Op, R r, Window&, GtkWindow* win) { r.resolve_json(outer_position(win)); }},
            {"window:outer_size", [](GtkWindowSystem&, Op, R r, Window&, GtkWindow* win) { r.resolve_json(outer_size(win)); }},
            {"window:inner_size", [](GtkWindowSystem&, Op, R r, Window&, GtkWindow* win) { r.resolve_json(inner_size(win)); }},
            {"window:scale_factor",
             [](GtkWindowSystem&, Op, R r, Window&, GtkWindow* win) { r.resolve_json(scale_factor(win)); }},
            {"window:minimize",
             [](GtkWindowSystem&, Op, R r, Window&, GtkWindow* win) {
                 // The frameless window's own button: the window manager does the rest, and
                 // the page reads the new state back through window:is_minimized.
                 gtk_window_iconify(win);
                 r.resolve_json(nullptr);
             }},
            {"window:is_minimized",
             [](GtkWindowSystem&, Op, R r, Window&, GtkWindow* win) { r.resolve_json(is_minimized(win)); }},
            {"window:current_monitor",
             [](GtkWindowSystem&, Op, R r, Window&, GtkWindow* win) { r.resolve_json(current_monitor(win)); }},
            {"window:start_dragging",
             [](GtkWindowSystem&, Op, R r, Window& w, GtkWindow* win) {
                 start_dragging(win, w.last_press);
                 r.resolve_json(nullptr);
             }},
            {"window:set_focus",
             [](GtkWindowSystem& self, Op, R r, Window& w, GtkWindow*) {
                 self.focus(w.label);
                 r.resolve_json(nullptr);
             }},
            {"window:close",
             [](GtkWindowSystem&, Op, R r, Window&, GtkWindow* win) {
                 // As the frame's close button: the page is asked, then the close request is
                 // announced and the window goes.
                 gtk_window_close(win);
                 r.resolve_json(nullptr);
             }},
        };
        return table;
    }

    int run(App& app, const std::function<void()>& ready) override {
        app_ = &app;
        // The first windows wait unmapped for the settings: mapped before, they would show
        // the default theme's colour (or the toolkit's white) until the page's first frame.
        std::vector<std::string> shown;
        for (const auto& cfg : ctx_.windows) {
            create_window(cfg, false);
            if (cfg.visible) shown.push_back(cfg.label);
        }
        ready();
        for (auto& [label, w] : windows_) paint_background(*w);
        for (const auto& label : shown)
            if (auto* w = find(label)) gtk_widget_show(w->window);
        if (!exit_code_ && !windows_.empty()) {
            loop_running_ = true;
            gtk_main();
            loop_running_ = false;
        }
        return exit_code_.value_or(0);
    }

private:
    // The web view's stored values live in the profile folder that the start-up carries
    // over between identifiers.
    static WebKitWebContext* make_web_context() {
        auto local = platform::local_base();
        if (!local) return webkit_web_context_new();
        std::filesystem::path profile = webview_profile_dir(*local);
        // It holds the pages' cookies and stored state, and the web view would make the
        // folders it misses readable by every local user. Failing that, it makes them.
        std::error_code private_ec;
        create_private_folders(profile, private_ec);
        std::string base = profile.string();
        std::string local_storage = (profile / std::string(kLocalStorageFolder)).string();
        std::string indexeddb = (profile / std::string(kIndexedDbFolder)).string();
        // Its HTTP cache keeps what the pages fetched and from which servers: made the same way.
        const std::filesystem::path cache_folder = platform::app_cache_dir().value_or(profile) / "webkit";
        create_private_folders(cache_folder, private_ec);
        std::string cache = cache_folder.string();
        WebKitWebsiteDataManager* data = WEBKIT_WEBSITE_DATA_MANAGER(
            g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", base.c_str(), "base-cache-directory",
                         cache.c_str(), "local-storage-directory", local_storage.c_str(), "indexeddb-directory",
                         indexeddb.c_str(), nullptr));
        WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(data);
        g_object_unref(data);
        return ctx;
    }

    Window* find(std::string_view label) {
        auto it = windows_.find(std::string(label));
        return it == windows_.end() ? nullptr : it->second.get();
    }

    void emit(std::string_view event, const json& payload) {
        if (app_) app_->emit(event, payload);
    }

    std::string create_from(const shell::Operation& op) {
        shell::WindowConfig cfg;
        cfg.label = shell::text_arg(op, "label");
        cfg.url = app_path(shell::optional_text_arg(op, "url").value_or("/"));
        cfg.title = shell::optional_text_arg(op, "title").value_or("");
        cfg.width = shell::optional_pixel_arg(op, "width").value_or(800);
        cfg.height = shell::optional_pixel_arg(op, "height").value_or(600);
        if (auto x = shell::optional_pixel_arg(op, "x")) cfg.x = *x;
        if (auto y = shell::optional_pixel_arg(op, "y")) cfg.y = *y;
        cfg.center = shell::bool_arg(op, "center", false);
        cfg.decorated = shell::bool_arg(op, "decorations", true);
        cfg.resizable = shell::bool_arg(op, "resizable", true);
        cfg.visible = shell::bool_arg(op, "visible", true);
        cfg.focus = shell::bool_arg(op, "focus", true);
        cfg.title_from_page = true;
        if (cfg.width < 1 || cfg.height < 1) throw Error("a window needs a positive width and height");
        create_window(cfg);
        return cfg.label;
    }

    void create_window(const shell::WindowConfig& cfg, bool map = true) {
        if (!valid_label(cfg.label)) throw Error(fmt::format("Invalid window label: {}", cfg.label));
        if (find(cfg.label)) throw Error(fmt::format("A window with the label {} already exists", cfg.label));
        auto w = std::make_unique<Window>();
        w->label = cfg.label;
        w->owner = this;
        w->limits = SizeLimits{.min_width = cfg.min_width, .min_height = cfg.min_height};
        w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        GtkWindow* win = GTK_WINDOW(w->window);
        gtk_window_set_title(win, cfg.title.c_str());
        gtk_window_set_default_size(win, cfg.width, cfg.height);
        // The minimum lives in the geometry hints alone (see SizeLimits): a widget size
        // request would also block the front end's own smaller sizes.
        if (cfg.min_width > 0 || cfg.min_height > 0) apply_size_limits(win, w->limits);
        gtk_window_set_decorated(win, cfg.decorated);
        gtk_window_set_resizable(win, cfg.resizable);
        gtk_window_set_focus_on_map(win, cfg.focus);
        if (cfg.x && cfg.y)
            gtk_window_move(win, *cfg.x, *cfg.y);
        else if (cfg.center)
            gtk_window_set_position(win, GTK_WIN_POS_CENTER);

        WebKitUserContentManager* ucm = webkit_user_content_manager_new();
        webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "ipc", nullptr);
        g_signal_connect(ucm, "script-message-with-reply-received::ipc", G_CALLBACK(on_ipc), w.get());
        // The page learns its own window's label before any of its scripts runs.
        std::string label_script = fmt::format(
            "Object.defineProperty(window, '__mavelinWindow', {{value: Object.freeze({{label: {}}})}});",
            dump(json(cfg.label)));
        WebKitUserScript* script =
            webkit_user_script_new(label_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(ucm, script);
        webkit_user_script_unref(script);
        w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                               "user-content-manager", ucm, "is-controlled-by-automation",
                                               automation_ ? TRUE : FALSE, nullptr));
        g_object_unref(ucm);
        paint_background(*w);
        g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w.get());
        if (cfg.title_from_page)
            g_signal_connect(w->view, "notify::title", G_CALLBACK(on_page_title), w->window);
        g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
        g_signal_connect(w->view, "button-press-event", G_CALLBACK(on_button_press), w.get());
        // Dropped files are the window's own business: their events go to it alone.
        take_file_drops(GTK_WIDGET(w->view), [this, label = cfg.label](std::string_view event, const json& payload) {
            json p = payload;
            p["label"] = label;
            emit_to(label, event, p);
        });
        // window.close() from the page (or a driver closing the window) closes it.
        g_signal_connect(w->view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer win) {
                             gtk_window_close(GTK_WINDOW(win));
                         }),
                         w->window);
        gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
        g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w.get());
        g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w.get());
        g_signal_connect(w->window, "focus-in-event", G_CALLBACK(on_focus_change), w.get());
        g_signal_connect(w->window, "focus-out-event", G_CALLBACK(on_focus_change), w.get());
        g_signal_connect(w->window, "configure-event", G_CALLBACK(on_configure), w.get());
        webkit_web_view_load_uri(w->view, fmt::format("{}{}", kOrigin, cfg.url).c_str());
        gtk_widget_show(GTK_WIDGET(w->view));
        if (cfg.visible && map) gtk_widget_show(w->window);
        windows_.emplace(cfg.label, std::move(w));
    }

    // The theme's colour until the page paints its own, in the view and in the window
    // behind it (which the toolkit paints first, in its own light colour).
    void paint_background(Window& w) {
        GdkRGBA rgba;
        const std::string colour(app_ ? shell::window_background(*app_) : shell::theme_background({}));
        if (!gdk_rgba_parse(&rgba, colour.c_str())) return;
        webkit_web_view_set_background_color(w.view, &rgba);
        if (!w.background) {
            w.background = gtk_css_provider_new();
            gtk_style_context_add_provider(gtk_widget_get_style_context(w.window), GTK_STYLE_PROVIDER(w.background),
                                           GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
            g_object_unref(w.background);
        }
        gtk_css_provider_load_from_data(w.background, fmt::format("window {{ background-color: {}; }}", colour).c_str(),
                                        -1, nullptr);
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer p) {
        auto* w = static_cast<Window*>(p);
        GtkWindowSystem& self = *w->owner;
        if (!w->closing && self.ask_before_close(*w)) return TRUE;
        self.emit("window:close-requested", json{{"label", w->label}});
        return FALSE;
    }

    // The page of a closing window is asked first: an edit of the playlist waits half a
    // second for its save, and a window gone at once took the edit along. The page answers
    // through window.__mavelinBeforeClose (a promise of whether it may close); the window
    // goes once it answers anything but false, when it has no such answer, fails, or keeps
    // silent for kCloseAnswerSeconds. False keeps it open (its save was refused, which the
    // page shows). A page not of the application is not asked. Answers whether the close
    // waits.
    bool ask_before_close(Window& w) {
        if (w.asking_close) return true;
        const char* uri = webkit_web_view_get_uri(w.view);
        if (!uri || !std::string_view(uri).starts_with(fmt::format("{}/", kOrigin))) return false;
        w.asking_close = true;
        const unsigned asked = w.close_asked = ++close_questions_;
        static constexpr std::string_view kAsk =
            "const ask = window.__mavelinBeforeClose;"
            "return typeof ask === 'function' ? (await ask()) !== false : true;";
        webkit_web_view_call_async_javascript_function(
            w.view, kAsk.data(), static_cast<gssize>(kAsk.size()), nullptr, nullptr, nullptr, nullptr,
            [](GObject* view, GAsyncResult* result, gpointer data) {
                std::unique_ptr<CloseQuestion> q(static_cast<CloseQuestion*>(data));
                GError* err = nullptr;
                JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &err);
                const bool keep = v && jsc_value_is_boolean(v) && !jsc_value_to_boolean(v);
                if (v) g_object_unref(v);
                if (err) g_error_free(err);
                q->self->close_answered(q->label, q->asked, !keep);
            },
            new CloseQuestion{this, w.label, asked});
        g_timeout_add_seconds_full(
            G_PRIORITY_DEFAULT, kCloseAnswerSeconds,
            [](gpointer data) -> gboolean {
                const auto* q = static_cast<CloseQuestion*>(data);
                q->self->close_answered(q->label, q->asked, true);
                return G_SOURCE_REMOVE;
            },
            new CloseQuestion{this, w.label, asked}, [](gpointer data) { delete static_cast<CloseQuestion*>(data); });
        return true;
    }

    struct CloseQuestion {
        GtkWindowSystem* self;
        std::string label;
        unsigned asked;
    };

    // The answer to question `asked` of the window `label`, if it is still open and waiting for it.
    void close_answered(const std::string& label, unsigned asked, bool go) {
        Window* w = find(label);
        if (!w || !w->asking_close || w->close_asked != asked) return;
        w->asking_close = false;
        if (!go) return;
        w->closing = true;
        gtk_window_close(GTK_WINDOW(w->window));
    }

    static void on_destroy(GtkWidget*, gpointer p) {
        auto* w = static_cast<Window*>(p);
        GtkWindowSystem& self = *w->owner;
        std::string label = w->label;
        // The view may outlive its window for a moment; nothing of it may reach `w` again.
        g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(w->view), w);
        g_signal_handlers_disconnect_by_data(w->view, w);
        g_signal_handlers_disconnect_by_data(w->window, w);
        self.windows_.erase(label);  // `w` is gone from here on
        self.emit("window:destroyed", json{{"label", label}});
        // The pop-out windows end with the application: closing the main window, or the
        // last window, is an exit request with code 0.
        if (label == "main" || self.windows_.empty()) self.request_exit(0);
    }

    static gboolean on_focus_change(GtkWidget*, GdkEventFocus* event, gpointer p) {
        auto* w = static_cast<Window*>(p);
        GtkWindowSystem& self = *w->owner;
        self.emit("window:focus-changed", json{{"label", w->label}, {"focused", event->in != 0}});
        return FALSE;
    }

    static gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer p) {
        auto* w = static_cast<Window*>(p);
        if (event->width != w->reported_width || event->height != w->reported_height) {
            w->reported_width = event->width;
            w->reported_height = event->height;
            int s = std::max(1, gtk_widget_get_scale_factor(widget));
            GtkWindowSystem& self = *w->owner;
            self.emit("window:resized",
                      json{{"label", w->label}, {"width", event->width * s}, {"height", event->height * s}});
        }
        return FALSE;
    }

    static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer p) {
        if (event->type == GDK_BUTTON_PRESS && event->button == 1)
            static_cast<Window*>(p)->last_press = PointerPress{event->button, event->time, event->x_root, event->y_root};
        return FALSE;
    }

    // A page without a title of its own (still loading, or its title taken out) leaves the
    // window's as it is.
    static void on_page_title(WebKitWebView* view, GParamSpec*, gpointer win) {
        const gchar* title = webkit_web_view_get_title(view);
        if (title && *title) gtk_window_set_title(GTK_WINDOW(win), title);
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer p) {
        if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_FINISHED)
            shell::install_window_snap(static_cast<Window*>(p)->label);
    }

    // Links meant for a new window, or clicked with Ctrl or Shift, go to the system's
    // handler when the opener would open them for the page (web, mail or phone links).
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer) {
        if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
            return FALSE;
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
        guint mods = webkit_navigation_action_get_modifiers(action);
        bool modified_click = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                              (mods & (GDK_CONTROL_MASK | GDK_SHIFT_MASK));
        if (!new_window && !modified_click) return FALSE;
        std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (!app_config::url_allowed(uri)) return FALSE;
        try {
            open_with_system(uri);
        } catch (const std::exception& e) {
            log::error("[Mavelin v9] {}", e.what());
        }
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    struct Reply {
        JSCContext* context;
        WebKitScriptMessageReply* reply;
        std::string json_text;
    };

    static gboolean on_ipc(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer p) {
        auto* win = static_cast<Window*>(p);
        GtkWindowSystem* self = win->owner;
        JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
        webkit_script_message_reply_ref(reply);
        auto answer = [context, reply](bool ok, std::string text) {
            auto* r = new Reply{context, reply,
                                ok ? fmt::format(R"({{"ok":true,"value":{}}})", text)
                                   : fmt::format(R"({{"ok":false,"error":{}}})", text)};
            g_main_context_invoke_full(
                nullptr, G_PRIORITY_DEFAULT,
                [](gpointer d) -> gboolean {
                    auto* r = static_cast<Reply*>(d);
                    JSCValue* v = jsc_value_new_from_json(r->context, r->json_text.c_str());
                    webkit_script_message_reply_return_value(r->reply, v);
                    g_object_unref(v);
                    return G_SOURCE_REMOVE;
                },
                r,
                [](gpointer d) {
                    auto* r = static_cast<Reply*>(d);
                    webkit_script_message_reply_unref(r->reply);
                    g_object_unref(r->context);
                    delete r;
                });
        };
        ipc::Responder responder(answer);
        ipc::Call call;
        call.app = self->app_;
        call.responder = responder;
        try {
            gchar* text = jsc_value_to_json(value, 0);
            std::string s = text ? text : "";
            g_free(text);
            json msg = parse_strict(s);
            // Only the application's own pages reach the back end; a page the view may
            // have been led to elsewhere gets nothing.
            const char* uri = webkit_web_view_get_uri(win->view);
            bool own_page = uri && std::string_view(uri).starts_with(fmt::format("{}/", kOrigin));
            if (shell::is_operation_message(msg)) {
                shell::run_operation(*self, shell::parse_operation(msg, win->label), own_page, responder);
                return TRUE;
            }
            if (!own_page) throw Error("calls are only taken from the application's own pages");
            if (!msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string())
                throw Error("a call needs {\"cmd\": name, \"args\": {...}}");
            call.name = msg["cmd"].get<std::string>();
            call.args = msg.contains("args") && !msg["args"].is_null() ? msg["args"] : json::object();
            // The main window is the player; a pop-out forwards its plays there.
            if (win->label != "main" && shell::is_play_session_write(call.name))
                throw Error("Dieses Fenster spielt nicht: der Player ist das Hauptfenster");
        } catch (const std::exception& e) {
            responder.reject(e.what());
            return TRUE;
        }
        ipc::dispatch_or_reject(std::move(call));
        return TRUE;
    }

    static bool status_notifier_host_present() {
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (!bus) return false;
        GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        g_object_unref(bus);
        if (!r) return false;
        gboolean has = FALSE;
        g_variant_get(r, "(b)", &has);
        g_variant_unref(r);
        return has;
    }

    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    static void on_status_icon_menu(GtkStatusIcon*, guint button, guint time, gpointer p) {
        auto* self = static_cast<GtkWindowSystem*>(p);
        gtk_menu_popup(GTK_MENU(self->tray_menu_), nullptr, nullptr, gtk_status_icon_position_menu, self->status_icon_,
                       button, time);
    }
    G_GNUC_END_IGNORE_DEPRECATIONS

    static gboolean on_status_icon_press(GtkStatusIcon*, GdkEventButton* event, gpointer p) {
        auto* self = static_cast<GtkWindowSystem*>(p);
        if (!self->tray_.on_icon) return FALSE;
        self->tray_.on_icon(event->type == GDK_2BUTTON_PRESS ? shell::TrayIconEvent::DoubleClick
                                                                  : shell::TrayIconEvent::Click);
        return FALSE;
    }

    static void on_tray_item(GtkMenuItem* item, gpointer p) {
        auto* self = static_cast<GtkWindowSystem*>(p);
        const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "mavelin-id"));
        if (id && self->tray_.on_menu) self->tray_.on_menu(id);
    }

    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer p) {
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, "mavelin_v9");
        webkit_application_info_set_version(info, 9, 1, 4);
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), p);
    }

    // The driver works on the real main window rather than on a window of its own.
    static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer p) {
        auto* self = static_cast<GtkWindowSystem*>(p);
        Window* w = self->find("main");
        return w ? w->view : nullptr;
    }

    shell::AppContext ctx_;
    bool automation_ = false;
    WebKitWebContext* web_context_ = nullptr;
    std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
    std::unique_ptr<GlobalShortcuts> shortcuts_;
    unsigned close_questions_ = 0;
    App* app_ = nullptr;
    std::optional<int> exit_code_;
    bool loop_running_ = false;
    AppIndicator* indicator_ = nullptr;
    GtkStatusIcon* status_icon_ = nullptr;
    GtkWidget* tray_menu_ = nullptr;
    shell::TrayContent tray_;
    std::string tray_dir_;  // where the tray image lies
    struct NameWatch {
        guint id = 0;
        NameWatch() = default;
        NameWatch(const NameWatch&) = delete;
        NameWatch& operator=(const NameWatch&) = delete;
        ~NameWatch() {
            if (id) g_bus_unwatch_name(id);
        }
    } host_watch_;
};

// The display variables as this start found them, for the line saying none could be opened.
std::string named_displays() {
    std::vector<std::string> named;
    for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY"})
        if (auto v = platform::env_nonempty(name)) named.push_back(fmt::format("{}={}", name, *v));
    return fmt::format("{}", fmt::join(named, ", "));
}

}  // namespace

std::unique_ptr<shell::WindowSystem> make_gtk_window_system(const shell::AppContext& context) {
    // The toolkit takes the user's locale before it opens the display, so the number format
    // is put back whether or not it can: without a display the program goes on windowless.
    const bool initialised = gtk_init_check(nullptr, nullptr);
    toolkit_thread.store(std::this_thread::get_id());
    platform::keep_c_number_format();
    // A display that is named but cannot be opened (a session that has ended, a forwarding
    // that is gone) is no reason to stop, but the user who sees no window must learn why.
    if (!initialised) throw Error(fmt::format("cannot open the display ({})", named_displays()));
    watch_display_loss();
    return std::make_unique<GtkWindowSystem>(context);
}

}  // namespace mavelin::desktop
