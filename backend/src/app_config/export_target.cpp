#include "app_config/export_target.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "app_config/access_control.hpp"
#include "core/ascii.hpp"
#include "core/text.hpp"
#include "platform/path_policy.hpp"

namespace mavelin {

namespace fs = std::filesystem;

namespace {

// The program's folders: the scope the shell keeps the web view's file operations in,
// read the other way round (what it would allow, or deny, is exactly what is ours), and
// the data folder wherever it was moved.
std::vector<fs::path> own_folders(const fs::path& data_folder) {
    const auto scope = app_config::file_scope();
    std::vector<fs::path> folders = scope.allow;
    folders.insert(folders.end(), scope.deny.begin(), scope.deny.end());
    std::error_code ec;
    if (!data_folder.empty()) folders.push_back(fs::absolute(data_folder, ec));
    return folders;
}

// A hard link elsewhere that shares the inode of one of our files, at any depth, would
// truncate that file itself. Only a file of more than one name can be such a link, so the
// folders are walked only then.
bool same_file_as_one_below(const fs::path& target, const std::vector<fs::path>& folders) {
    struct stat ts {};
    if (::stat(target.c_str(), &ts) != 0 || !S_ISREG(ts.st_mode) || ts.st_nlink <= 1) return false;
    for (const auto& folder : folders) {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
             !ec && it != end; it.increment(ec)) {
            struct stat es {};
            if (::lstat(it->path().c_str(), &es) == 0 && S_ISREG(es.st_mode) && es.st_dev == ts.st_dev &&
                es.st_ino == ts.st_ino)
                return true;
        }
    }
    return false;
}

// A store the data folder links to (on another disk, in a synced folder) is as much ours as
// one in it, and so are the files SQLite keeps beside it, which lie beside what the link names.
bool names_linked_store(const fs::path& target, const fs::path& data_folder) {
    if (data_folder.empty()) return false;
    const fs::path resolved = app_config::resolved_path(target);
    std::error_code ec;
    for (fs::directory_iterator it(data_folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code link_ec;
        if (!it->is_symlink(link_ec)) continue;
        const fs::path file = app_config::resolved_path(it->path());
        for (std::string_view side : {"", "-wal", "-shm", "-journal", ".logtie"}) {
            fs::path beside = file;
            beside += side;
            if (beside == resolved) return true;
        }
    }
    return false;
}

}  // namespace

bool names_own_file(const fs::path& target, const fs::path& data_folder) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(target, ec);
    if (ec) return true;
    const auto folders = own_folders(data_folder);
    if (app_config::file_allowed(app_config::FileScope{.allow = folders, .deny = {}}, absolute)) return true;
    if (names_linked_store(absolute, data_folder)) return true;
    return same_file_as_one_below(absolute, folders);
}

bool holds_own_folder(const fs::path& path, const fs::path& data_folder) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    if (ec) return true;
    const app_config::FileScope below_path{.allow = {absolute}, .deny = {}};
    for (const auto& folder : own_folders(data_folder))
        if (app_config::file_allowed(below_path, folder)) return true;
    return false;
}

Result<void> check_export_target(std::string_view target) {
    std::string_view trimmed = trim_unicode(target);
    // "content://" targets are the document providers of a phone; a desktop has none, so
    // such a text is as unusable here as a relative path. The writers go on with the text
    // as sent, and white space before its "/" makes that a path relative to wherever the
    // program was started: the file would be written there and reported saved.
    if (!trimmed.empty() && platform::is_local_path(trimmed) && platform::is_local_path(target)) return {};
    return fail(export_target_refusal(target));
}

std::string export_target_refusal(std::string_view target) {
    return fmt::format("Ungültiges Exportziel: „{}“ — bitte einen Ordner bzw. eine Datei auswählen.", target);
}

Result<void> check_write_target(std::string_view target, const fs::path& data_folder) {
    if (auto ok = check_export_target(target); !ok) return ok;
    if (names_own_file(fs::path(std::string(target)), data_folder)) return fail(own_file_refusal(target));
    return {};
}

Result<void> check_write_target_of_kind(std::string_view target, const fs::path& data_folder,
                                        std::span<const std::string_view> extensions) {
    if (auto ok = check_export_target(target); !ok) return ok;
    const std::string ext = file_extension_lower(target);
    if (std::find(extensions.begin(), extensions.end(), ext) == extensions.end())
        return fail(export_target_refusal(target));
    return check_write_target(target, data_folder);
}

Result<void> check_regular_target(std::string_view target) {
    struct stat st {};
    // What cannot be looked at is nothing that a rename could replace; the writer's own
    // steps report why it cannot write there.
    if (::stat(std::string(target).c_str(), &st) != 0 || S_ISREG(st.st_mode)) return {};
    return fail(fmt::format("Exportziel ist keine gewöhnliche Datei: „{}“", target));
}

FileReplacement replace_user_file(std::string_view target) {
    const fs::path file = app_config::resolved_path(fs::path(std::string(target)));
    // What an export of the same file that a crash or a kill cut short left beside it; only
    // that file's own temporary names, in a folder that is the user's.
    const std::string name = file.filename().string();
    remove_stale_replacements(file.parent_path(), [&](std::string_view stem) { return stem == replacement_stem(name); });
    return FileReplacement(file, FileOwner::User);
}

std::string own_file_refusal(std::string_view target) {
    return fmt::format("„{}“ gehört zu den eigenen Dateien des Programms — dort wird nichts geschrieben.", target);
}

}  // namespace mavelin
