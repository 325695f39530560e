#include "shell/single_instance.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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

constexpr char kAnswer[] = "ok\n";
// The running copy answers from its loop, which may be busy with one long call for a while.
constexpr auto kAnswerWait = std::chrono::seconds(30);
// How long a later copy waits, all told, for a running copy on its way out to be gone.
constexpr auto kEndingWait = std::chrono::seconds(30);
constexpr auto kRetryPause = std::chrono::milliseconds(50);

enum class Told {
    Answered,  // the running copy did what was asked
    Ended,     // it went without answering: it was ending
    Silent,    // no answer in time (or not ours to read): taken as told, as ever
};

Told await_answer(int c) {
    timeval wait{};
    wait.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kAnswerWait).count();
    (void)::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::string got;
    char buf[16];
    for (;;) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n > 0) {
            got.append(buf, static_cast<std::size_t>(n));
            if (got.find('\n') != std::string::npos) return got == kAnswer ? Told::Answered : Told::Silent;
            continue;
        }
        // A copy that ends with the request unread resets the connection.
        if (n == 0 || errno == ECONNRESET) return Told::Ended;
        if (errno == EINTR) continue;
        return Told::Silent;
    }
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

SecondLaunch::~SecondLaunch() {
    if (fd_ >= 0) ::close(fd_);
}

void SecondLaunch::answer() noexcept {
    if (fd_ < 0) return;
    (void)!::send(fd_, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
    ::close(fd_);
    fd_ = -1;
}

std::unique_ptr<SingleInstance> SingleInstance::claim(const std::string& name, OnSecondLaunch on_second_launch) {
    sockaddr_un addr;
    socklen_t len = make_address(name, addr);
    const auto unguarded = [] { return std::unique_ptr<SingleInstance>(new SingleInstance(-1, nullptr)); };
    const auto give_up = std::chrono::steady_clock::now() + kEndingWait;
    bool asked = false;
    for (;;) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            log::error("[Mavelin v9] single-instance guard unavailable: {}", std::strerror(errno));
            return unguarded();
        }
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd, 8) == 0)
            return std::unique_ptr<SingleInstance>(new SingleInstance(fd, std::move(on_second_launch)));
        int bind_errno = errno;
        ::close(fd);
        if (bind_errno != EADDRINUSE) {
            log::error("[Mavelin v9] single-instance guard unavailable: {}", std::strerror(bind_errno));
            return unguarded();
        }
        // Asked once: from then on only the name is tried. A copy of an earlier version
        // closes without answering too, and asking it again would bring its window up
        // every few milliseconds until this one gives up.
        if (asked) {
            if (std::chrono::steady_clock::now() >= give_up) {
                log::error("[Mavelin v9] the running copy did not end in time; this one ends");
                return nullptr;
            }
            std::this_thread::sleep_for(kRetryPause);
            continue;
        }
        int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (c < 0) return unguarded();
        if (::connect(c, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
            if (!peer_is_us(c)) {
                log::error("[Mavelin v9] single-instance name held by another user; running without the guard");
                ::close(c);
                return unguarded();
            }
            (void)!::send(c, "focus\n", 6, MSG_NOSIGNAL);
            const Told told = await_answer(c);
            ::close(c);
            // Said either way: a copy started from a terminal (an SSH session beside the
            // desktop, another session of the same user) would otherwise end without a word.
            if (told == Told::Answered) {
                log::info("[Mavelin v9] Already running for this user; that copy was asked to show its window "
                          "(in browser mode, open the address it printed). This copy ends.");
                return nullptr;
            }
            if (told == Told::Silent) {
                log::error("[Mavelin v9] Already running for this user; that copy did not answer. This copy ends.");
                return nullptr;
            }
            asked = true;
        } else {
            const int connect_errno = errno;
            ::close(c);
            // Refused: the listener went between the two calls, as the running copy ended.
            if (connect_errno != ECONNREFUSED) return unguarded();
        }
        // The running copy is ending; its name comes free once it is gone.
        if (std::chrono::steady_clock::now() >= give_up) {
            log::error("[Mavelin v9] the running copy did not end in time; this one ends");
            return nullptr;
        }
        std::this_thread::sleep_for(kRetryPause);
    }
}

SingleInstance::SingleInstance(int fd, OnSecondLaunch cb) : fd_(fd), on_second_launch_(std::move(cb)) {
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
        if (!peer_is_us(c)) {
            ::close(c);
            continue;
        }
        std::shared_ptr<SecondLaunch> launch;
        try {
            launch = std::make_shared<SecondLaunch>(c);
        } catch (...) {
            ::close(c);
            continue;
        }
        if (!on_second_launch_) {
            launch->answer();
            continue;
        }
        try {
            on_second_launch_(launch);
        } catch (const std::exception& e) {
            report_panic(fmt::format("second launch: {}", e.what()));
            launch->answer();
        }
    }
}

}  // namespace mavelin::shell
