/*
 * Blocks SIGPIPE on the calling thread for the object's lifetime, and on destruction discards one
 * that arrived meanwhile before restoring the old mask.
 */
#include "lib/glibc/sigpipe_held.hpp"

#include <pthread.h>

#include <cerrno>

namespace mavelin::glibc {

SigpipeHeld::SigpipeHeld() noexcept {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_, &old_) == 0;
}

SigpipeHeld::~SigpipeHeld() {
    if (!blocked_) return;
    // The caller may still read errno of its write.
    const int saved = errno;
    sigset_t pending;
    sigpending(&pending);
    // A signal pending beforehand is not ours and stays. The zero timeout takes ours without
    // waiting.
    if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
        const timespec none{0, 0};
        while (sigtimedwait(&pipe_, nullptr, &none) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    errno = saved;
}

}  // namespace mavelin::glibc
