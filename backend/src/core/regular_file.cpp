#include "core/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/os_error.hpp"

namespace mavelin {

FileOpenError::FileOpenError(int system_errno, bool at_name)
    : Error(system_errno != 0 ? os_error_text(system_errno) : std::string(kNotARegularFileText)),
      errno_(system_errno),
      at_name_(at_name) {}

namespace {

// open_checked's answer for a name that led to something else than the regular file seen.
constexpr int kNotRegular = -1'000'000;

// The descriptor, or -errno, or kNotRegular.
int open_checked(const std::string& path, int flags, const struct stat& before, struct stat& after) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -errno;
    if (::fstat(fd, &after) != 0) {
        const int err = errno;
        ::close(fd);
        return -err;
    }
    if (!S_ISREG(after.st_mode) || after.st_dev != before.st_dev || after.st_ino != before.st_ino) {
        ::close(fd);
        return kNotRegular;
    }
    return fd;
}

}  // namespace

FileIdentity identity_of(const struct stat& st) noexcept {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::int64_t mtime_ns_of(const struct stat& st) noexcept {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

std::int64_t status_change_ns_of(const struct stat& st) noexcept {
    return static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
}

RegularFile::RegularFile(const std::string& path, FileAccess access) {
    if (path.find('\0') != std::string::npos) throw FileOpenError(EINVAL, true);
    struct stat before {};
    if (::stat(path.c_str(), &before) != 0) throw FileOpenError(errno, true);
    if (S_ISDIR(before.st_mode)) throw FileOpenError(EISDIR, true);
    if (!S_ISREG(before.st_mode)) throw FileOpenError(0, true);

    struct stat after {};
    int fd = -EACCES;
    if (access == FileAccess::read_write_if_allowed) fd = open_checked(path, O_RDWR, before, after);
    writable_ = fd >= 0;
    // Only a refusal of writing falls back to reading.
    if (fd == -EACCES || fd == -EROFS || fd == -EPERM || fd == -ETXTBSY) fd = open_checked(path, O_RDONLY, before, after);
    if (fd == kNotRegular) throw FileOpenError(0);
    if (fd < 0) throw FileOpenError(-fd);
    // Reads of a regular file never wait anyway; the flag is cleared for libraries that
    // take the descriptor and might look at it. Of the flags F_SETFL sets, the open gave
    // this one alone.
    (void)::fcntl(fd, F_SETFL, 0);
    fd_ = fd;
    size_ = static_cast<std::uint64_t>(after.st_size);
    identity_ = identity_of(after);
}

RegularFile::RegularFile(const std::string& path, const FileIdentity& expected) {
    if (path.find('\0') != std::string::npos) throw FileOpenError(EINVAL, true);
    // The name is looked at first so that nothing but the expected file is ever opened (a
    // device put there could act on an open).
    struct stat before {};
    if (::lstat(path.c_str(), &before) != 0) throw FileOpenError(errno, true);
    if (S_ISLNK(before.st_mode)) throw FileOpenError(ELOOP, true);
    if (!S_ISREG(before.st_mode) || identity_of(before) != expected) throw FileOpenError(ESTALE, true);
    struct stat after {};
    const int fd = open_checked(path, O_RDONLY | O_NOFOLLOW, before, after);
    if (fd == kNotRegular) throw FileOpenError(ESTALE);
    if (fd < 0) throw FileOpenError(-fd);
    (void)::fcntl(fd, F_SETFL, 0);
    fd_ = fd;
    size_ = static_cast<std::uint64_t>(after.st_size);
    identity_ = identity_of(after);
}

RegularFile::~RegularFile() {
    if (fd_ >= 0) ::close(fd_);
}

RegularFile::RegularFile(RegularFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), writable_(other.writable_), identity_(other.identity_) {}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        size_ = other.size_;
        writable_ = other.writable_;
        identity_ = other.identity_;
    }
    return *this;
}

int RegularFile::release() noexcept { return std::exchange(fd_, -1); }

std::string RegularFile::reopen_name() const { return "/proc/self/fd/" + std::to_string(fd_); }

std::string read_regular_file(const std::string& path, std::uint64_t max_bytes) {
    RegularFile file(path);
    if (file.size() > max_bytes) throw FileOpenError(EFBIG);
    std::string bytes(static_cast<std::size_t>(file.size()), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pread(file.fd(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw FileOpenError(errno);
        }
        if (n == 0) break;  // it shrank since
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    return bytes;
}

}  // namespace mavelin
