#include "core/atomic_file.hpp"

#include "core/os_error.hpp"
#include "core/private_files.hpp"
#include "core/utf8.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace mavelin {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTemporaryMark = ".tmp-";

bool same_file(int fd, const fs::path& name) noexcept {
    struct stat a {}, b {};
    return ::fstat(fd, &a) == 0 && ::lstat(name.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The stem of the target when `name` is one of its temporary names, "<stem>.tmp-<digits>".
std::optional<std::string_view> stem_of_temporary(std::string_view name) noexcept {
    const auto mark = name.rfind(kTemporaryMark);
    if (mark == std::string_view::npos || mark == 0) return std::nullopt;
    const auto digits = name.substr(mark + kTemporaryMark.size());
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    return name.substr(0, mark);
}

}  // namespace

std::string_view replacement_stem(std::string_view target_name) noexcept {
    constexpr std::size_t kNumberDigits = 10;  // a 32-bit random number
    return utf8_prefix_bytes(target_name, NAME_MAX - kTemporaryMark.size() - kNumberDigits);
}

fs::path name_beside(const fs::path& target, std::string_view suffix) {
    const std::string name = target.filename().native();
    const std::size_t room = suffix.size() < NAME_MAX ? NAME_MAX - suffix.size() : 0;
    return target.parent_path() / (std::string(utf8_prefix_bytes(name, room)) + std::string(suffix));
}

int open_held_temporary(const fs::path& target, mode_t mode, fs::path& made) noexcept {
    for (int attempt = 0; attempt < 16; ++attempt) {
        try {
            std::random_device rd;
            // A name that fills its folder entry has no room behind it for the mark.
            const std::string name = target.filename().native();
            made = target.parent_path() /
                   (std::string(replacement_stem(name)) + std::string(kTemporaryMark) + std::to_string(rd()));
        } catch (const std::exception&) {
            errno = EIO;
            return -1;
        }
        const int fd = ::open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return -1;
        }
        // Held until the name is gone: a clean-up takes only what no writer holds. One that
        // found the file before the lock was taken may have removed it.
        int rc;
        while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
        }
        if (rc != 0 || same_file(fd, made)) return fd;
        ::close(fd);
    }
    errno = EEXIST;
    return -1;
}

void keep_owner_of_replaced(int fd, const struct stat& replaced) noexcept {
    if (replaced.st_uid == ::geteuid() && replaced.st_gid == ::getegid()) return;
    if (::fchown(fd, replaced.st_uid, replaced.st_gid) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), replaced.st_gid);
}

FileReplacement::FileReplacement(fs::path target, FileOwner access) noexcept : target_(std::move(target)) {
    struct stat st {};
    const bool replaces = access == FileOwner::User && ::stat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    fd_ = open_held_temporary(target_, access == FileOwner::User ? 0666 : kPrivateFileMode, temporary_);
    if (fd_ < 0) {
        error_ = os_error_text(errno);
        return;
    }
    // A playlist the user shared with others, or kept to themselves, stays so. Where the
    // file system keeps no modes of its own (a FAT stick, some shares) a refusal is no
    // reason to keep the new content from the user.
    if (replaces) {
        keep_owner_of_replaced(fd_, st);
        (void)::fchmod(fd_, st.st_mode & 07777);
    }
}

FileReplacement::FileReplacement(fs::path target, fs::path temporary) noexcept
    : target_(std::move(target)), temporary_(std::move(temporary)) {
    open(O_TRUNC, FileOwner::Private);
}

FileReplacement::FileReplacement(FileReplacement&& other) noexcept
    : target_(std::move(other.target_)),
      temporary_(std::move(other.temporary_)),
      fd_(other.fd_),
      error_(std::move(other.error_)),
      gather_(other.gather_),
      gathered_(std::move(other.gathered_)) {
    other.fd_ = -1;
}

FileReplacement::~FileReplacement() {
    if (fd_ < 0) return;
    ::unlink(temporary_.c_str());
    ::close(fd_);
}

void FileReplacement::open(int flags, FileOwner access) noexcept {
    mode_t mode = kPrivateFileMode;
    struct stat st {};
    const bool replaces = access == FileOwner::User && ::stat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (access == FileOwner::User) mode = 0666;
    fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, mode);
    if (fd_ < 0) {
        const int err = errno;
        error_ = os_error_text(err);
        errno = err;  // the caller tells a taken name from other failures
        return;
    }
    // A playlist the user shared with others, or kept to themselves, stays so. Where the
    // file system keeps no modes of its own (a FAT stick, some shares) a refusal is no
    // reason to keep the new content from the user.
    if (replaces) {
        keep_owner_of_replaced(fd_, st);
        (void)::fchmod(fd_, st.st_mode & 07777);
    }
}

std::optional<std::string> FileReplacement::fail(int err) noexcept {
    if (fd_ >= 0) {
        ::unlink(temporary_.c_str());
        ::close(fd_);
        fd_ = -1;
    }
    try {
        if (!error_) error_ = os_error_text(err);
        return error_;
    } catch (const std::exception&) {
        return std::string();
    }
}

std::optional<std::string> FileReplacement::write(std::string_view bytes) noexcept {
    if (fd_ < 0) return error_;
    if (gather_ == 0) return write_through(bytes);
    try {
        gathered_ += bytes;
    } catch (const std::exception&) {
        return fail(ENOMEM);
    }
    if (gathered_.size() < gather_) return std::nullopt;
    auto err = write_through(gathered_);
    gathered_.clear();
    return err;
}

std::optional<std::string> FileReplacement::write_through(std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

std::optional<std::string> FileReplacement::commit() noexcept {
    if (fd_ < 0) return error_;
    if (!gathered_.empty()) {
        if (auto err = write_through(gathered_)) return err;
        gathered_.clear();
    }
    if (::fsync(fd_) != 0) return fail(errno);
    // Closed before the rename, as some shares refuse to rename a file held open; the lock
    // goes with the descriptor, so a clean-up at that very moment can still take the file
    // and the commit then fails, leaving the target as it was.
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 || ::rename(temporary_.c_str(), target_.c_str()) != 0) {
        const int err = errno;
        ::unlink(temporary_.c_str());
        return fail(err);
    }
    return std::nullopt;
}

namespace {

std::optional<std::string> write_whole(FileReplacement&& file, std::string_view bytes) noexcept {
    if (auto err = file.write(bytes)) return err;
    return file.commit();
}

}  // namespace

void remove_unheld_files(const fs::path& folder, const std::function<bool(std::string_view name)>& ours,
                         const std::function<bool(int fd)>& looks_ours) noexcept {
    try {
        std::vector<fs::path> found;
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            if (ours(it->path().filename().native())) found.push_back(it->path());
        for (const auto& path : found) {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
            if (fd < 0) continue;
            struct stat st {};
            if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                same_file(fd, path) && (!looks_ours || looks_ours(fd)))
                ::unlink(path.c_str());
            ::close(fd);
        }
    } catch (...) {
    }
}

void remove_stale_replacements(const fs::path& folder,
                               const std::function<bool(std::string_view target_name)>& ours) noexcept {
    try {
        remove_unheld_files(folder, [&](std::string_view name) {
            const auto stem = stem_of_temporary(name);
            return stem && ours(*stem);
        });
    } catch (...) {
    }
}

std::optional<std::string> write_file_atomically(const fs::path& target, std::string_view bytes) noexcept {
    return write_whole(FileReplacement(target), bytes);
}

std::optional<std::string> write_file_atomically(const fs::path& target, std::string_view bytes,
                                                 const fs::path& temporary) noexcept {
    return write_whole(FileReplacement(target, temporary), bytes);
}

}  // namespace mavelin
