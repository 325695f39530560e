/*
 * Writes to a file in 4096-byte blocks, then in single bytes, until write() gives nothing more;
 * the filler stays behind and keeps the space taken.
 */
#include "support/full_disk.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace mavelin::test {

bool fill_disk(const std::filesystem::path& filler) {
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, block.data(), 1) > 0) {
    }
    ::close(fd);
    return true;
}

}  // namespace mavelin::test
