#include "library/file_browser.hpp"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "core/error.hpp"
#include "core/os_error.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "library/folder_walk.hpp"

namespace mavelin::library {

namespace {

void sort_lowered(std::vector<std::string>& paths) {
    std::vector<std::pair<std::string, std::string>> keyed;
    keyed.reserve(paths.size());
    for (auto& p : paths) keyed.emplace_back(to_lower_unicode(p), std::move(p));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < keyed.size(); ++i) paths[i] = std::move(keyed[i].second);
}

}  // namespace

std::optional<std::string> parent_folder(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path.empty() || path == "/") return std::nullopt;
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return std::string();
    std::string_view up = path.substr(0, slash);
    while (up.size() > 1 && up.back() == '/') up.remove_suffix(1);
    return std::string(up.empty() ? "/" : up);
}

DirectoryListing list_folder(const std::string& path, const std::vector<std::string>& extensions) {
    DIR* d = ::opendir(path.c_str());
    if (!d) {
        int err = errno;
        if (err == EACCES || err == EPERM)
            throw Error("Kein Zugriff auf diesen Ordner — bitte den Zugriff auf Audiodateien erlauben.");
        throw Error("Ordner kann nicht gelesen werden: " + os_error_text(err));
    }
    DirectoryListing out;
    out.path = path;
    out.parent = parent_folder(path);
    const std::string base = path.empty() || path.back() == '/' ? path : path + "/";
    // A listing that breaks off (a share that drops, a stick pulled out) is no shorter
    // folder: the end of the entries and a failed read both come as no entry, told apart
    // by errno.
    for (;;) {
        errno = 0;
        dirent* e = ::readdir(d);
        if (!e) {
            const int err = errno;
            if (err == 0) break;
            ::closedir(d);
            throw Error("Ordner kann nicht gelesen werden: " + os_error_text(err));
        }
        std::string_view raw = e->d_name;
        if (raw == "." || raw == "..") continue;
        if (raw.front() == '.') continue;  // hidden by name, folders and files alike
        const std::string full = base + std::string(raw);
        // A link whose target is gone (a library moved to another drive) or a pipe named
        // like a song is nothing the user can open: picked, it only fails to play.
        struct stat st {};
        if (::stat(full.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            out.dirs.push_back(utf8_lossy(full));
            continue;
        }
        if (!S_ISREG(st.st_mode)) continue;
        auto ext = name_extension(raw);
        if (ext.empty()) continue;
        std::string lower = to_lower_unicode(utf8_lossy(ext));
        if (std::find(extensions.begin(), extensions.end(), lower) != extensions.end())
            out.files.push_back(utf8_lossy(full));
    }
    ::closedir(d);
    sort_lowered(out.dirs);
    sort_lowered(out.files);
    return out;
}

namespace {

struct Account {
    std::string home;
    std::string name;
};

// $HOME (else the password database's home folder) and the account's name ($USER as a
// fallback); either may be empty.
Account this_account() {
    Account a;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found) {
        if (found->pw_dir) a.home = found->pw_dir;
        if (found->pw_name) a.name = found->pw_name;
    }
    if (const char* home = std::getenv("HOME"); home && *home) a.home = home;
    if (const char* user = std::getenv("USER"); a.name.empty() && user) a.name = user;
    return a;
}

bool is_folder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::vector<StorageRoot> storage_roots(const std::string& system_root) {
    const std::string top = system_root.empty() ? "/" : system_root;
    const std::string base = top.back() == '/' ? top : top + "/";
    const Account account = this_account();
    std::vector<StorageRoot> roots;
    if (!account.home.empty()) roots.push_back({"Home", account.home});
    roots.push_back({"Dateisystem", top});
    std::vector<std::string> media = {base + "mnt", base + "media"};
    // A name with a separator would point elsewhere; such an account gets no media folder.
    if (!account.name.empty() && account.name.find('/') == std::string::npos && account.name != "." &&
        account.name != "..")
        media.push_back(base + "run/media/" + account.name);
    for (auto& m : media)
        if (is_folder(m)) roots.push_back({m, m});
    return roots;
}

}  // namespace mavelin::library
