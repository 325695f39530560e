#pragma once
// A read-only stream for TagLib over an open descriptor. TagLib's own file stream goes
// through stdio: every seek is a system call, every read of more than a kilobyte asks
// for the length by seeking to the end and back. Tags are read in many small reads
// spread over the file, so here the position lives in memory, the length is the one
// taken at open, and each read is one pread.
#include <cstdint>
#include <string>

#include <taglib/tiostream.h>

namespace mavelin::taglib {

class ReadStream : public TagLib::IOStream {
public:
    // Owns `fd` (closed with the stream); `size` is the file's length at open.
    ReadStream(int fd, std::string name, std::uint64_t size) noexcept;
    ~ReadStream() override;
    ReadStream(const ReadStream&) = delete;
    ReadStream& operator=(const ReadStream&) = delete;

    TagLib::FileName name() const override { return name_.c_str(); }
    TagLib::ByteVector readBlock(unsigned long length) override;
    // Never called: the file is opened read-only, and TagLib saves nothing to such a stream.
    void writeBlock(const TagLib::ByteVector&) override {}
    void insert(const TagLib::ByteVector&, unsigned long, unsigned long) override {}
    void removeBlock(unsigned long, unsigned long) override {}
    void truncate(long) override {}
    bool readOnly() const override { return true; }
    bool isOpen() const override { return fd_ >= 0; }
    void seek(long offset, Position p = Beginning) override;
    long tell() const override { return position_; }
    long length() override { return length_; }

protected:
    int fd_;
    std::string name_;
    long length_;
    long position_ = 0;
};

}  // namespace mavelin::taglib
