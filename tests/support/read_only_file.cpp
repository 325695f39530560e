/*
 * Takes write access away by mode bits first, and sets the inode's immutable flag only if a real
 * open for writing still succeeds. The destructor undoes both in reverse order, because an
 * immutable inode refuses chmod.
 */
#include "support/read_only_file.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mavelin::test {

bool writable(const std::filesystem::path& p) {
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) {
        const auto probe = p / ".write-probe";
        // O_EXCL keeps the probe from opening, and then unlinking, a file that was already there.
        const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        ::close(fd);
        ::unlink(probe.c_str());
        return true;
    }
    const int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

ReadOnlyFile::ReadOnlyFile(std::filesystem::path p) : path_(std::move(p)) {
    std::error_code ec;
    folder_ = std::filesystem::is_directory(path_, ec);
    ::chmod(path_.c_str(), folder_ ? 0500 : 0400);
    if (writable(path_)) set_unchangeable(true);
}

ReadOnlyFile::~ReadOnlyFile() {
    set_unchangeable(false);
    ::chmod(path_.c_str(), folder_ ? 0700 : 0600);
}

void ReadOnlyFile::set_unchangeable(bool on) {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    int flags = 0;
    // Reading the flags first keeps the inode's other flags; where the file system has none, this
    // fails and nothing changes.
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        (void)::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    ::close(fd);
}

}  // namespace mavelin::test
