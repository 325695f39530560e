#pragma once
// A write to a peer that has gone raises SIGPIPE, which ends a process that has not chosen
// to ignore it (the program does; the tests and other users of the network code need not).
// For the span of one write the signal is held back on this thread, and one raised by that
// write is taken off again, so the write fails with EPIPE instead. Calls that have no
// MSG_NOSIGNAL of their own (OpenSSL's writes, sendfile) run inside one.
#include <signal.h>

namespace mavelin::glibc {

class SigpipeHeld {
public:
    SigpipeHeld() noexcept;
    ~SigpipeHeld();
    SigpipeHeld(const SigpipeHeld&) = delete;
    SigpipeHeld& operator=(const SigpipeHeld&) = delete;

private:
    sigset_t pipe_{}, old_{};
    bool was_pending_ = false;
    bool blocked_ = false;
};

}  // namespace mavelin::glibc
