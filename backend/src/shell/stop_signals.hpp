#pragma once
// SIGINT, SIGTERM and SIGHUP end the program through its exit path (the "stop" row, exit
// code 0), never through the kernel's default action. SIGHUP comes from a terminal that
// closes and, right behind SIGTERM, from a login manager ending the session. That holds only when every thread has them
// blocked and one thread takes them with sigwait: a thread that has them open may be the
// one the kernel picks, and the process dies there. Threads inherit the mask of the thread
// that starts them, so it has to be set before the first thread exists.
#include <signal.h>

namespace mavelin::shell {

// The three signals, as one set.
sigset_t stop_signals() noexcept;

// Blocks them in the calling thread (and so in every thread it starts from now on).
// Idempotent; async-signal-safe.
void block_stop_signals() noexcept;

// Whether one of them came while they were blocked and no thread has taken it yet.
bool stop_signal_pending() noexcept;

}  // namespace mavelin::shell
