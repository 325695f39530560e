#include "library/folder_walk.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <utility>

#include "core/ascii.hpp"
#include "core/utf8.hpp"

namespace mavelin::library {

namespace {

struct Walk {
    const std::vector<std::string>& extensions;
    NonUtf8Paths paths;
    std::set<std::pair<dev_t, ino_t>> entered;
    std::vector<WalkedFile> out;

    bool wanted(std::string_view name) const {
        auto ext = name_extension(name);
        if (ext.empty()) return false;
        std::string lower = ascii_lower(paths == NonUtf8Paths::Replace ? utf8_lossy(ext) : std::string(ext));
        return std::find(extensions.begin(), extensions.end(), lower) != extensions.end();
    }

    // `dir` ends with a separator; `level` is the level of the entries it lists.
    void visit(const std::string& dir, int level) {
        DIR* d = ::opendir(dir.c_str());
        if (!d) return;
        while (dirent* e = ::readdir(d)) {
            std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            std::string path = dir + std::string(name);
            struct stat st {};
            if (::stat(path.c_str(), &st) != 0) continue;  // broken link, no access, a link loop
            if (S_ISDIR(st.st_mode)) {
                if (level < kMaxWalkDepth && entered.emplace(st.st_dev, st.st_ino).second) visit(path + "/", level + 1);
                continue;
            }
            if (!S_ISREG(st.st_mode) || !wanted(name)) continue;
            if (!is_valid_utf8(path)) {
                if (paths == NonUtf8Paths::Skip) continue;
                path = utf8_lossy(path);
            }
            out.push_back({std::move(path), static_cast<std::int64_t>(st.st_size),
                           static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec});
        }
        ::closedir(d);
    }
};

}  // namespace

std::string_view name_extension(std::string_view name) noexcept {
    auto slash = name.rfind('/');
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

std::vector<WalkedFile> walk_audio_files(std::string_view folder, const std::vector<std::string>& extensions,
                                         NonUtf8Paths paths) {
    Walk w{extensions, paths, {}, {}};
    std::string root(folder);
    struct stat st {};
    if (root.empty() || ::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    w.entered.emplace(st.st_dev, st.st_ino);
    if (root.back() != '/') root += '/';
    w.visit(root, 1);
    return std::move(w.out);
}

}  // namespace mavelin::library
