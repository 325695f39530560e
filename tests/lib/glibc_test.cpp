#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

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
