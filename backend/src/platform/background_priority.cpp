#include "platform/background_priority.hpp"

#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/log.hpp"
#include "core/panic_hook.hpp"

namespace mavelin::platform {

namespace {

// The kernel's I/O priority encoding (linux/ioprio.h): the class in the top bits of 16.
constexpr int kIoprioWhoProcess = 1;  // a single task, here a thread id
constexpr int kIoprioClassShift = 13;
constexpr int kIoprioClassIdle = 3;

int this_thread_id() noexcept { return static_cast<int>(::syscall(SYS_gettid)); }

}  // namespace

void lower_thread_priority() noexcept {
    const int tid = this_thread_id();
    // On Linux the nice value belongs to the thread (PRIO_PROCESS with a thread id).
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), 19);
    (void)::syscall(SYS_ioprio_set, kIoprioWhoProcess, tid, kIoprioClassIdle << kIoprioClassShift);
}

ThreadPriority thread_priority() noexcept {
    const int tid = this_thread_id();
    ThreadPriority p;
    errno = 0;
    p.nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    long io = ::syscall(SYS_ioprio_get, kIoprioWhoProcess, tid);
    p.io_class = io < 0 ? -1 : static_cast<int>(io >> kIoprioClassShift);
    return p;
}

void run_lowered_pool(std::size_t threads, std::string_view name, const std::function<void()>& work,
                      bool caller_works) {
    std::vector<std::thread> pool;
    for (std::size_t k = caller_works ? 1 : 0; k < threads; ++k) {
        try {
            pool.emplace_back([&work, name] {
                set_thread_name(name);
                lower_thread_priority();
                work();
            });
        } catch (const std::system_error& e) {
            log::error("[{}] pool smaller than planned: {}", name, e.what());
            break;
        }
    }
    if (caller_works || pool.empty()) {
        if (!caller_works) lower_thread_priority();
        work();
    }
    for (auto& t : pool) t.join();
}

}  // namespace mavelin::platform
