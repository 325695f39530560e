#pragma once
// A file on a disk that is pulled out while it is read: for as long as the guard lives,
// positioned reads (pread) of that file, through any descriptor open on it, give its
// first `bytes` bytes and then fail with EIO. `at_break` runs once, on the reading thread,
// as the first read fails: a test takes the file's folder away there, as the disk takes
// its files with it. Works without privileges; one guard at a time.
#include <cstdint>
#include <filesystem>
#include <functional>

namespace mavelin::test {

class FailingReads {
public:
    FailingReads(const std::filesystem::path& file, std::uint64_t bytes, std::function<void()> at_break = {});
    ~FailingReads();
    FailingReads(const FailingReads&) = delete;
    FailingReads& operator=(const FailingReads&) = delete;
};

}  // namespace mavelin::test
