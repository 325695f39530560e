#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <cerrno>
#include <thread>
#include <vector>

#include "lib/glibc/free_memory.hpp"
#include "lib/glibc/sigpipe_held.hpp"

using namespace mavelin;

// With SIGPIPE at its default, as a program embedding the network code may keep it, a write
// to a peer that has gone fails with EPIPE inside the guard; nothing is left pending for
// later, and the write's errno is still there for the caller after the guard ends.
TEST(SigpipeHeld, AWriteToAGonePeerFailsWithEpipeAndLeavesNoSignal) {
    const auto before = ::signal(SIGPIPE, SIG_DFL);
    ASSERT_NE(before, SIG_ERR);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ::close(pair[1]);
    for (int round = 0; round < 2; ++round) {
        ssize_t n;
        {
            glibc::SigpipeHeld held;
            n = ::write(pair[0], "x", 1);
        }
        const int err = errno;
        EXPECT_EQ(n, -1);
        EXPECT_EQ(err, EPIPE) << round;
        sigset_t pending;
        ASSERT_EQ(::sigpending(&pending), 0);
        EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << round;
    }
    ::close(pair[0]);
    ::signal(SIGPIPE, before);
}

// Threads that hand freed memory back at the same moment, each in a process where nothing
// has trimmed yet (under the sanitizers the C library's arenas are then still unset): every
// one of those processes ends normally. Several processes, as one run of the race may miss.
TEST(ReturnFreeMemory, FirstCallsFromManyThreadsAtOnceAreSafe) {
    for (int process = 0; process < 10; ++process) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::barrier start(16);
            std::vector<std::thread> threads;
            for (int i = 0; i < 16; ++i)
                threads.emplace_back([&] {
                    start.arrive_and_wait();
                    glibc::return_free_memory();
                });
            for (auto& t : threads) t.join();
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "process " << process << ", status " << status;
    }
}
