#pragma once
// A file (or a folder: nothing can be added to it) its owner made read-only; for a process
// that may write it anyway (root), also marked unchangeable, as far as the file system
// allows. Writable again afterwards.
#include <filesystem>

namespace mavelin::test {

// Whether this process can open `p` for writing (for a folder: create a file in it).
bool writable(const std::filesystem::path& p);

class ReadOnlyFile {
public:
    explicit ReadOnlyFile(std::filesystem::path p);
    ~ReadOnlyFile();
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
    // False where the file system lets the process write it all the same: the caller skips.
    bool read_only() const { return !writable(path_); }

private:
    void set_unchangeable(bool on);
    std::filesystem::path path_;
    bool folder_ = false;
};

}  // namespace mavelin::test
