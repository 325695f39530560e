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

const json* arg(const json& args, const char* key) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() || it->is_null() ? nullptr : &*it;
}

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
                std::string ext = e.get<std::string>();
                while (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
                if (ext.empty() || ext.find_first_of("/[]?") != std::string::npos)
                    bad("filters", fmt::format("not an extension: {}", e.get<std::string>()));
                filter.extensions.push_back(std::move(ext));
            }
            r.filters.push_back(std::move(filter));
        }
    }
    return r;
}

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

DialogStart dialog_start(const DialogRequest& request, const app_config::FileScope& scope) {
    DialogStart at;
    if (!request.default_path) return at;
    fs::path p(*request.default_path);
    std::error_code ec;
    auto usable_folder = [&](const fs::path& f) {
        return f.is_absolute() && fs::is_directory(f, ec) && !app_config::file_denied(scope, f);
    };
    if (usable_folder(p)) {
        at.folder = p.string();
    } else if (request.save) {
        if (usable_folder(p.parent_path())) at.folder = p.parent_path().string();
        if (p.has_filename()) at.name = p.filename().string();
    } else if (p.is_absolute() && fs::exists(p, ec) && !app_config::file_denied(scope, p)) {
        at.file = p.string();
    } else if (usable_folder(p.parent_path())) {
        at.folder = p.parent_path().string();
    }
    return at;
}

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
    gtk_file_chooser_set_select_multiple(chooser, request.multiple && !request.directory);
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

std::string completed_save_path(const DialogRequest& request, const std::string& chosen_path,
                                std::optional<std::size_t> chosen) {
    if (request.filters.empty()) return chosen_path;
    const std::string ext = file_extension_lower(chosen_path);
    for (const FileFilter& f : request.filters)
        for (const std::string& e : f.extensions)
            if (e == "*" || (!ext.empty() && ascii_lower(e) == ext)) return chosen_path;
    const FileFilter& filter = request.filters[chosen && *chosen < request.filters.size() ? *chosen : 0];
    if (filter.extensions.empty()) return chosen_path;
    std::string completed = chosen_path + "." + filter.extensions.front();
    std::error_code ec;
    if (fs::symlink_status(completed, ec).type() != fs::file_type::not_found) return chosen_path;
    return completed;
}

namespace {

// The index of the filter the chooser shows, when it is one of the request's.
std::optional<std::size_t> chosen_filter(GtkFileChooser* chooser, const DialogRequest& request) {
    GtkFileFilter* current = gtk_file_chooser_get_filter(chooser);
    const char* name = current ? gtk_file_filter_get_name(current) : nullptr;
    if (!name) return std::nullopt;
    for (std::size_t i = 0; i < request.filters.size(); ++i)
        if (request.filters[i].name == name) return i;
    return std::nullopt;
}

std::vector<std::string> chooser_paths(GtkFileChooser* chooser) {
    std::vector<std::string> paths;
    GSList* list = gtk_file_chooser_get_filenames(chooser);
    for (GSList* it = list; it; it = it->next) {
        paths.emplace_back(static_cast<char*>(it->data));
        g_free(it->data);
    }
    g_slist_free(list);
    return paths;
}

}  // namespace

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
    };
    auto scope = app_config::file_scope();
    GtkFileChooserNative* native = build_file_chooser(request, parent, scope);
    auto* pending = new Pending{request, std::move(scope), std::move(done)};
    g_signal_connect(native, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer p) {
                         auto* pending = static_cast<Pending*>(p);
                         try {
                             json answer = nullptr;
                             if (response == GTK_RESPONSE_ACCEPT) {
                                 GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
                                 std::vector<std::string> paths = chooser_paths(chooser);
                                 if (pending->request.save && paths.size() == 1)
                                     paths[0] = completed_save_path(pending->request, paths[0],
                                                                    chosen_filter(chooser, pending->request));
                                 answer = dialog_answer(pending->request, paths, pending->scope);
                             }
                             pending->done(true, answer);
                         } catch (const std::exception& e) {
                             pending->done(false, json(e.what()));
                         }
                         delete pending;
                         g_object_unref(dialog);
                     }),
                     pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

}  // namespace mavelin::desktop
