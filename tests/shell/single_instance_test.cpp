// The per-user guard between copies of the program, on names of the test's own.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <atomic>
#include <chrono>
#include <future>

#include <fmt/format.h>

#include "shell/single_instance.hpp"

using namespace mavelin::shell;

namespace {

std::string fresh_name() {
    static std::atomic<int> n{0};
    return fmt::format("mavelin-test.instance.{}.{}", ::getpid(), n++);
}

}  // namespace

// A later copy that the running one answers ends; the running one was asked once.
TEST(SingleInstance, ALaterCopyEndsOnceTheRunningOneHasAnswered) {
    const auto name = fresh_name();
    std::atomic<int> asked{0};
    auto running = SingleInstance::claim(name, [&](std::shared_ptr<SecondLaunch> launch) {
        ++asked;
        launch->answer();
    });
    ASSERT_TRUE(running);
    EXPECT_EQ(SingleInstance::claim(name, nullptr), nullptr);
    EXPECT_EQ(asked.load(), 1);
}

// The running copy is on its way out: its loop no longer runs what it is given, so the
// request is never answered. The later copy waits for it to be gone and runs in its place,
// and a copy after that finds the new one.
TEST(SingleInstance, ALaterCopyStartedWhileTheRunningOneEndsTakesItsPlace) {
    const auto name = fresh_name();
    std::promise<std::shared_ptr<SecondLaunch>> held;
    auto ending = SingleInstance::claim(name, [&](std::shared_ptr<SecondLaunch> launch) {
        held.set_value(std::move(launch));
    });
    ASSERT_TRUE(ending);
    auto later = std::async(std::launch::async, [&] {
        return SingleInstance::claim(name, [](std::shared_ptr<SecondLaunch> launch) { launch->answer(); });
    });
    auto request = held.get_future().get();
    ASSERT_EQ(later.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
        << "the later copy ended while the running one was still there";
    // The process ends: its listener and the request it held go with it.
    ending.reset();
    request.reset();
    auto taken = later.get();
    ASSERT_TRUE(taken) << "the later copy ended instead of starting";
    EXPECT_EQ(SingleInstance::claim(name, nullptr), nullptr);
}

namespace {

constexpr uid_t kOtherUser = 65534;

// Runs `body` in a child process as another user; its return value is the child's exit code.
template <typename Body>
pid_t as_other_user(Body body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) ::_exit(90);
        ::_exit(body());
    }
    return pid;
}

int exit_code(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace

// Another user who took the name first is no copy of ours: nothing is sent to it (the owner
// runs without the guard), and what it sends to an owner's copy is never taken as a request.
TEST(SingleInstance, AnotherUsersProcessIsNeitherAskedNorHeard) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a second user";
    {
        const auto name = fresh_name();
        int ready[2], done[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(done), 0);
        const pid_t squatter = as_other_user([&] {
            std::atomic<int> asked{0};
            auto held = SingleInstance::claim(name, [&](std::shared_ptr<SecondLaunch> launch) {
                ++asked;
                launch->answer();
            });
            if (!held) return 91;
            (void)!::write(ready[1], "r", 1);
            char c;
            (void)!::read(done[0], &c, 1);
            return asked.load();
        });
        ASSERT_GT(squatter, 0);
        char c = 0;
        ASSERT_EQ(::read(ready[0], &c, 1), 1);
        auto ours = SingleInstance::claim(name, nullptr);
        EXPECT_TRUE(ours) << "the owner's copy took another user's listener for its own and ended";
        (void)!::write(done[1], "d", 1);
        EXPECT_EQ(exit_code(squatter), 0) << "the other user's listener was asked";
        for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
    }
    {
        const auto name = fresh_name();
        std::atomic<int> asked{0};
        auto running = SingleInstance::claim(name, [&](std::shared_ptr<SecondLaunch> launch) {
            ++asked;
            launch->answer();
        });
        ASSERT_TRUE(running);
        // Speaks the protocol by hand: 0 when the connection was closed unanswered.
        const pid_t intruder = as_other_user([&] {
            int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::memcpy(addr.sun_path + 1, name.data(), name.size());
            const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) return 92;
            (void)!::send(fd, "focus\n", 6, MSG_NOSIGNAL);
            char buf[8];
            return ::read(fd, buf, sizeof buf) > 0 ? 1 : 0;
        });
        ASSERT_GT(intruder, 0);
        EXPECT_EQ(exit_code(intruder), 0) << "another user's request was answered";
        EXPECT_EQ(asked.load(), 0);
    }
}
