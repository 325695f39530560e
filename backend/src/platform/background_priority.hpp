#pragma once
// Background work that must not be felt while music plays: the calling thread gives way to
// every other thread for the processor (nice 19) and for the disk (the idle I/O class).
namespace mavelin::platform {

// Lowers the calling thread only; threads it starts afterwards inherit the lowered values.
// There is no way back for an unprivileged process, so call it only on threads that exist
// for background work. Failures (a kernel or scheduler without the I/O classes) are ignored:
// the work still runs, only at normal priority.
void lower_thread_priority() noexcept;

// The calling thread's nice value and I/O class (0 none, 1 real time, 2 best effort, 3 idle);
// -1 for the class when the kernel does not say.
struct ThreadPriority {
    int nice = 0;
    int io_class = -1;
};
ThreadPriority thread_priority() noexcept;

}  // namespace mavelin::platform
