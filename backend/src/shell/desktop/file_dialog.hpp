#pragma once
// The native file dialogs (GtkFileChooserNative: the desktop portal's chooser where one
// runs, GTK's own otherwise): open one file, several files or a folder, and save. What
// the page asks for is read into a request first; the chooser is built from it; the
// answer is a path, a list of paths or null (cancelled). The web view's profile folder
// is out of reach both ways: as a start folder it is ignored, as a choice it is refused.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>

#include "app_config/access_control.hpp"
#include "core/json.hpp"

namespace mavelin::desktop {

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without dots; "*" for every file
};

struct DialogRequest {
    bool save = false;
    bool directory = false;  // open a folder
    bool multiple = false;   // open several files
    std::string title;
    std::vector<FileFilter> filters;
    std::optional<std::string> default_path;  // a folder, a file, or (save) just a name
};

// From the arguments of "dialog:open" ({directory, multiple, title, filters, defaultPath})
// or "dialog:save" ({title, defaultPath, filters}). Throws mavelin::Error for malformed ones.
DialogRequest dialog_request(bool save, const json& args);

// The glob of one extension that matches it in any case: "mp3" -> "*.[mM][pP]3".
std::string extension_pattern(std::string_view extension);

// Where a chooser starts, from the request's default path: a folder to show, a file to
// select (open) or a name to propose (save). A folder or file in a denied folder is
// dropped, and so is a folder that does not exist.
struct DialogStart {
    std::optional<std::string> folder;
    std::optional<std::string> file;
    std::optional<std::string> name;
};
DialogStart dialog_start(const DialogRequest& request, const app_config::FileScope& scope);

// A modal chooser for `request`, transient for `parent` (may be null). The caller owns
// the returned reference.
GtkFileChooserNative* build_file_chooser(const DialogRequest& request, GtkWindow* parent,
                                         const app_config::FileScope& scope);

// The answer for the paths an accepted chooser holds: a path, or a list with `multiple`.
// Throws mavelin::Error when a chosen path lies in a denied folder.
json dialog_answer(const DialogRequest& request, const std::vector<std::string>& paths,
                   const app_config::FileScope& scope);

// The file a save writes for the path the user chose: a name without one of the offered
// extensions gets the first extension of the filter `chosen` (an index into the request's
// filters; the first filter when unknown), as the save dialogs of other systems add it.
// Kept as chosen without filters or for a filter of every file ("*"). A completed path
// may name a file already: settle_save_path asks about that.
std::string completed_save_path(const DialogRequest& request, const std::string& chosen_path,
                                std::optional<std::size_t> chosen);

// What an accepted save dialog answers for the path the user chose: the completed path
// at once, or, where the completion leads to something that exists (the chooser asked
// about the chosen name only), once the user agreed to replace it in a question modal
// to `parent` (may be null). Declined, `declined` runs instead, to bring the chooser back.
void settle_save_path(const DialogRequest& request, const std::string& chosen_path, std::optional<std::size_t> chosen,
                      GtkWindow* parent, std::function<void(const std::string& path)> answer,
                      std::function<void()> declined);

// Shows the chooser and calls `done` once, on the main thread, with the answer (null
// when cancelled) or with the error text.
void show_file_dialog(const DialogRequest& request, GtkWindow* parent,
                      std::function<void(bool ok, const json& answer_or_error)> done);

}  // namespace mavelin::desktop
