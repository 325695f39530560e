#include "core/atomic_file.hpp"

#include "core/os_error.hpp"
#include "core/private_files.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace mavelin {

namespace fs = std::filesystem;

FileReplacement::FileReplacement(fs::path target, FileOwner access) noexcept : target_(std::move(target)) {
    try {
        std::random_device rd;
        temporary_ = target_;
        temporary_ += ".tmp-" + std::to_string(rd());
    } catch (const std::exception& e) {
        error_ = e.what();
        return;
    }
    open(O_EXCL, access);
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
    ::close(fd_);
    ::unlink(temporary_.c_str());
}

void FileReplacement::open(int flags, FileOwner access) noexcept {
    mode_t mode = kPrivateFileMode;
    struct stat st {};
    const bool replaces = access == FileOwner::User && ::stat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (access == FileOwner::User) mode = 0666;
    fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, mode);
    if (fd_ < 0) {
        error_ = os_error_text(errno);
        return;
    }
    // A playlist the user shared with others, or kept to themselves, stays so. Where the
    // file system keeps no modes of its own (a FAT stick, some shares) a refusal is no
    // reason to keep the new content from the user.
    if (replaces) (void)::fchmod(fd_, st.st_mode & 07777);
}

std::optional<std::string> FileReplacement::fail(int err) noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
        ::unlink(temporary_.c_str());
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

std::optional<std::string> write_file_atomically(const fs::path& target, std::string_view bytes) noexcept {
    return write_whole(FileReplacement(target), bytes);
}

std::optional<std::string> write_file_atomically(const fs::path& target, std::string_view bytes,
                                                 const fs::path& temporary) noexcept {
    return write_whole(FileReplacement(target, temporary), bytes);
}

}  // namespace mavelin
