/*
 * Runs the desktop windows on GTK, with a WebKit view in each that loads the front end from
 * embedded assets under a custom scheme. A call from the page arrives as a script message, goes to
 * the command dispatch, and its answer returns through the main loop to the waiting promise;
 * events go the other way as scripts. GTK and WebKit objects belong to the main thread, so work
 * from elsewhere passes through on_main. run() creates the windows and stays in the loop until an
 * exit code is set or the last window closes. The tray is an indicator or, where no host for one
 * is found, a status icon.
 */
#include "platform/desktop/gtk_window_system.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <keybinder.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include "assets/asset_body.hpp"
#include "assets/asset_table.hpp"
#include "command_dispatch.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/panic_hook.hpp"
#include "platform/desktop/opener.hpp"
#include "platform/folders.hpp"
#include "shell/window_snap.hpp"
#include "webview_profile.hpp"

namespace mavelin::desktop {

namespace {

constexpr const char* kScheme = "mavelin";
// Has to begin with kScheme: the scheme is registered under that name, and serve_asset checks
// requests against this text.
constexpr std::string_view kOrigin = "mavelin://app";

// Runs `f` once on the main loop.
void on_main(std::function<void()> f) {
    // The task moves to the heap because it may run after this call has returned; the last
    // callback deletes it. When the main thread itself calls, GLib runs the task at once, before
    // on_main returns; from another thread it is queued.
    auto* heap = new std::function<void()>(std::move(f));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            auto* fn = static_cast<std::function<void()>*>(p);
            // An exception must not travel through GLib's C frames, so it is reported here.
            try {
                (*fn)();
            } catch (const std::exception& e) {
                report_panic(fmt::format("main loop task: {}", e.what()));
            }
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// Answers a request of the web view for the custom scheme, with the asset at its path or an error.
void serve_asset(WebKitURISchemeRequest* request, gpointer) {
    std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    if (!uri.starts_with(kOrigin) || (uri.size() > kOrigin.size() && uri[kOrigin.size()] != '/')) {
        GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown origin");
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
        return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    // A missing or empty path means the start page.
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
    // Taken before the move on the next line, which leaves `body` without its content.
    auto size = static_cast<gint64>(body.size());
    auto* owned = new std::string(std::move(body));
    // The bytes stay in the heap string rather than being copied again; the callback deletes it
    // when the last reference to them is dropped.
    GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    // The stream holds its own reference, so ours can go. The same holds for the stream after the
    // response is made.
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
    // The response takes over the headers, so they are not released here.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

class GtkWindowSystem;

// One open window. GTK owns the widgets; the pointers here are valid until the "destroy" signal,
// whose handler removes the entry. Signal handlers are given the address of this struct, so it
// must not move.
struct Window {
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    GtkWindowSystem* owner = nullptr;
};

// Keeps its windows, tray and exit code without a lock: they are to be touched on the main thread
// only. GTK has to be initialised before one is constructed, which make_gtk_window_system sees to.
class GtkWindowSystem final : public shell::WindowSystem {
public:
    explicit GtkWindowSystem(const shell::AppContext& ctx) : ctx_(ctx) {
        // Only the value "1" turns on control by a driver; it must be known before the views are
        // created, as they take the setting at construction.
        automation_ = platform::env_nonempty("MAVELIN_AUTOMATION").value_or("") == "1";
        web_context_ = make_web_context();
        // Registered before a view exists, since the first load already uses the scheme.
        webkit_web_context_register_uri_scheme(web_context_, kScheme, serve_asset, nullptr, nullptr);
        auto* security = webkit_web_context_get_security_manager(web_context_);
        // Makes WebKit treat the pages as a secure context, like https, so that web features
        // limited to such contexts work; the next call lets the scheme take part in CORS requests.
        webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
        if (automation_) {
            webkit_web_context_set_automation_allowed(web_context_, TRUE);
            g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), this);
        }
        keybinder_init();
    }

    // Callable from any thread. The event "state" with {"a":1} becomes the script
    // window.__mavelinEvent("state", {"a":1}), since JSON text can stand as a JavaScript value. A
    // page that has not set up the function yet misses the event without an error.
    void emit_to_windows(std::string_view event, const json& payload) noexcept override {
        try {
            std::string script = fmt::format("window.__mavelinEvent && window.__mavelinEvent({}, {});",
                                             dump(json(std::string(event))), dump(payload));
            // The window list is read when the task runs, so it reaches the windows open at that
            // moment.
            on_main([this, script = std::move(script)] {
                for (auto& [label, w] : windows_)
                    webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()),
                                                        nullptr, nullptr, nullptr, nullptr, nullptr);
            });
        } catch (...) {
        }
    }

    // This and the next three act on the windows directly instead of through on_main, so they
    // belong on the main thread. An unknown label does nothing.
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

    // The first code wins; later requests are ignored. Before the loop runs the code is only
    // noted, as gtk_main_quit needs a running loop, and run() then does not enter it.
    void request_exit(int code) override {
        on_main([this, code] {
            if (exit_code_) return;
            exit_code_ = code;
            if (loop_running_) gtk_main_quit();
        });
    }

    bool has_tray() const noexcept override { return true; }

    // Writes the icon to a file, because both kinds of tray icon are loaded from one, then builds
    // the menu and picks the indicator or the status icon. Throws when the file or the icon cannot
    // be made.
    void build_tray(shell::TraySpec tray) override {
        namespace fs = std::filesystem;
        // Without a cache folder the icon goes under the temporary one.
        fs::path dir = platform::app_cache_dir().value_or(platform::temp_dir() / std::string(platform::kAppId)) / "tray";
        std::error_code ec;
        // The error is not looked at here: if the folder is missing, opening the file fails and
        // the check after the write throws.
        fs::create_directories(dir, ec);
        {
            std::ofstream out(dir / "mavelin-tray.png", std::ios::binary | std::ios::trunc);
            out.write(tray.png.data(), static_cast<std::streamsize>(tray.png.size()));
            if (!out) throw Error(fmt::format("tray icon: cannot write {}", (dir / "mavelin-tray.png").string()));
        }
        // `tray` is empty from here on. The callbacks read tray_spec_ for as long as the tray
        // exists, so it has to be a member.
        tray_spec_ = std::move(tray);
        GtkWidget* menu = gtk_menu_new();
        for (const auto& entry : tray_spec_.entries) {
            GtkWidget* item;
            if (entry.separator()) {
                item = gtk_separator_menu_item_new();
            } else {
                item = gtk_menu_item_new_with_label(entry.label.c_str());
                // The item gets its own copy of the id, which g_free releases along with it;
                // on_tray_item reads it back.
                g_object_set_data_full(G_OBJECT(item), "mavelin-id", g_strdup(entry.id.c_str()), g_free);
                g_signal_connect(item, "activate", G_CALLBACK(on_tray_item), this);
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
        }
        gtk_widget_show_all(menu);
        // Kept because the status icon, unlike the indicator, does not hold the menu:
        // on_status_icon_menu pops it up.
        tray_menu_ = menu;
        std::string icon_file = (dir / "mavelin-tray.png").string();
        if (status_notifier_host_present()) {
            // The indicator takes an icon name and a folder to look in: "mavelin-tray" is the file
            // name written above without its ending.
            indicator_ = app_indicator_new_with_path(std::string(platform::kAppId).c_str(), "mavelin-tray",
                                                     APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.c_str());
            if (!indicator_) throw Error("tray icon: the indicator could not be created");
            app_indicator_set_title(indicator_, tray_spec_.tooltip.c_str());
            app_indicator_set_menu(indicator_, GTK_MENU(menu));
            // A new indicator is passive and not shown until it is made active.
            app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
            return;
        }
        // No StatusNotifier host (a plain X11 tray or none): the XEmbed status icon,
        // which also reports double clicks.
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        status_icon_ = gtk_status_icon_new_from_file(icon_file.c_str());
        if (!status_icon_) throw Error("tray icon: the status icon could not be created");
        gtk_status_icon_set_tooltip_text(status_icon_, tray_spec_.tooltip.c_str());
        gtk_status_icon_set_title(status_icon_, tray_spec_.tooltip.c_str());
        g_signal_connect(status_icon_, "popup-menu", G_CALLBACK(on_status_icon_menu), this);
        g_signal_connect(status_icon_, "button-press-event", G_CALLBACK(on_status_icon_press), this);
        gtk_status_icon_set_visible(status_icon_, TRUE);
        G_GNUC_END_IGNORE_DEPRECATIONS
    }

    // Creates the windows, calls `ready`, then blocks in the GTK loop. The result is the requested
    // exit code, or 0 when none was set.
    int run(App& app, const std::function<void()>& ready) override {
        // Set before the windows exist, because calls from their pages are given this pointer.
        app_ = &app;
        for (const auto& cfg : ctx_.windows) create_window(cfg);
        ready();
        // `ready` may already have asked for an exit, and without a window nothing would end the
        // loop by closing; in both cases it is not entered.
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
        // With no local data folder WebKit uses its default places.
        if (!local) return webkit_web_context_new();
        std::filesystem::path profile = webview_profile_dir(*local);
        std::string base = profile.string();
        // The storage folders are named one by one rather than left to WebKit's defaults under the
        // base folder, so the stored values are found where webview_profile.hpp names them.
        std::string local_storage = (profile / std::string(kLocalStorageFolder)).string();
        std::string indexeddb = (profile / std::string(kIndexedDbFolder)).string();
        // The cache goes to the application's cache folder, or into the profile when there is
        // none.
        std::string cache = (platform::app_cache_dir().value_or(profile) / "webkit").string();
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

    // Builds one window with its view, connects the signals, starts the load and puts the window
    // in the list.
    void create_window(const shell::WindowConfig& cfg) {
        auto w = std::make_unique<Window>();
        w->label = cfg.label;
        w->owner = this;
        w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(w->window), cfg.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(w->window), cfg.width, cfg.height);
        gtk_widget_set_size_request(w->window, cfg.min_width, cfg.min_height);
        gtk_window_set_decorated(GTK_WINDOW(w->window), cfg.decorated);
        gtk_window_set_position(GTK_WINDOW(w->window), GTK_WIN_POS_CENTER);

        WebKitUserContentManager* ucm = webkit_user_content_manager_new();
        // Gives the page window.webkit.messageHandlers.ipc, whose postMessage returns a promise
        // that on_ipc settles. Registered before the page loads, so its first script can call.
        webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "ipc", nullptr);
        g_signal_connect(ucm, "script-message-with-reply-received::ipc", G_CALLBACK(on_ipc), this);
        // These properties can be set only at construction, hence g_object_new with the three
        // together.
        w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                               "user-content-manager", ucm, "is-controlled-by-automation",
                                               automation_ ? TRUE : FALSE, nullptr));
        g_object_unref(ucm);
        // Moving the unique_ptr into windows_ at the end does not move the Window, so the address
        // given to the handlers stays good.
        g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w.get());
        g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
        // window.close() from the page (or a driver closing the window) closes it.
        g_signal_connect(w->view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer win) {
                             gtk_widget_destroy(GTK_WIDGET(win));
                         }),
                         w->window);
        gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
        g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w.get());
        webkit_web_view_load_uri(w->view, fmt::format("{}/", kOrigin).c_str());
        gtk_widget_show_all(w->window);
        windows_.emplace(cfg.label, std::move(w));
    }

    // Runs when GTK destroys the window, whoever closed it.
    static void on_destroy(GtkWidget*, gpointer p) {
        auto* w = static_cast<Window*>(p);
        // Read before the erase, which deletes the Window that `w` points to.
        GtkWindowSystem* self = w->owner;
        self->windows_.erase(w->label);
        // Closing the last window ends the loop, as an exit request with code 0.
        if (self->windows_.empty()) self->request_exit(0);
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer p) {
        // A load that runs to its end comes here twice, so the installation has to stand being
        // repeated.
        if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_FINISHED)
            shell::install_window_snap(static_cast<Window*>(p)->label);
    }

    // Links meant for a new window, or clicked with Ctrl or Shift, go to the system's
    // handler when they are web, mail or phone links.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer) {
        // Returning FALSE leaves the decision to WebKit. Other kinds, such as the decision on a
        // response, carry no navigation action, so they must leave before the cast below.
        if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
            return FALSE;
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
        guint mods = webkit_navigation_action_get_modifiers(action);
        // The keys count only for a clicked link; a navigation started by a script while Ctrl is
        // held stays in the view.
        bool modified_click = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                              (mods & (GDK_CONTROL_MASK | GDK_SHIFT_MASK));
        if (!new_window && !modified_click) return FALSE;
        std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (!opens_externally(uri)) return FALSE;
        try {
            open_with_system(uri);
        } catch (const std::exception& e) {
            log::error("[Mavelin v9] {}", e.what());
        }
        // Ignored even when the system could not open the link: the failure is logged and the page
        // stays where it is.
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    // One answer on its way to the main loop. It carries the references taken in on_ipc, which are
    // released after delivery.
    struct Reply {
        JSCContext* context;
        WebKitScriptMessageReply* reply;
        std::string json_text;
    };

    // Takes {"cmd":"play","args":{"id":3}} from the page and dispatches "play" with {"id":3}. TRUE
    // tells WebKit that the message is handled and the reply follows, perhaps after this function
    // has returned.
    static gboolean on_ipc(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer p) {
        auto* self = static_cast<GtkWindowSystem*>(p);
        // WebKit keeps the context and the reply only for the length of the signal, so both get a
        // reference that lasts until the answer is delivered.
        JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
        webkit_script_message_reply_ref(reply);
        // May run on any thread, so it only builds the text and leaves the JavaScript work to the
        // main loop. It must run no more than once per message, because delivery gives up the two
        // references.
        auto answer = [context, reply](bool ok, std::string text) {
            // `text` is inserted unchecked and so must be JSON itself: the value 5 gives
            // {"ok":true,"value":5}. The doubled braces are fmt's way to write a single one.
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
                    // Runs after the delivery and frees what it used. The reply and the context
                    // are reference counted, the Reply struct is ours.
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
            // A value without a JSON form gives null, from which a std::string must not be made.
            std::string s = text ? text : "";
            g_free(text);
            json msg = parse_strict(s);
            if (!msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string())
                throw Error("a call needs {\"cmd\": name, \"args\": {...}}");
            call.name = msg["cmd"].get<std::string>();
            // Missing and null arguments both become an empty object, as a blank body does in the
            // browser bridge.
            call.args = msg.contains("args") && !msg["args"].is_null() ? msg["args"] : json::object();
        } catch (const std::exception& e) {
            // A malformed message is answered as well, so the page's promise does not stay open.
            responder.reject(e.what());
            return TRUE;
        }
        ipc::dispatch_or_reject(std::move(call));
        return TRUE;
    }

    // Asks the session bus whether the StatusNotifier watcher's name has an owner. It blocks for
    // up to 2 s on the call; no bus, an error or a timeout all count as no host, which leads to
    // the status icon.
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
        // The icon is passed as the position function's data, so the menu opens beside it.
        gtk_menu_popup(GTK_MENU(self->tray_menu_), nullptr, nullptr, gtk_status_icon_position_menu, self->status_icon_,
                       button, time);
    }
    G_GNUC_END_IGNORE_DEPRECATIONS

    static gboolean on_status_icon_press(GtkStatusIcon*, GdkEventButton* event, gpointer p) {
        // GDK reports a double click as two single presses and then the double one, so on_icon
        // gets Click, Click, DoubleClick. The button is not looked at.
        auto* self = static_cast<GtkWindowSystem*>(p);
        if (!self->tray_spec_.on_icon) return FALSE;
        self->tray_spec_.on_icon(event->type == GDK_2BUTTON_PRESS ? shell::TrayIconEvent::DoubleClick
                                                                  : shell::TrayIconEvent::Click);
        // FALSE lets GTK go on with the press, which is how a right click still leads to
        // "popup-menu".
        return FALSE;
    }

    // Passes the id stored on the item to the tray's owner; an item without one, or a tray without
    // a handler, does nothing.
    static void on_tray_item(GtkMenuItem* item, gpointer p) {
        auto* self = static_cast<GtkWindowSystem*>(p);
        const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "mavelin-id"));
        if (id && self->tray_spec_.on_menu) self->tray_spec_.on_menu(id);
    }

    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer p) {
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, "mavelin_v9");
        webkit_application_info_set_version(info, 9, 1, 4);
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        // `p` is still the window system and is handed on to the next callback.
        g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), p);
    }

    // The driver works on the real main window rather than on a window of its own.
    static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer p) {
        // Without a main window the driver gets no view.
        auto* self = static_cast<GtkWindowSystem*>(p);
        Window* w = self->find("main");
        return w ? w->view : nullptr;
    }

    shell::AppContext ctx_;
    bool automation_ = false;
    WebKitWebContext* web_context_ = nullptr;
    // By label. Filled by create_window and emptied by on_destroy; its becoming empty ends the
    // program's loop.
    std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
    App* app_ = nullptr;
    // Empty until an exit is requested, so that a requested code 0 differs from no request.
    std::optional<int> exit_code_;
    bool loop_running_ = false;
    // At most one of the indicator and the status icon is set, depending on the host found.
    AppIndicator* indicator_ = nullptr;
    GtkStatusIcon* status_icon_ = nullptr;
    GtkWidget* tray_menu_ = nullptr;
    shell::TraySpec tray_spec_;
};

}  // namespace

// Returns null when GTK cannot start, for instance without a display, so the caller has to check
// the result. GTK is started here because the constructor already uses WebKit and keybinder.
std::unique_ptr<shell::WindowSystem> make_gtk_window_system(const shell::AppContext& context) {
    if (!gtk_init_check(nullptr, nullptr)) return nullptr;
    return std::make_unique<GtkWindowSystem>(context);
}

}  // namespace mavelin::desktop
