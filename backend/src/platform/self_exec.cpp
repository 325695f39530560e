/*
 * Replaces the running process image with a new run of its own executable. exec_self reads
 * arguments and environment from /proc into byte buffers, builds pointer lists over them, edits
 * the environment list and hands both to execve. The lists own no text, so the buffers and the
 * added strings must outlive them up to that call.
 */
#include "platform/self_exec.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

#include "core/os_error.hpp"

namespace mavelin::platform {

namespace {

// A /proc file of NUL-terminated strings, each kept with its terminator.
bool read_nul_list(const char* file, std::string& bytes, std::vector<char*>& list) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!bytes.empty() && bytes.back() != '\0') bytes.push_back('\0');
    list.clear();
    // For "a\0bc\0" this takes offsets 0 and 2, then stops at 5. Without a final terminator find
    // would return npos, and adding 1 would wrap i to 0 for good.
    for (std::size_t i = 0; i < bytes.size(); i = bytes.find('\0', i) + 1) list.push_back(bytes.data() + i);
    list.push_back(nullptr);
    return true;
}

void mark_descriptors_cloexec() noexcept {
    // Libraries open descriptors without O_CLOEXEC (sockets of the HTTP servers among
    // them); left open they would keep the ports bound in the new image.
    if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(d);
        while (dirent* e = ::readdir(d)) {
            int fd = std::atoi(e->d_name);
            // "." and ".." convert to 0 and are skipped with the standard streams.
            if (fd > 2 && fd != own) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
        }
        ::closedir(d);
    }
}

}  // namespace

std::string exec_self(std::span<const EnvEntry> set) noexcept {
    try {
        std::string arg_bytes, env_bytes;
        std::vector<char*> argv, envp;
        // The closing null counts as an element, so a size of 1 means no arguments.
        if (!read_nul_list("/proc/self/cmdline", arg_bytes, argv) || argv.size() < 2)
            return "the arguments of this process cannot be read";
        if (!read_nul_list("/proc/self/environ", env_bytes, envp)) return "the environment of this process cannot be read";
        std::vector<std::string> added;
        added.reserve(set.size());
        for (const auto& [name, value] : set) {
            std::erase_if(envp, [name = name](const char* e) {
                // Testing for '=' keeps "PATHX=1" when the name is "PATH".
                return e && std::string_view(e).starts_with(name) && e[name.size()] == '=';
            });
            added.push_back(std::string(name) + "=" + std::string(value));
        }
        envp.pop_back();
        // Pointers are taken only once the vector is full, as growth could move its strings.
        for (auto& a : added) envp.push_back(a.data());
        envp.push_back(nullptr);
        mark_descriptors_cloexec();
        // An ignored signal stays ignored across exec; the new image sets its own.
        ::signal(SIGPIPE, SIG_DFL);
        // Buffered output lives in memory that exec discards.
        std::fflush(stdout);
        std::fflush(stderr);
        ::execve("/proc/self/exe", argv.data(), envp.data());
        int err = errno;
        ::signal(SIGPIPE, SIG_IGN);
        return os_error_text(err);
    } catch (const std::exception& e) {
        return e.what();
    }
}

}  // namespace mavelin::platform
