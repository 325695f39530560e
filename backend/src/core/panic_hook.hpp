#pragma once
// Where a crash of some work is reported. The panic log installs its writer at start-up;
// before that (and in programs without one) reports go to stderr. A "crash" is an
// exception escaping the work it was thrown in, std::terminate or a fatal signal.
#include <string_view>

namespace mavelin {

// Where some code stands, taken at the call site. (std::source_location is not available
// to every compiler we build with, the fuzzing one included.)
struct SourceLocation {
    const char* file = "";
    unsigned line = 0;
    static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                            unsigned line = __builtin_LINE()) noexcept {
        return {file, line};
    }
};

using PanicReporter = void (*)(std::string_view message, std::string_view location) noexcept;

void set_panic_reporter(PanicReporter r) noexcept;
void report_panic(std::string_view message, std::string_view location) noexcept;
void report_panic(std::string_view message, SourceLocation loc = SourceLocation::current()) noexcept;

// Names the calling thread (at most 15 bytes reach the kernel); the panic log shows it.
void set_thread_name(std::string_view name) noexcept;
// The calling thread's name as set above, or "<unnamed>".
std::string_view thread_name() noexcept;

}  // namespace mavelin
