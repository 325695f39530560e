#include "library/folder_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "audio/tag_write_copy.hpp"
#include "core/ascii.hpp"
#include "core/regular_file.hpp"
#include "core/utf8.hpp"

namespace mavelin::library {

namespace {

using DirId = std::pair<dev_t, ino_t>;

// One entry of a folder the walk keeps: a wanted file with what its stat call gave, or a
// folder; either with the device and inode it leads to.
struct Entry {
    std::string name;
    bool is_dir = false;
    bool left_to_others = false;  // a folder another music folder holds
    DirId id{};
    std::int64_t size = 0;
    std::int64_t changed_ns = 0;
};

// A name hidden by its leading dot, as the file browser hides it: the trash of a drive
// (.Trash-1000), a sync tool's old versions (.stversions), a Mac's resource files (._x.mp3).
bool hidden_name(std::string_view name) noexcept { return name.front() == '.'; }

// The folders where storage keeps deleted files or its own data, under names of their own:
// Windows' bin on a shared drive, the bins and index folders of NAS boxes. Files deleted
// there are not the user's music any more.
bool passed_over_folder(std::string_view name) noexcept {
    if (hidden_name(name)) return true;
    for (std::string_view bin : {"$RECYCLE.BIN", "#recycle", "@Recycle", "@eaDir"})
        if (equal_ignoring_ascii_case(name, bin)) return true;
    return false;
}

struct Listing {
    std::vector<Entry> entries;
    std::vector<std::string> tag_write_copies;  // names
    std::vector<std::string> passed_over_files;  // names of linked files another music folder holds
};

// The folders are listed level by level, each level's folders in parallel, and each real
// folder once (under the first name that reached it); the depth-first walk then runs over
// the listings in memory. Its result is that of walking the disk depth first: a real
// folder is entered at its first place in that order, at whatever depth, and every folder
// the walk can reach within the depth limit lies at most that deep by its shortest route,
// so its listing is there.
struct Walk {
    const std::vector<std::string>& extensions;
    NonUtf8Paths paths;
    std::vector<std::string>* tag_write_copies;
    OtherMusicFolders* others;
    // Of the other music folders: their folders' own ids, and their real paths, each with a
    // trailing separator; and the walked folder's real path, likewise.
    std::set<DirId> other_ids;
    std::vector<std::string> other_real;
    std::string own_real;
    std::map<DirId, Listing> listings;
    std::set<DirId> entered;
    std::set<DirId> kept_files;
    std::vector<WalkedFile> out;

    bool a_copy(std::string_view name) const {
        return tag_write_copies && audio::is_tag_write_copy_name(name);
    }

    // The real path of `path` with a trailing separator; empty when it cannot be resolved.
    static std::string real_folder(const std::string& path) {
        std::error_code ec;
        std::string out = std::filesystem::canonical(path, ec).string();
        if (ec || out.empty()) return {};
        if (out.back() != '/') out += '/';
        return out;
    }

    void know_others(const std::string& root) {
        if (!others) return;
        own_real = real_folder(root);
        for (const auto& folder : others->folders) {
            struct stat st {};
            if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
            other_ids.insert({st.st_dev, st.st_ino});
            if (std::string real = real_folder(folder); !real.empty()) other_real.push_back(std::move(real));
        }
    }

    // Whether the folder or file `e` of `dir` (looked at as `st`, its link followed) is one
    // that another music folder holds. Only a link is looked up by its real path: a real
    // folder lies inside the walked one, unless it is mounted there a second time, which its
    // id tells.
    bool held_by_others(const std::string& dir, int dfd, const dirent& e, const struct stat& st) const {
        if (!others) return false;
        if (S_ISDIR(st.st_mode) && other_ids.count({st.st_dev, st.st_ino})) return true;
        if (other_real.empty() || own_real.empty()) return false;
        if (e.d_type != DT_LNK) {
            struct stat link {};
            if (e.d_type != DT_UNKNOWN || ::fstatat(dfd, e.d_name, &link, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISLNK(link.st_mode))
                return false;
        }
        const std::string real = real_folder(dir + e.d_name);
        if (real.empty() || real.starts_with(own_real)) return false;
        return std::any_of(other_real.begin(), other_real.end(),
                           [&](const std::string& other) { return real.starts_with(other); });
    }

    bool wanted(std::string_view name) const {
        return has_wanted_extension(paths == NonUtf8Paths::Replace ? utf8_lossy(name) : std::string(name), extensions);
    }

    // `dir` ends with a separator. Every kept file is looked at here, relative to the
    // folder's descriptor while the folder is listed (the listings run in parallel): the
    // kernel looks up one name instead of the whole path.
    Listing list(const std::string& dir) const {
        Listing l;
        DIR* d = ::opendir(dir.c_str());
        if (!d) return l;
        const int dfd = ::dirfd(d);
        struct stat st {};
        auto keep_file = [&](std::string_view name) {
            l.entries.push_back({std::string(name), false, false, {st.st_dev, st.st_ino}, static_cast<std::int64_t>(st.st_size),
                                 status_change_ns_of(st)});
        };
        while (dirent* e = ::readdir(d)) {
            std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            if (e->d_type == DT_REG) {
                if (!hidden_name(name) && wanted(name)) {
                    // Gone or replaced by something else since it was listed: not a file.
                    if (::fstatat(dfd, e->d_name, &st, 0) == 0 && S_ISREG(st.st_mode)) keep_file(name);
                } else if (a_copy(name)) {
                    l.tag_write_copies.emplace_back(name);
                }
                continue;
            }
            if (::fstatat(dfd, e->d_name, &st, 0) != 0) continue;  // broken link, no access, a link loop
            if (S_ISDIR(st.st_mode)) {
                if (!passed_over_folder(name))
                    l.entries.push_back(
                        {std::string(name), true, held_by_others(dir, dfd, *e, st), {st.st_dev, st.st_ino}});
                continue;
            }
            if (S_ISREG(st.st_mode) && !hidden_name(name) && wanted(name)) {
                if (held_by_others(dir, dfd, *e, st)) l.passed_over_files.emplace_back(name);
                else keep_file(name);
            }
            else if (S_ISREG(st.st_mode) && a_copy(name)) l.tag_write_copies.emplace_back(name);
        }
        ::closedir(d);
        return l;
    }

    void list_all(const std::string& root, DirId root_id) {
        struct Pending {
            std::string path;
            DirId id;
        };
        std::vector<Pending> level{{root, root_id}};
        listings.emplace(root_id, Listing{});
        // The root's entries are level 1; a folder at level kMaxWalkDepth is not entered.
        for (int depth = 1; !level.empty(); ++depth) {
            std::vector<Listing> got(level.size());
            tbb::parallel_for(tbb::blocked_range<std::size_t>(0, level.size(), 1),
                              [&](const tbb::blocked_range<std::size_t>& r) {
                                  for (std::size_t i = r.begin(); i != r.end(); ++i) got[i] = list(level[i].path);
                              });
            std::vector<Pending> next;
            for (std::size_t i = 0; i < level.size(); ++i) {
                if (depth < kMaxWalkDepth)
                    for (const Entry& e : got[i].entries)
                        if (e.is_dir && !e.left_to_others && listings.emplace(e.id, Listing{}).second)
                            next.push_back({level[i].path + e.name + "/", e.id});
                listings[level[i].id] = std::move(got[i]);
            }
            level = std::move(next);
        }
    }

    // `dir` ends with a separator; `level` is the level of the entries it lists.
    void visit(const std::string& dir, const Listing& l, int level) {
        if (tag_write_copies)
            for (const auto& name : l.tag_write_copies) tag_write_copies->push_back(dir + name);
        for (const auto& name : l.passed_over_files) others->passed_over.push_back(dir + name);
        // The folder's part of every path is looked at once: split after its separator, a
        // path is valid exactly when both parts are.
        const bool dir_valid = is_valid_utf8(dir);
        for (const Entry& e : l.entries) {
            if (!e.is_dir) {
                std::string path = dir + e.name;
                if (!(dir_valid && is_valid_utf8(e.name)) && !is_valid_utf8(path)) {
                    if (paths == NonUtf8Paths::Skip) continue;
                    path = utf8_lossy(path);
                }
                // A file linked into the tree, or hard-linked twice, is one track: kept
                // under the first path that reaches it, as a folder is.
                if (!kept_files.insert(e.id).second) continue;
                out.push_back({std::move(path), e.size, e.changed_ns});
                continue;
            }
            if (e.left_to_others) {
                others->passed_over.push_back(dir + e.name + "/");
                continue;
            }
            if (level >= kMaxWalkDepth || !entered.insert(e.id).second) continue;
            if (auto it = listings.find(e.id); it != listings.end()) visit(dir + e.name + "/", it->second, level + 1);
        }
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

bool has_wanted_extension(std::string_view name, const std::vector<std::string>& extensions) {
    const auto ext = name_extension(name);
    if (ext.empty()) return false;
    const std::string lower = ascii_lower(ext);
    return std::find(extensions.begin(), extensions.end(), lower) != extensions.end();
}

std::vector<WalkedFile> walk_audio_files(std::string_view folder, const std::vector<std::string>& extensions,
                                         NonUtf8Paths paths, std::vector<std::string>* tag_write_copies,
                                         OtherMusicFolders* others) {
    Walk w{extensions, paths, tag_write_copies, others, {}, {}, {}, {}, {}, {}, {}};
    std::string root(folder);
    struct stat st {};
    if (root.empty() || ::stat(root.c_str(), &st) != 0) return {};
    // A song dropped on the window comes here as itself: it is its own whole tree.
    if (S_ISREG(st.st_mode)) {
        if (!w.wanted(root)) return {};
        if (!is_valid_utf8(root)) {
            if (paths == NonUtf8Paths::Skip) return {};
            root = utf8_lossy(root);
        }
        return {{std::move(root), static_cast<std::int64_t>(st.st_size), status_change_ns_of(st)}};
    }
    if (!S_ISDIR(st.st_mode)) return {};
    if (root.back() != '/') root += '/';
    const DirId root_id{st.st_dev, st.st_ino};
    w.know_others(root);
    w.list_all(root, root_id);
    w.entered.insert(root_id);
    w.visit(root, w.listings.at(root_id), 1);
    return std::move(w.out);
}

}  // namespace mavelin::library
