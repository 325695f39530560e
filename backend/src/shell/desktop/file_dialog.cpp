/*
 * Turns a JSON request for an open, save or folder dialog into a native GTK chooser and hands the
 * chosen paths back as JSON. The arguments are checked first, into a DialogRequest, and the rest
 * works from that. Showing the dialog returns at once; a heap-allocated Pending carries the
 * request, the file scope and the callback until the user responds. A save choice may first gain
 * an extension and, if that leads to an existing file, a second question, whose refusal brings the
 * chooser back. The file scope is applied twice: to where the chooser starts and to the paths it
 * returns.
 */
#include "shell/desktop/file_dialog.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/error.hpp"

namespace mavelin::desktop {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void bad(std::string_view key, std::string_view why) {
    throw Error(fmt::format("invalid args `{}` for the file dialog: {}", key, why));
}

// Gives null for a missing key, a JSON null and arguments that are no object, so callers treat all
// three as "not given". The pointer leads into `args` and is valid only as long as that is.
const json* arg(const json& args, const char* key) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() || it->is_null() ? nullptr : &*it;
}

// An absent flag is false, but a value of another type, such as the text "true", throws instead of
// being converted.
bool flag(const json& args, const char* key) {
    const json* v = arg(args, key);
    if (!v) return false;
    if (!v->is_boolean()) bad(key, "expected a boolean");
    return v->get<bool>();
}

std::optional<std::string> text(const json& args, const char* key) {
    const json* v = arg(args, key);
    if (!v) return std::nullopt;
    if (!v->is_string()) bad(key, "expected a text");
    return v->get<std::string>();
}

}  // namespace

// Null arguments are accepted and give a request with no title, path or filters; any other
// non-object throws. For a save, `directory` and `multiple` are not even read, so they keep their
// defaults.
DialogRequest dialog_request(bool save, const json& args) {
    if (!args.is_null() && !args.is_object()) throw Error("the file dialog's arguments must be an object");
    DialogRequest r;
    r.save = save;
    if (!save) {
        r.directory = flag(args, "directory");
        r.multiple = flag(args, "multiple");
    }
    r.title = text(args, "title").value_or("");
    r.default_path = text(args, "defaultPath");
    // An empty path counts as none, so dialog_start has only one case of "no default" to test.
    if (r.default_path && r.default_path->empty()) r.default_path.reset();
    if (const json* f = arg(args, "filters")) {
        if (!f->is_array()) bad("filters", "expected a list");
        for (const json& entry : *f) {
            if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string() ||
                !entry.contains("extensions") || !entry["extensions"].is_array())
                bad("filters", "each filter needs a name and a list of extensions");
            FileFilter filter{entry["name"].get<std::string>(), {}};
            for (const json& e : entry["extensions"]) {
                if (!e.is_string()) bad("filters", "extensions must be texts");
                // Leading dots go, since extension_pattern and completed_save_path put their own
                // dot in front: ".mp3" becomes "mp3", while "." becomes empty and is refused
                // below.
                std::string ext = e.get<std::string>();
                while (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
                // The brackets and the question mark would act as wildcards in the glob pattern
                // built from this text, and a slash would turn a completed file name into another
                // path. A lone "*" passes and stands for every file.
                if (ext.empty() || ext.find_first_of("/[]?") != std::string::npos)
                    bad("filters", fmt::format("not an extension: {}", e.get<std::string>()));
                filter.extensions.push_back(std::move(ext));
            }
            r.filters.push_back(std::move(filter));
        }
    }
    return r;
}

// Glob patterns match case-sensitively, so each ASCII letter becomes a pair of both cases: "mp3"
// gives "*.[mM][pP]3", which also finds "SONG.MP3". Characters without a case are copied as they
// are.
std::string extension_pattern(std::string_view extension) {
    if (extension == "*") return "*";
    std::string p = "*.";
    for (char c : extension) {
        if (ascii_lower(c) != ascii_upper(c)) {
            p += '[';
            p += ascii_lower(c);
            p += ascii_upper(c);
            p += ']';
        } else {
            p += c;
        }
    }
    return p;
}

// Picks where the chooser opens; at most one of `folder` and `file` is set, and `name` only for a
// save. With an existing, permitted folder /m, saving to "/m/list.m3u" gives folder "/m" and name
// "list.m3u". Opening the same path selects the file if it exists and otherwise falls back to
// "/m".
DialogStart dialog_start(const DialogRequest& request, const app_config::FileScope& scope) {
    DialogStart at;
    if (!request.default_path) return at;
    fs::path p(*request.default_path);
    std::error_code ec;
    // The error_code overload makes an unreadable or missing path count as unusable instead of
    // throwing. Relative paths are refused, as they would depend on the process's working
    // directory.
    auto usable_folder = [&](const fs::path& f) {
        return f.is_absolute() && fs::is_directory(f, ec) && !app_config::file_denied(scope, f);
    };
    if (usable_folder(p)) {
        at.folder = p.string();
    } else if (request.save) {
        if (usable_folder(p.parent_path())) at.folder = p.parent_path().string();
        // The suggested name is kept even when its folder is unusable, so a bare "list.m3u" still
        // fills in the name field.
        if (p.has_filename()) at.name = p.filename().string();
    } else if (p.is_absolute() && fs::exists(p, ec) && !app_config::file_denied(scope, p)) {
        at.file = p.string();
    } else if (usable_folder(p.parent_path())) {
        at.folder = p.parent_path().string();
    }
    return at;
}

// The caller owns the returned reference and must release it with g_object_unref. The dialog is
// built but not shown.
GtkFileChooserNative* build_file_chooser(const DialogRequest& request, GtkWindow* parent,
                                         const app_config::FileScope& scope) {
    GtkFileChooserAction action = request.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                      : GTK_FILE_CHOOSER_ACTION_OPEN;
    const char* title = request.title.empty() ? nullptr : request.title.c_str();
    GtkFileChooserNative* native = gtk_file_chooser_native_new(title, parent, action, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    // Folder selection is always single; dialog_answer tests the same condition, so both must
    // change together or the answer's shape no longer fits the selection.
    gtk_file_chooser_set_select_multiple(chooser, request.multiple && !request.directory);
    // GTK asks only about the name as typed. A name that gains an extension afterwards is covered
    // by settle_save_path.
    if (request.save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!request.directory) {
        for (const FileFilter& f : request.filters) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, f.name.c_str());
            for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, extension_pattern(ext).c_str());
            gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
        }
    }
    DialogStart at = dialog_start(request, scope);
    if (at.folder) gtk_file_chooser_set_current_folder(chooser, at.folder->c_str());
    if (at.file) gtk_file_chooser_set_filename(chooser, at.file->c_str());
    if (at.name) gtk_file_chooser_set_current_name(chooser, at.name->c_str());
    return native;
}

// Adds an extension only when the path has none that any filter lists, not just the chosen one.
// With filters "m3u" and "pls", "/m/list" with the second chosen becomes "/m/list.pls", while
// "/m/list.m3u" stays as it is. A "*" in any filter leaves every name alone.
std::string completed_save_path(const DialogRequest& request, const std::string& chosen_path,
                                std::optional<std::size_t> chosen) {
    if (request.filters.empty()) return chosen_path;
    const std::string ext = file_extension_lower(chosen_path);
    for (const FileFilter& f : request.filters)
        for (const std::string& e : f.extensions)
            if (e == "*" || (!ext.empty() && ascii_lower(e) == ext)) return chosen_path;
    // An absent or out-of-range index falls back to the first filter, which exists because an
    // empty list has returned above.
    const FileFilter& filter = request.filters[chosen && *chosen < request.filters.size() ? *chosen : 0];
    if (filter.extensions.empty()) return chosen_path;
    return chosen_path + "." + filter.extensions.front();
}

namespace {

// Whether the completed name leads to something other than the name the chooser asked about.
bool completion_replaces(const std::string& chosen_path, const std::string& completed_path) {
    // An unchanged name needs no second question: the chooser's own overwrite confirmation has
    // dealt with it.
    if (completed_path == chosen_path) return false;
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as existing. So does a path
    // whose status cannot be read, which leads to a question rather than a silent overwrite.
    return fs::symlink_status(completed_path, ec).type() != fs::file_type::not_found;
}

// Returns as soon as the question is on screen; `answer` runs later from the main loop, so
// whatever it captures must still be alive then.
void ask_replace(GtkWindow* parent, const std::string& path, std::function<void(bool replace)> answer) {
    // GTK's own words for its own question, so that this one reads, in the desktop's
    // language, as the chooser's question about a typed name does.
    gchar* name = g_filename_display_basename(path.c_str());
    gchar* folder = g_filename_display_basename(fs::path(path).parent_path().c_str());
    gchar* question = g_strdup_printf(g_dgettext("gtk30", "A file named “%s” already exists.  Do you want to replace it?"), name);
    gchar* detail = g_strdup_printf(
        g_dgettext("gtk30", "The file already exists in “%s”.  Replacing it will overwrite its contents."), folder);
    // The text goes in through "%s" because a file name may hold percent signs, which GTK would
    // otherwise read as format directives.
    GtkWidget* dialog =
        gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                               GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", question);
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", detail);
    g_free(detail);
    g_free(question);
    g_free(folder);
    g_free(name);
    gtk_dialog_add_button(GTK_DIALOG(dialog), g_dgettext("gtk30", "_Cancel"), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), g_dgettext("gtk30", "_Replace"), GTK_RESPONSE_ACCEPT);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    struct Held {
        std::function<void(bool)> answer;
        bool replace = false;
    };
    // Shared by both signal handlers and freed by the "destroy" one, which is the end of every
    // path through this dialog.
    auto* held = new Held{std::move(answer)};
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
                         // Only records the choice and destroys the dialog; the answer itself is
                         // given in the "destroy" handler.
                         static_cast<Held*>(p)->replace = response == GTK_RESPONSE_ACCEPT;
                         gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     held);
    // Answered once, when the question goes: closed by its window's button, Escape or
    // with its parent, it is declined as "Cancel" is.
    g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget* d, gpointer p) {
                         auto* held = static_cast<Held*>(p);
                         // Both handlers are disconnected before the answer runs, so neither can
                         // be called again with `held` once it is deleted.
                         g_signal_handlers_disconnect_by_data(d, p);
                         held->answer(held->replace);
                         delete held;
                     }),
                     held);
    gtk_window_present(GTK_WINDOW(dialog));
}

// The index of the filter the chooser shows, when it is one of the request's.
std::optional<std::size_t> chosen_filter(GtkFileChooser* chooser, const DialogRequest& request) {
    GtkFileFilter* current = gtk_file_chooser_get_filter(chooser);
    const char* name = current ? gtk_file_filter_get_name(current) : nullptr;
    if (!name) return std::nullopt;
    // The filter is recognised by its name, so of two filters sharing a name the first one is
    // reported.
    for (std::size_t i = 0; i < request.filters.size(); ++i)
        if (request.filters[i].name == name) return i;
    return std::nullopt;
}

std::vector<std::string> chooser_paths(GtkFileChooser* chooser) {
    std::vector<std::string> paths;
    // The caller owns both the list and its strings: each string is freed after it is copied, the
    // list cells at the end.
    GSList* list = gtk_file_chooser_get_filenames(chooser);
    for (GSList* it = list; it; it = it->next) {
        paths.emplace_back(static_cast<char*>(it->data));
        g_free(it->data);
    }
    g_slist_free(list);
    return paths;
}

}  // namespace

// Runs exactly one of `answer` and `declined`: at once when no question is needed, otherwise after
// the user has replied. If "/m/list" completes to "/m/list.m3u" and that file exists, the user is
// asked first.
void settle_save_path(const DialogRequest& request, const std::string& chosen_path, std::optional<std::size_t> chosen,
                      GtkWindow* parent, std::function<void(const std::string& path)> answer,
                      std::function<void()> declined) {
    std::string completed = completed_save_path(request, chosen_path, chosen);
    if (!completion_replaces(chosen_path, completed)) return answer(completed);
    ask_replace(parent, completed, [completed, answer = std::move(answer), declined = std::move(declined)](bool replace) {
        if (replace)
            answer(completed);
        else
            declined();
    });
}

// A single denied path rejects the whole selection. A multiple selection answers with a list, even
// for one path; the others give a plain text, or null when nothing was chosen.
json dialog_answer(const DialogRequest& request, const std::vector<std::string>& paths,
                   const app_config::FileScope& scope) {
    for (const auto& p : paths)
        if (app_config::file_denied(scope, p)) throw Error(fmt::format("Der gewählte Pfad liegt in einem geschützten Ordner: {}", p));
    if (request.multiple && !request.directory) return json(paths);
    if (paths.empty()) return nullptr;
    return paths.front();
}

void show_file_dialog(const DialogRequest& request, GtkWindow* parent,
                      std::function<void(bool ok, const json& answer_or_error)> done) {
    struct Pending {
        DialogRequest request;
        app_config::FileScope scope;
        std::function<void(bool, const json&)> done;
        GtkNativeDialog* dialog = nullptr;

        void finish(bool ok, const json& answer) {
            // The callback comes first and `delete this` last, so no caller may touch the Pending
            // after finish returns.
            done(ok, answer);
            g_object_unref(dialog);
            delete this;
        }
        void answer(const std::vector<std::string>& paths) {
            try {
                json a = dialog_answer(request, paths, scope);
                finish(true, a);
            } catch (const std::exception& e) {
                finish(false, json(e.what()));
            }
        }
    };
    auto scope = app_config::file_scope();
    GtkFileChooserNative* native = build_file_chooser(request, parent, scope);
    // The request is copied because the caller's reference may be gone by the time the user
    // responds. The Pending also takes over the dialog's reference, which finish releases.
    auto* pending = new Pending{request, std::move(scope), std::move(done), GTK_NATIVE_DIALOG(native)};
    g_signal_connect(native, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer p) {
                         auto* pending = static_cast<Pending*>(p);
                         // Cancelling is a success with a null answer, not an error.
                         if (response != GTK_RESPONSE_ACCEPT) return pending->finish(true, nullptr);
                         GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
                         std::vector<std::string> paths = chooser_paths(chooser);
                         // Only a save with exactly one path can need an extension; everything
                         // else goes straight to the scope check.
                         if (!pending->request.save || paths.size() != 1) return pending->answer(paths);
                         const std::string typed = paths[0];
                         settle_save_path(
                             pending->request, typed, chosen_filter(chooser, pending->request),
                             gtk_native_dialog_get_transient_for(dialog),
                             [pending](const std::string& path) { pending->answer({path}); },
                             [pending, typed] {
                                 // Back to the chooser with the name as typed, as after its
                                 // own question about a typed name.
                                 GtkFileChooser* chooser = GTK_FILE_CHOOSER(pending->dialog);
                                 const fs::path p(typed);
                                 gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
                                 gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
                                 // A native dialog is hidden once it has responded, so it has to
                                 // be shown again. The Pending is deliberately not finished here:
                                 // the next response runs this same handler with it.
                                 gtk_native_dialog_show(pending->dialog);
                             });
                     }),
                     pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

}  // namespace mavelin::desktop
