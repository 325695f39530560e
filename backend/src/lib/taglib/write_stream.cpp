/*
 * Carries out TagLib's edits on a descriptor with positioned reads and writes, and remembers the
 * first errno. Inserting and removing both shift the file's tail through move, which copies in
 * chunks via write_at; resize then cuts off what is left over. Once error_ is set, these helpers
 * return false at once, so a failed step ends the whole edit.
 */
#include "lib/taglib/write_stream.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/fd_write.hpp"

namespace mavelin::taglib {

namespace {

constexpr long kMoveChunk = 1L << 20;

}  // namespace

WriteStream::WriteStream(int fd, std::string name, std::uint64_t size) noexcept
    : ReadStream(fd, std::move(name), size) {}

bool WriteStream::write_at(const char* data, std::size_t size, long at) {
    if (error_ != 0) return false;
    // Bytes read ahead earlier may no longer match the file after this write.
    forget_read_ahead();
    error_ = write_all_at(fd_, std::string_view(data, size), static_cast<std::uint64_t>(at));
    if (error_ != 0) return false;
    length_ = std::max(length_, at + static_cast<long>(size));
    return true;
}

bool WriteStream::move(long from, long to, long count) {
    if (error_ != 0) return false;
    if (count <= 0 || from == to) return true;
    std::vector<char> buf(static_cast<std::size_t>(std::min(count, kMoveChunk)));
    // Towards the end the last chunk goes first, towards the start the first: no byte is
    // overwritten before it was copied.
    const bool backwards = to > from;
    for (long left = count; left > 0;) {
        const long n = std::min(left, kMoveChunk);
        // Moving 2.5 MiB towards the end copies from offsets 1.5, 0.5 and 0 MiB; towards the start
        // from 0, 1 and 2 MiB.
        const long offset = backwards ? left - n : count - left;
        for (long done = 0; done < n;) {
            const ssize_t r = ::pread(fd_, buf.data() + done, static_cast<std::size_t>(n - done),
                                      static_cast<off_t>(from + offset + done));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                // A read of 0 bytes means the file ended early and sets no errno, so EIO stands in
                // for it.
                error_ = r < 0 ? errno : EIO;
                return false;
            }
            done += r;
        }
        if (!write_at(buf.data(), static_cast<std::size_t>(n), to + offset)) return false;
        left -= n;
    }
    return true;
}

bool WriteStream::resize(long length) {
    if (error_ != 0) return false;
    forget_read_ahead();
    if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
        error_ = errno;
        return false;
    }
    length_ = length;
    return true;
}

void WriteStream::writeBlock(const TagLib::ByteVector& data) {
    if (write_at(data.data(), data.size(), position_)) position_ += static_cast<long>(data.size());
}

void WriteStream::insert(const TagLib::ByteVector& data, unsigned long start, unsigned long replace) {
    const long at = static_cast<long>(start);
    const long tail_from = std::min(length_, at + static_cast<long>(replace));
    const long tail = std::max(0L, length_ - tail_from);
    const long tail_to = at + static_cast<long>(data.size());
    const long new_length = tail_to + tail;
    // The tail moves before the data is written, or longer data would overwrite it. With 100
    // bytes, putting 10 in place of 4 at 20 moves 76 bytes from 24 to 30.
    if (!move(tail_from, tail_to, tail)) return;
    if (!write_at(data.data(), data.size(), at)) return;
    // Only a shrinking edit gets here with surplus bytes; a growing one has already raised length_
    // to new_length.
    if (new_length < length_ && !resize(new_length)) return;
    position_ = tail_to;
}

void WriteStream::removeBlock(unsigned long start, unsigned long length) {
    const long at = std::min(length_, static_cast<long>(start));
    const long tail_from = std::min(length_, at + static_cast<long>(length));
    const long tail = length_ - tail_from;
    if (!move(tail_from, at, tail)) return;
    resize(at + tail);
}

void WriteStream::truncate(long length) { resize(std::max(0L, length)); }

}  // namespace mavelin::taglib
