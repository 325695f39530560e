/*
 * Builds a signal set, adds it to the calling thread's mask and peeks at what is pending.
 */
#include "shell/stop_signals.hpp"

#include <pthread.h>

namespace mavelin::shell {

sigset_t stop_signals() noexcept {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

void block_stop_signals() noexcept {
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool stop_signal_pending() noexcept {
    sigset_t pending;
    sigemptyset(&pending);
    // Looking does not take the signal, so a later sigwait still receives it; a failed query
    // counts as none pending.
    if (sigpending(&pending) != 0) return false;
    return sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1 ||
           sigismember(&pending, SIGHUP) == 1;
}

}  // namespace mavelin::shell
