#include "lib/taglib/read_stream.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace mavelin::taglib {

ReadStream::ReadStream(int fd, std::string name, std::uint64_t size) noexcept
    : fd_(fd),
      name_(std::move(name)),
      length_(size > static_cast<std::uint64_t>(std::numeric_limits<long>::max()) ? std::numeric_limits<long>::max()
                                                                                  : static_cast<long>(size)) {}

ReadStream::~ReadStream() {
    if (fd_ >= 0) ::close(fd_);
}

std::size_t ReadStream::read_at(char* into, std::size_t length, long at) const {
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = ::pread(fd_, into + done, length - done, static_cast<off_t>(at + static_cast<long>(done)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// As stdio would: up to `length` bytes from the position, fewer at the end of the file
// (or where it shrank since the open), none after a read error; the position moves by
// what was read.
TagLib::ByteVector ReadStream::readBlock(unsigned long length) {
    if (length == 0 || position_ >= length_) return {};
    const unsigned long left = static_cast<unsigned long>(length_ - position_);
    if (length > left) length = left;
    if (length > std::numeric_limits<unsigned int>::max()) length = std::numeric_limits<unsigned int>::max();
    if (length < kReadAhead) {
        const bool inside = position_ >= ahead_at_ && static_cast<unsigned long>(position_ - ahead_at_) + length <= ahead_size_;
        if (!inside) {
            if (!ahead_) ahead_ = std::make_unique<char[]>(kReadAhead);
            ahead_at_ = position_;
            ahead_size_ = read_at(ahead_.get(), std::min(kReadAhead, left), position_);
        }
        const unsigned long from = static_cast<unsigned long>(position_ - ahead_at_);
        const unsigned long got = std::min(length, ahead_size_ > from ? ahead_size_ - from : 0UL);
        position_ += static_cast<long>(got);
        return TagLib::ByteVector(ahead_.get() + from, static_cast<unsigned int>(got));
    }
    TagLib::ByteVector out(static_cast<unsigned int>(length));
    const std::size_t done = read_at(out.data(), length, position_);
    out.resize(static_cast<unsigned int>(done));
    position_ += static_cast<long>(done);
    return out;
}

// A position before the start is refused and leaves the position where it was, as fseek
// does; one past the end is kept, and reads there give nothing.
void ReadStream::seek(long offset, Position p) {
    long base = 0;
    if (p == Current)
        base = position_;
    else if (p == End)
        base = length_;
    if (offset > 0 && base > std::numeric_limits<long>::max() - offset) return;
    const long to = base + offset;
    if (to < 0) return;
    position_ = to;
}

}  // namespace mavelin::taglib
