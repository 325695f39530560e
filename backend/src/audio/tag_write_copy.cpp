/*
 * Creates the locked copy a tag write works in and clears away copies whose writer is gone. The
 * constructor makes a randomly numbered file beside the original, takes an exclusive lock on it
 * and then checks that the name still leads to that file; the clean-up takes the same lock without
 * waiting and makes the same check before it unlinks. Both sides need the lock first and the check
 * second, since a clean-up may unlink the name before the writer's lock is held. The destructor
 * closes the descriptor but leaves the file in place.
 */
#include "audio/tag_write_copy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <random>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/os_error.hpp"
#include "core/utf8.hpp"

namespace mavelin::audio {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMark = ".tagwrite-";

// Compares device and inode; lstat keeps a symbolic link from passing for its target, and a failed
// call counts as a different file.
bool same_file(int fd, const fs::path& name) noexcept {
    struct stat a {}, b {};
    return ::fstat(fd, &a) == 0 && ::lstat(name.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

std::string tag_write_copy_prefix(std::string_view file_name) {
    // The marks and the number must fit in one folder entry beside the name: a long name is
    // shortened (at a character's start), or its tags could never be written.
    constexpr std::size_t kNumberDigits = 10;  // a 32-bit random number
    // With NAME_MAX at 255 this leaves 255 - 1 - 10 - 10 = 234 bytes for the name.
    const std::size_t room = NAME_MAX - 1 - kMark.size() - kNumberDigits;
    return "." + std::string(utf8_prefix_bytes(file_name, room)) + std::string(kMark);
}

bool is_tag_write_copy_name(std::string_view name) noexcept {
    // The last mark counts, as the file's own name may contain one; mark < 2 refuses an empty
    // name, such as "..tagwrite-7".
    const auto mark = name.rfind(kMark);
    if (name.size() < 2 || name.front() != '.' || mark == std::string_view::npos || mark < 2) return false;
    const auto digits = name.substr(mark + kMark.size());
    return !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
}

TagWriteCopy::TagWriteCopy(const fs::path& original, mode_t mode) {
    std::random_device rd;
    const std::string prefix = tag_write_copy_prefix(original.filename().string());
    for (int attempt = 0; attempt < 16; ++attempt) {
        fs::path tmp = original.parent_path() / (prefix + std::to_string(rd()));
        int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode & 07777);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            throw Error(os_error_text(errno));
        }
        int rc;
        while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
        }
        // A clean-up that found the copy before the lock was taken may have removed it.
        if (rc == 0 && same_file(fd, tmp)) {
            path_ = std::move(tmp);
            fd_ = fd;
            return;
        }
        // Saved before close can change errno; 0 means the name no longer leads to this file, so
        // the next round tries another number.
        const int err = rc != 0 ? errno : 0;
        ::close(fd);
        if (err != 0) {
            ::unlink(tmp.c_str());
            throw Error(os_error_text(err));
        }
    }
    throw Error(os_error_text(EEXIST));
}

TagWriteCopy::~TagWriteCopy() {
    if (fd_ >= 0) ::close(fd_);
}

void remove_stale_tag_write_copy(const fs::path& path) noexcept {
    if (!is_tag_write_copy_name(path.filename().native())) return;
    // O_NONBLOCK keeps a FIFO of such a name from blocking the open.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return;
    struct stat st {};
    // Held by its writer: the write is still going on.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 && same_file(fd, path))
        ::unlink(path.c_str());
    ::close(fd);
}

void remove_stale_tag_write_copies_of(const fs::path& original) noexcept {
    try {
        const fs::path folder = original.parent_path();
        const std::string prefix = tag_write_copy_prefix(original.filename().string());
        DIR* d = ::opendir(folder.empty() ? "." : folder.c_str());
        if (!d) return;
        // Names are gathered first, so nothing is removed while the folder is being read.
        std::vector<std::string> found;
        while (dirent* e = ::readdir(d)) {
            std::string_view name = e->d_name;
            if (name.starts_with(prefix) && is_tag_write_copy_name(name)) found.emplace_back(name);
        }
        ::closedir(d);
        for (const auto& name : found) remove_stale_tag_write_copy(folder / name);
    } catch (...) {
    }
}

}  // namespace mavelin::audio
