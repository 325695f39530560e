#pragma once
// A read-only stream for TagLib over an open descriptor. TagLib's own file stream goes
// through stdio: every seek is a system call, every read of more than a kilobyte asks
// for the length by seeking to the end and back. Tags are read in many small reads
// spread over the file, so here the position lives in memory, the length is the one
// taken at open, and a read is one pread. A small read (a box or frame header, a few bytes
// at a time as TagLib walks a file's structure) brings the next few kilobytes with it,
// and the small reads after it that fall in them cost no call.
#include <cstdint>
#include <memory>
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
    // For a writer: what was read ahead no longer holds once the file changed.
    void forget_read_ahead() noexcept { ahead_size_ = 0; }

    int fd_;
    std::string name_;
    long length_;
    long position_ = 0;

private:
    // Fewer bytes than this come from what was read ahead.
    static constexpr unsigned long kReadAhead = 4096;
    // The bytes read ahead, from ahead_at_ (none before the first small read).
    std::unique_ptr<char[]> ahead_;
    long ahead_at_ = 0;
    unsigned long ahead_size_ = 0;
    // Up to `length` bytes at `at` into `into`; fewer at the end or after an error.
    std::size_t read_at(char* into, std::size_t length, long at) const;
};

}  // namespace mavelin::taglib
