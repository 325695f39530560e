#pragma once
// The hidden copy a tag write works on before it replaces the original: ".<name>.tagwrite-<n>"
// beside the file. Its writer holds an exclusive flock on it from the moment it exists
// under that name until the write is over, so a copy nobody holds a lock on is one a
// killed writer left behind; the lock goes with the process, however it ends. No lock of
// ours is taken beyond the flock; any thread may call.
#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace mavelin::audio {

// A copy's name for a file's name: "." + name + ".tagwrite-", the name shortened to leave
// room for the number within NAME_MAX.
std::string tag_write_copy_prefix(std::string_view file_name);

// Whether `file_name` (a last component) has the form of a copy's name.
bool is_tag_write_copy_name(std::string_view file_name) noexcept;

// An empty copy beside `original`, created with `mode` and locked; the descriptor keeps the
// lock until it is closed. Throws Error with the system's text.
class TagWriteCopy {
public:
    TagWriteCopy(const std::filesystem::path& original, mode_t mode);
    ~TagWriteCopy();
    TagWriteCopy(const TagWriteCopy&) = delete;
    TagWriteCopy& operator=(const TagWriteCopy&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }
    int fd() const noexcept { return fd_; }

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

// Removes the copy at `path` when no writer holds it. Reports nothing; never throws.
void remove_stale_tag_write_copy(const std::filesystem::path& path) noexcept;

// The same for every copy of `original` in its folder.
void remove_stale_tag_write_copies_of(const std::filesystem::path& original) noexcept;

}  // namespace mavelin::audio
