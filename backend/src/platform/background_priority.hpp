#pragma once
// Background work that must not be felt while music plays: the calling thread gives way to
// every other thread for the processor (nice 19) and for the disk (the idle I/O class).
#include <cstddef>
#include <functional>
#include <string_view>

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

// Runs `work` on `threads` threads in all, each lowered and named `name`, and waits for them.
// With `caller_works` the calling thread is one of them and is left as its caller set it;
// without, it only waits and keeps its priority, unless no thread can be started at all and
// it must do the work itself, lowered. A thread the system refuses leaves the pool smaller
// (logged under `name`); `work` is shared, so it takes its items from a common counter.
void run_lowered_pool(std::size_t threads, std::string_view name, const std::function<void()>& work,
                      bool caller_works);

}  // namespace mavelin::platform
