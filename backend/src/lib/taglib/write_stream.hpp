#pragma once
// A read-write stream for TagLib over a descriptor open for writing, which keeps the first
// error the system gave. TagLib's own stream drops them (its writes return nothing), so a
// save that ran out of disk space part way reported success over a cut file. Once a write
// failed, nothing more is written: the file is left to be thrown away. Reads as ReadStream;
// every write is a pwrite. Not thread-safe.
#include <cstdint>
#include <string>

#include "lib/taglib/read_stream.hpp"

namespace mavelin::taglib {

class WriteStream final : public ReadStream {
public:
    // Owns `fd`, which must be open for reading and writing; `size` is the file's length.
    WriteStream(int fd, std::string name, std::uint64_t size) noexcept;

    void writeBlock(const TagLib::ByteVector& data) override;
    // Puts `data` in place of the `replace` bytes at `start`, the rest of the file moved.
    void insert(const TagLib::ByteVector& data, unsigned long start, unsigned long replace) override;
    void removeBlock(unsigned long start, unsigned long length) override;
    void truncate(long length) override;
    bool readOnly() const override { return false; }

    // The errno of the first write, move or truncation that failed; 0 while none has.
    int error() const noexcept { return error_; }

private:
    bool write_at(const char* data, std::size_t size, long at);
    // Copies `count` bytes at `from` to `to` (the ranges may overlap).
    bool move(long from, long to, long count);
    bool resize(long length);
    int error_ = 0;
};

}  // namespace mavelin::taglib
