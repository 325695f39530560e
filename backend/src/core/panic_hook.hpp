#pragma once
// Where a crash of some work is reported. The panic log installs its writer at start-up;
// before that (and in programs without one) reports go to stderr. A "crash" is an
// exception escaping the work it was thrown in, std::terminate or a fatal signal.
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/error.hpp"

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

// The message of a crash whose thrown value carries no text (not a std::exception).
inline constexpr std::string_view kNonStringPanicPayload = "<non-string panic payload>";

using PanicReporter = void (*)(std::string_view message, std::string_view location) noexcept;

void set_panic_reporter(PanicReporter r) noexcept;
void report_panic(std::string_view message, std::string_view location) noexcept;
void report_panic(std::string_view message, SourceLocation loc = SourceLocation::current()) noexcept;

// Names the calling thread (at most 15 bytes reach the kernel); the panic log shows it. The
// first call on a thread also gives it a signal stack, so a stack overflow there is logged.
void set_thread_name(std::string_view name) noexcept;
// The calling thread's name as set above, or "<unnamed>".
std::string_view thread_name() noexcept;

// Workers that turn their own failures into error results (feature extraction,
// fingerprinting, waveforms) mark their thread while they run: a crash reported meanwhile
// only prints "[Mavelin v9] contained panic: ..." to stderr and stays out of the panic log.
// Nested scopes keep an outer mark. Fatal signals and std::terminate are logged regardless,
// since no worker can contain them.
class ContainedPanicScope {
public:
    ContainedPanicScope() noexcept;
    ~ContainedPanicScope();
    ContainedPanicScope(const ContainedPanicScope&) = delete;
    ContainedPanicScope& operator=(const ContainedPanicScope&) = delete;

private:
    bool saved_;
};

// True while the calling thread is inside a ContainedPanicScope.
bool panics_contained() noexcept;

// What contained work answers for an exception escaping it.
enum class PanicAnswer {
    // A mavelin::Error is an expected failure: its text, not reported. Anything else is a
    // crash: reported as contained, answered with its text.
    ExpectedErrorsPass,
    // Every exception escaping the work is a crash (a decoder or fingerprinter has no
    // failure of its own to word there): reported as contained, answered "panic: " and its
    // text.
    EveryExceptionPanics,
};

namespace detail {
template <class T>
struct as_result {
    using type = Result<T>;
};
template <class T>
struct as_result<Result<T>> {
    using type = Result<T>;
};
}  // namespace detail

// Runs `work` inside a ContainedPanicScope and turns an exception into an error result as
// `answer` says; a payload without text reads "<non-string panic payload>". Work that
// answers a Result already has its failures passed on unchanged.
template <class F>
auto contain_panics(F&& work, PanicAnswer answer = PanicAnswer::ExpectedErrorsPass,
                    SourceLocation where = SourceLocation::current())
    -> typename detail::as_result<std::invoke_result_t<F>>::type {
    ContainedPanicScope scope;
    const std::string_view label = answer == PanicAnswer::EveryExceptionPanics ? "panic: " : "";
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
            std::forward<F>(work)();
            return {};
        } else {
            return std::forward<F>(work)();
        }
    } catch (const Error& e) {
        if (answer == PanicAnswer::ExpectedErrorsPass) return fail(e.what());
        report_panic(e.what(), where);
        return fail(std::string(label) + e.what());
    } catch (const std::exception& e) {
        report_panic(e.what(), where);
        return fail(std::string(label) + e.what());
    } catch (...) {
        report_panic(kNonStringPanicPayload, where);
        return fail(std::string(label) + std::string(kNonStringPanicPayload));
    }
}

}  // namespace mavelin
