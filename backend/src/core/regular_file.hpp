#pragma once
// Opening the files the program reads as media, tags, lyrics, covers or playlists: only a
// regular file is ever opened, and that is checked on the opened descriptor, so neither a
// device (a link to /dev/zero or /dev/urandom reads without end) nor a FIFO (an open that
// waits for a writer) nor a folder is ever read as a file. Every such open goes through
// here; nothing is cached, no lock is taken, any thread may call.
#include <cstdint>
#include <string>

#include "core/error.hpp"

struct stat;

namespace mavelin {

// Why a file was not opened: the system's errno, or 0 when it is no regular file.
class FileOpenError : public Error {
public:
    explicit FileOpenError(int system_errno, bool at_name = false);
    int system_errno() const noexcept { return errno_; }
    // Whether it failed at the name, before any open: the name could not be looked at
    // (missing, no access to a folder on the way) or leads to no regular file.
    bool at_name() const noexcept { return at_name_; }

private:
    int errno_;
    bool at_name_;
};

// The text for a file that exists but is no regular file.
inline constexpr const char* kNotARegularFileText = "not a regular file";

// Which file a descriptor or a name leads to, as the file system tells them apart.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

// The file a stat answer describes.
FileIdentity identity_of(const struct stat& st) noexcept;
// A stat answer's modification time in nanoseconds: what tells a rewritten file from the one
// that was seen, wherever a file's size and time are kept to compare.
std::int64_t mtime_ns_of(const struct stat& st) noexcept;
// A stat answer's status-change time in nanoseconds: what tells that a file was written
// even when its writer set the modification time back (a tag editor that keeps time
// stamps), since every write and every setting of the times moves it and no tool can set
// it.
std::int64_t status_change_ns_of(const struct stat& st) noexcept;

enum class FileAccess {
    read,
    // Read-write when the file allows it, else read-only (the caller learns which).
    read_write_if_allowed,
};

class RegularFile {
public:
    // Follows symbolic links (a library may hold linked tracks), but refuses what the link
    // leads to unless it is a regular file: the name is looked at first, so a device is
    // never opened, then the opened descriptor is checked to be the same regular file
    // (nothing swapped in between). The open itself never waits (O_NONBLOCK, cleared
    // afterwards). Throws FileOpenError.
    explicit RegularFile(const std::string& path, FileAccess access = FileAccess::read);
    // Only the very file `expected` names, for reading: what was checked once (a file handed
    // to the network) is never exchanged for what has since been put under its name. A link
    // there is not followed (ELOOP), and another file there, or one reached through a folder
    // swapped on the way, is refused (ESTALE) before anything is read. Throws FileOpenError.
    RegularFile(const std::string& path, const FileIdentity& expected);
    ~RegularFile();
    RegularFile(RegularFile&& other) noexcept;
    RegularFile& operator=(RegularFile&& other) noexcept;
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;

    int fd() const noexcept { return fd_; }
    // The size at open.
    std::uint64_t size() const noexcept { return size_; }
    bool writable() const noexcept { return writable_; }
    FileIdentity identity() const noexcept { return identity_; }
    // Hands the descriptor over; this object is closed afterwards.
    int release() noexcept;
    // A name that opens this very file again ("/proc/self/fd/N"), for a library that takes
    // only a name; valid while this object holds the descriptor.
    std::string reopen_name() const;

private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
    bool writable_ = false;
    FileIdentity identity_;
};

// The whole file when it is a regular file of at most `max_bytes`. Throws FileOpenError
// (EFBIG for a larger file), reading no more than the size found at open.
std::string read_regular_file(const std::string& path, std::uint64_t max_bytes);

}  // namespace mavelin
