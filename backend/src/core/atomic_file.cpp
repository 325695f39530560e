#include "core/atomic_file.hpp"

#include "core/os_error.hpp"
#include "core/private_files.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <unistd.h>

namespace mavelin {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> write_via(const fs::path& target, std::string_view bytes, const fs::path& tmp,
                                     int open_flags) noexcept {
    try {
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | open_flags, kPrivateFileMode);
        if (fd < 0) return os_error_text(errno);
        auto fail = [&](int err) -> std::optional<std::string> {
            ::close(fd);
            ::unlink(tmp.c_str());
            return os_error_text(err);
        };
        const char* p = bytes.data();
        std::size_t left = bytes.size();
        while (left > 0) {
            ssize_t n = ::write(fd, p, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail(errno);
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        if (::fsync(fd) != 0) return fail(errno);
        if (::close(fd) != 0) {
            int err = errno;
            ::unlink(tmp.c_str());
            return os_error_text(err);
        }
        if (::rename(tmp.c_str(), target.c_str()) != 0) {
            int err = errno;
            ::unlink(tmp.c_str());
            return os_error_text(err);
        }
        return std::nullopt;
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

}  // namespace

std::optional<std::string> write_file_atomically(const fs::path& target, std::string_view bytes) noexcept {
    try {
        std::random_device rd;
        fs::path tmp = target;
        tmp += ".tmp-" + std::to_string(rd());
        return write_via(target, bytes, tmp, O_EXCL);
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

std::optional<std::string> write_file_atomically(const fs::path& target, std::string_view bytes,
                                                 const fs::path& temporary) noexcept {
    return write_via(target, bytes, temporary, O_TRUNC);
}

}  // namespace mavelin
