// pread is taken over for the whole test program that links this file: the program's own
// definition comes before the C library's, for the core library too. It hands over to the
// C library's (found with RTLD_NEXT) for every file but the chosen one.
#include "support/failing_reads.hpp"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "support/next_definition.hpp"

namespace mavelin::test {

namespace {

struct Armed {
    dev_t dev = 0;
    ino_t ino = 0;
    std::uint64_t left = 0;
    std::function<void()> at_break;
    bool broken = false;
};

using Slot = ArmedFault<Armed>;

// How much of a read of `count` bytes on `fd` may go through: all of it for other files,
// else what is left before the break; nothing (with errno set) once broken.
std::optional<std::size_t> allowed(int fd, std::size_t count) {
    std::function<void()> at_break;
    {
        std::lock_guard g(Slot::lock());
        if (!Slot::armed()) return count;
        struct stat st {};
        if (::fstat(fd, &st) != 0 || st.st_dev != Slot::armed()->dev || st.st_ino != Slot::armed()->ino) return count;
        if (Slot::armed()->left > 0) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(count, Slot::armed()->left));
            Slot::armed()->left -= n;
            return n;
        }
        if (!Slot::armed()->broken) {
            Slot::armed()->broken = true;
            at_break = std::move(Slot::armed()->at_break);
        }
    }
    if (at_break) at_break();
    errno = EIO;
    return std::nullopt;
}

}  // namespace

FailingReads::FailingReads(const std::filesystem::path& file, std::uint64_t bytes, std::function<void()> at_break) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) throw std::runtime_error("no such file: " + file.string());
    std::lock_guard g(Slot::lock());
    if (Slot::armed()) throw std::logic_error("one failing file at a time");
    Slot::armed() = Armed{st.st_dev, st.st_ino, bytes, std::move(at_break), false};
}

FailingReads::~FailingReads() {
    std::lock_guard g(Slot::lock());
    Slot::armed().reset();
}

}  // namespace mavelin::test

extern "C" ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
    static const auto real = mavelin::test::next_definition<ssize_t (*)(int, void*, size_t, off_t)>("pread");
    const auto n = mavelin::test::allowed(fd, count);
    if (!n) return -1;
    return real(fd, buf, *n, offset);
}

extern "C" ssize_t pread64(int fd, void* buf, size_t count, off64_t offset) {
    static const auto real = mavelin::test::next_definition<ssize_t (*)(int, void*, size_t, off64_t)>("pread64");
    const auto n = mavelin::test::allowed(fd, count);
    if (!n) return -1;
    return real(fd, buf, *n, offset);
}
