#include "shell/single_instance.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/panic_hook.hpp"
#include "platform/folders.hpp"

namespace mavelin::shell {

namespace {

// Abstract socket address (leading NUL): nothing on disk to go stale after a crash.
socklen_t make_address(const std::string& name, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::size_t n = std::min(name.size(), sizeof addr.sun_path - 2);
    std::memcpy(addr.sun_path + 1, name.data(), n);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

bool peer_is_us(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == ::getuid();
}

}  // namespace

std::string SingleInstance::default_name() {
    return fmt::format("{}.instance.{}", platform::kAppId, static_cast<unsigned>(::getuid()));
}

std::unique_ptr<SingleInstance> SingleInstance::claim(const std::string& name, std::function<void()> on_second_launch) {
    sockaddr_un addr;
    socklen_t len = make_address(name, addr);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        log::error("[Mavelin v9] single-instance guard unavailable: {}", std::strerror(errno));
        return std::unique_ptr<SingleInstance>(new SingleInstance(-1, nullptr));
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd, 8) == 0)
        return std::unique_ptr<SingleInstance>(new SingleInstance(fd, std::move(on_second_launch)));
    int bind_errno = errno;
    ::close(fd);
    if (bind_errno == EADDRINUSE) {
        int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (c >= 0 && ::connect(c, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
            if (peer_is_us(c)) {
                (void)!::write(c, "focus\n", 6);
                ::close(c);
                return nullptr;
            }
            log::error("[Mavelin v9] single-instance name held by another user; running without the guard");
        }
        if (c >= 0) ::close(c);
    } else {
        log::error("[Mavelin v9] single-instance guard unavailable: {}", std::strerror(bind_errno));
    }
    return std::unique_ptr<SingleInstance>(new SingleInstance(-1, nullptr));
}

SingleInstance::SingleInstance(int fd, std::function<void()> cb) : fd_(fd), on_second_launch_(std::move(cb)) {
    if (fd_ >= 0) thread_ = std::thread([this] { serve(); });
}

SingleInstance::~SingleInstance() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
}

void SingleInstance::serve() {
    set_thread_name("mavelin-instance");
    for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        bool ours = peer_is_us(c);
        ::close(c);
        if (ours && on_second_launch_) {
            try {
                on_second_launch_();
            } catch (const std::exception& e) {
                report_panic(fmt::format("second launch: {}", e.what()));
            }
        }
    }
}

}  // namespace mavelin::shell
