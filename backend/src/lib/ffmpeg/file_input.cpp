/*
 * Serves a file's bytes through positioned reads, with the current position kept in the object
 * rather than the descriptor, so read_at leaves sequential reading undisturbed.
 */
#include "lib/ffmpeg/file_input.hpp"

#include <unistd.h>

#include <cerrno>

#include "core/error.hpp"
#include "core/os_error.hpp"
#include "core/regular_file.hpp"

namespace mavelin::ffmpeg {

FileInput::FileInput(const std::string& path) {
    try {
        RegularFile file(path);
        size_ = file.size();
        fd_ = file.release();
    } catch (const FileOpenError& e) {
        throw mavelin::Error(e.what());
    }
}

FileInput::~FileInput() {
    if (fd_ >= 0) ::close(fd_);
}

std::size_t FileInput::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            // A signal came before any byte was read; the same range is asked for again.
            if (errno == EINTR) continue;
            throw mavelin::Error(os_error_text(errno));
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

std::size_t FileInput::read(std::span<std::uint8_t> out) {
    std::size_t n = read_at(pos_, out);
    pos_ += n;
    return n;
}

bool FileInput::seek(std::uint64_t offset) {
    // No system call is made: an offset past the end is accepted here and shows only at the next
    // read.
    pos_ = offset;
    return true;
}

}  // namespace mavelin::ffmpeg
