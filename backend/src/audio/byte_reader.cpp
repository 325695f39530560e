#include "audio/byte_reader.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/error.hpp"
#include "core/os_error.hpp"

namespace mavelin::audio {

FileReader::FileReader(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw Error(os_error_text(errno));
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        int err = errno;
        ::close(fd_);
        throw Error(os_error_text(err));
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd_);
        throw Error(os_error_text(EISDIR));
    }
    size_ = static_cast<std::uint64_t>(st.st_size);
}

FileReader::~FileReader() {
    if (fd_ >= 0) ::close(fd_);
}

std::size_t FileReader::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Error(os_error_text(errno));
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

std::size_t FileReader::read(std::span<std::uint8_t> out) {
    std::size_t n = read_at(pos_, out);
    pos_ += n;
    return n;
}

bool FileReader::seek(std::uint64_t offset) {
    pos_ = offset;
    return true;
}

std::size_t MemoryReader::read(std::span<std::uint8_t> out) {
    if (pos_ >= bytes_.size()) return 0;
    std::size_t n = std::min<std::uint64_t>(out.size(), bytes_.size() - pos_);
    std::memcpy(out.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
}

bool MemoryReader::seek(std::uint64_t offset) {
    if (offset > bytes_.size()) return false;
    pos_ = offset;
    return true;
}

std::size_t StreamReader::read(std::span<std::uint8_t> out) {
    std::size_t n = pull_(out);
    pos_ += n;
    return n;
}

}  // namespace mavelin::audio
