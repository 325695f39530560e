#include "core/panic_hook.hpp"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <pthread.h>
#include <signal.h>
#include <string>

namespace mavelin {

namespace {
std::atomic<PanicReporter> g_reporter{nullptr};
thread_local char t_name[64] = {0};
thread_local bool t_contained = false;

// A signal stack of the thread's own. A stack overflow leaves no room on the thread's stack
// for the fatal-signal handler that writes the crash's entry, and threads start without
// one (only the main thread gets one when the panic log is installed).
class ThreadSignalStack {
public:
    ThreadSignalStack() noexcept {
        stack_t current{};
        if (::sigaltstack(nullptr, &current) != 0 || !(current.ss_flags & SS_DISABLE)) return;
        memory_ = new (std::nothrow) char[kSize];
        if (!memory_) return;
        stack_t ss{};
        ss.ss_sp = memory_;
        ss.ss_size = kSize;
        if (::sigaltstack(&ss, nullptr) != 0) {
            delete[] memory_;
            memory_ = nullptr;
        }
    }
    ~ThreadSignalStack() {
        if (!memory_) return;
        stack_t current{};
        if (::sigaltstack(nullptr, &current) != 0) return;
        if (current.ss_sp == memory_) {
            if (current.ss_flags & SS_ONSTACK) return;
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            ::sigaltstack(&off, nullptr);
        }
        // Otherwise the main thread's stack replaced it when the panic log was installed.
        delete[] memory_;
    }
    ThreadSignalStack(const ThreadSignalStack&) = delete;
    ThreadSignalStack& operator=(const ThreadSignalStack&) = delete;

private:
    static constexpr std::size_t kSize = 64 * 1024;
    char* memory_ = nullptr;
};
}  // namespace

void set_panic_reporter(PanicReporter r) noexcept { g_reporter.store(r); }

void report_panic(std::string_view message, std::string_view location) noexcept {
    if (auto r = g_reporter.load()) {
        r(message, location);
        return;
    }
    if (t_contained) {
        std::fprintf(stderr, "[Mavelin v9] contained panic: panicked at %.*s:\n%.*s\n", int(location.size()),
                     location.data(), int(message.size()), message.data());
        return;
    }
    std::fprintf(stderr, "[Mavelin v9] panic in thread %s: %.*s at %.*s\n", t_name[0] ? t_name : "<unnamed>",
                 int(message.size()), message.data(), int(location.size()), location.data());
}

void report_panic(std::string_view message, SourceLocation loc) noexcept {
    char where[512];
    std::snprintf(where, sizeof where, "%s:%u", loc.file, loc.line);
    report_panic(message, std::string_view(where));
}

void set_thread_name(std::string_view name) noexcept {
    // Every thread of the program names itself as it starts; that is where it also gets the
    // signal stack that lets a stack overflow on it be logged.
    thread_local ThreadSignalStack signal_stack;
    (void)signal_stack;
    size_t n = std::min(name.size(), sizeof t_name - 1);
    std::memcpy(t_name, name.data(), n);
    t_name[n] = 0;
    char kernel[16];
    size_t k = std::min<size_t>(n, 15);
    std::memcpy(kernel, name.data(), k);
    kernel[k] = 0;
    pthread_setname_np(pthread_self(), kernel);
}

ContainedPanicScope::ContainedPanicScope() noexcept : saved_(t_contained) { t_contained = true; }
ContainedPanicScope::~ContainedPanicScope() { t_contained = saved_; }
bool panics_contained() noexcept { return t_contained; }

std::string_view thread_name() noexcept { return t_name[0] ? std::string_view(t_name) : "<unnamed>"; }

}  // namespace mavelin
