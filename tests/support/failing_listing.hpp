#pragma once
// A folder whose listing breaks off, as one on a share that drops or a stick pulled out
// does: for as long as the guard lives, reading an entry of a listing of that folder
// (opened by opendir while the guard lives) fails with `error` once `entries` entries,
// "." and ".." among them, have been read. Every other listing reads as usual. Works
// without privileges; one guard at a time.
#include <cerrno>
#include <cstddef>
#include <filesystem>

namespace mavelin::test {

class FailingListing {
public:
    FailingListing(const std::filesystem::path& folder, std::size_t entries, int error = EIO);
    ~FailingListing();
    FailingListing(const FailingListing&) = delete;
    FailingListing& operator=(const FailingListing&) = delete;
};

}  // namespace mavelin::test
