#include "app_config/export_target.hpp"

#include <sys/stat.h>

#include <system_error>

#include <fmt/format.h>

#include "app_config/access_control.hpp"
#include "core/text.hpp"
#include "platform/path_policy.hpp"

namespace mavelin {

namespace fs = std::filesystem;

namespace {

// A link elsewhere that shares a database's inode would truncate the database itself.
bool same_file_as_an_entry(const fs::path& target, const fs::path& folder) {
    struct stat ts {};
    if (::stat(target.c_str(), &ts) != 0) return false;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat es {};
        if (::stat(it->path().c_str(), &es) == 0 && es.st_dev == ts.st_dev && es.st_ino == ts.st_ino) return true;
    }
    return false;
}

}  // namespace

bool names_own_file(const fs::path& target, const fs::path& data_folder) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(target, ec);
    if (ec) return true;
    // The scope the shell keeps the web view's file operations in, read the other way
    // round: what it would allow is exactly what is ours.
    const auto scope = app_config::file_scope();
    app_config::FileScope own;
    own.allow = scope.allow;
    own.allow.insert(own.allow.end(), scope.deny.begin(), scope.deny.end());
    if (!data_folder.empty()) own.allow.push_back(fs::absolute(data_folder, ec));
    if (app_config::file_allowed(own, absolute)) return true;
    return !data_folder.empty() && same_file_as_an_entry(absolute, data_folder);
}

Result<void> check_export_target(std::string_view target) {
    std::string_view trimmed = trim_unicode(target);
    // "content://" targets are the document providers of a phone; a desktop has none, so
    // such a text is as unusable here as a relative path.
    if (!trimmed.empty() && platform::is_local_path(trimmed)) return {};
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

std::string own_file_refusal(std::string_view target) {
    return fmt::format("„{}“ gehört zu den eigenen Dateien des Programms — dort wird nichts geschrieben.", target);
}

}  // namespace mavelin
