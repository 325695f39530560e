#include "platform/path_policy.hpp"
#include "core/ascii.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <linux/fs.h>

namespace mavelin::platform {

namespace fs = std::filesystem;

bool is_local_path(std::string_view path) noexcept {
    if (path.empty() || path.front() != '/') return false;
    return path.find("://") == std::string_view::npos;
}

fs::path volume_root(const fs::path& path) {
    std::error_code ec;
    fs::path p = path;
    while (!p.empty() && !fs::exists(p, ec)) {
        if (p == p.root_path()) break;
        p = p.parent_path();
    }
    struct stat st{};
    if (p.empty() || ::stat(p.c_str(), &st) != 0) return path.root_path();
    dev_t dev = st.st_dev;
    // Walk up while the parent is on the same device; the last one is the mount point.
    while (p != p.root_path()) {
        fs::path parent = p.parent_path();
        struct stat pst{};
        if (::stat(parent.c_str(), &pst) != 0 || pst.st_dev != dev) break;
        p = parent;
    }
    return p;
}

namespace {
bool is_mount_point(const fs::path& dir) {
    struct stat st{}, pst{};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (::stat(dir.parent_path().c_str(), &pst) != 0) return false;
    return st.st_dev != pst.st_dev || st.st_ino == pst.st_ino;
}
}  // namespace

namespace {

// A mount point as the system's tables write it: a blank, tab, line break or backslash is
// an octal escape ("\040" for a blank).
std::string unescape_mount_point(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
            field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
            continue;
        }
        out += field[i];
    }
    return out;
}

// Field `index` (from 0) of every line of a table of file systems, unescaped, comments and
// short lines left out; empty when the table cannot be read.
std::vector<std::string> table_field(const char* file, std::size_t index) {
    std::vector<std::string> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string field;
        for (std::size_t i = 0; i <= index && fields >> field; ++i) {
            if (i == 0 && field.front() == '#') break;
            if (i == index) out.push_back(unescape_mount_point(field));
        }
    }
    return out;
}

// Whether `path` lies in `dir` (or is it), by whole components.
bool lies_in(const std::string& path, const std::string& dir) {
    if (!path.starts_with(dir)) return false;
    return path.size() == dir.size() || dir.back() == '/' || path[dir.size()] == '/';
}

// A disk the system mounts by its table of file systems (an internal disk at /data, a
// "nofail" one at /srv/music) can be away anywhere: the deepest mount point that table
// names for `path`, other than the root, is there only while it is mounted. Nothing when
// the table names none.
std::optional<bool> listed_volume_attached(const fs::path& path) {
    const std::string text = path.lexically_normal().string();
    std::string deepest;
    for (auto& mount : table_field("/etc/fstab", 1)) {
        while (mount.size() > 1 && mount.back() == '/') mount.pop_back();
        if (mount.size() < 2 || mount.front() != '/') continue;  // the root, "none", "swap"
        if (mount.size() > deepest.size() && lies_in(text, mount)) deepest = std::move(mount);
    }
    if (deepest.empty()) return std::nullopt;
    for (const auto& mounted : table_field("/proc/self/mountinfo", 4))
        if (mounted == deepest) return true;
    return false;
}

// Removable volumes appear as /media/<user>/<label>, /media/<label> (fstab, automounters
// without a folder per user), /run/media/<user>/<label>, /mnt/<label> or, for the shares
// of the desktop's file manager, /run/user/<uid>/gvfs/<share>; when such a volume
// is away its folder is missing or is no longer a mount point (an unmounted disk leaves it
// behind as an empty folder). Besides these, a volume the table of file systems mounts is
// away while it is not mounted. Everything else lives on the root volume, which is always
// there.
bool removable_volume_attached(const fs::path& path) {
    if (auto listed = listed_volume_attached(path); listed && !*listed) return false;
    std::vector<fs::path> parts(path.begin(), path.end());
    size_t depth = 0;
    if (parts.size() >= 4 && parts[1] == "media") {
        // /media/<user> is a plain folder, never a mount point, so a disk mounted there
        // is one straight below /media.
        if (is_mount_point(parts[0] / parts[1] / parts[2])) return true;
        depth = 4;
    } else if (parts.size() >= 5 && parts[1] == "run" && parts[2] == "media") {
        depth = 5;
    } else if (parts.size() >= 7 && parts[1] == "run" && parts[2] == "user" && parts[4] == "gvfs") {
        // A share the desktop's file manager mounted: one folder below the user's gvfs
        // folder, which is a single mount for all of them, so the share is there while its
        // folder is.
        std::error_code ec;
        return fs::is_directory(parts[0] / parts[1] / parts[2] / parts[3] / parts[4] / parts[5], ec);
    } else if (parts.size() >= 3 && parts[1] == "mnt") {
        depth = 3;
    }
    if (depth == 0) return true;
    fs::path mount;
    for (size_t i = 0; i < depth; ++i) mount /= parts[i];
    return is_mount_point(mount);
}

// Whether the nearest part of `path` that is there is a link that leads nowhere.
bool through_dangling_link(const fs::path& path) {
    for (fs::path p = path; p.has_relative_path(); p = p.parent_path()) {
        struct stat st{};
        if (::lstat(p.c_str(), &st) != 0) continue;
        return S_ISLNK(st.st_mode) && ::stat(p.c_str(), &st) != 0;
    }
    return false;
}

}  // namespace

bool volume_available(const fs::path& path) {
    // A folder of another disk linked into this one: while that disk is away the link
    // leads nowhere.
    if (through_dangling_link(path)) return false;
    // The volume is that of the path as written and that of the path with its links
    // resolved as far as they lead: a link to a mount point finds that volume, and a
    // /mnt that is itself a link still names its own.
    if (!removable_volume_attached(path)) return false;
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(path, ec);
    return ec || removable_volume_attached(resolved);
}

namespace {

struct NotedFolders {
    std::mutex mutex;
    std::vector<std::string> folders;  // each with one trailing separator
};
NotedFolders& noted_folders() {
    static NotedFolders n;
    return n;
}

// Whether `path` lies in a noted folder that holds nothing at all (one that is missing or
// cannot be listed is not taken for an empty mount point here).
bool in_noted_folder_left_empty(const fs::path& path) {
    const std::string text = path.string();
    std::vector<std::string> holding;
    {
        NotedFolders& n = noted_folders();
        std::lock_guard lock(n.mutex);
        for (const auto& folder : n.folders)
            if (text.starts_with(folder)) holding.push_back(folder);
    }
    for (const auto& folder : holding) {
        std::error_code ec;
        if (fs::is_empty(folder, ec) && !ec) return true;
    }
    return false;
}

}  // namespace

void note_possible_mount_point(std::string_view folder) {
    if (!is_local_path(folder)) return;
    std::string noted(folder);
    if (noted.back() != '/') noted += '/';
    NotedFolders& n = noted_folders();
    std::lock_guard lock(n.mutex);
    if (std::find(n.folders.begin(), n.folders.end(), noted) == n.folders.end()) n.folders.push_back(std::move(noted));
}

bool file_gone(const fs::path& path) {
    // A paired device's, a server's or a phone's track ("peer://", "source://",
    // "content://") is looked up as a relative name that never exists here: no answer
    // of this file system says it is gone. A path another system wrote, such as
    // C:\Music\a.mp3, names a file that is certainly not here and counts as gone.
    if (path.native().find("://") != std::string::npos) return false;
    std::error_code ec;
    (void)fs::status(path, ec);
    if (ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) return false;
    return volume_available(path) && !in_noted_folder_left_empty(path);
}

std::string listed_folder_path(std::string_view path) {
    if (!is_local_path(path)) return std::string(path);
    std::string out;
    out.reserve(path.size());
    std::size_t at = 0;
    while (at < path.size()) {
        const std::size_t end = std::min(path.find('/', at), path.size());
        const std::string_view part = path.substr(at, end - at);
        if (!part.empty() && part != ".") {
            out += '/';
            out += part;
        }
        at = end + 1;
    }
    if (out.empty()) return "/";
    if (out.find("/../") != std::string::npos || out.ends_with("/..")) {
        std::error_code ec;
        const fs::path real = fs::canonical(out, ec);
        if (!ec) return real.string();
    }
    return out;
}

bool same_path(std::string_view a, std::string_view b) noexcept {
    if constexpr (names_ignore_case()) return mavelin::equal_ignoring_ascii_case(a, b);
    return a == b;
}

std::optional<fs::path> entry_in_other_case(const fs::path& dir, std::span<const std::string_view> names,
                                            const std::function<bool(const fs::path&)>& usable) {
    std::vector<std::optional<std::string>> best(names.size());
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        for (std::size_t i = 0; i < names.size(); ++i)
            if (mavelin::equal_ignoring_ascii_case(name, names[i]) && (!best[i] || name < *best[i]) &&
                (!usable || usable(it->path())))
                best[i] = name;
    }
    if (ec) return std::nullopt;
    for (const auto& name : best)
        if (name) return dir / *name;
    return std::nullopt;
}

void rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
    int err = errno;
    if (err == EINVAL || err == ENOSYS) {
        // File systems without renameat2 support: link + unlink never replaces either.
        if (::link(from.c_str(), to.c_str()) == 0) {
            ::unlink(from.c_str());
            return;
        }
        err = errno;
        // Nor hard links (exFAT over FUSE, a folder over SSH): the new name is taken by an
        // empty file of our own first, and only that is replaced.
        if (err == EPERM || err == EOPNOTSUPP || err == ENOSYS) {
            const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0) {
                err = errno;
            } else {
                ::close(fd);
                if (::rename(from.c_str(), to.c_str()) == 0) return;
                err = errno;
                ::unlink(to.c_str());
            }
        }
    }
    throw fs::filesystem_error("rename", from, to, std::error_code(err, std::generic_category()));
}

void rename_replace(const fs::path& from, const fs::path& to) { fs::rename(from, to); }

}  // namespace mavelin::platform
