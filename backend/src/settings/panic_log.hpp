#pragma once
// The crash log: "panic.log" in the "logs" folder of the application data folder, one
// entry per crash, and "panic.ack" with the byte length the user has already seen.
//
// A crash is an exception escaping its work (reported through core/panic_hook.hpp by the
// runtime and the command wrappers), std::terminate (which also ends a thread whose body
// threw), or a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT). Each appends
//   "=== <RFC 3339 UTC> thread=<name> ===\nmessage: ...\nlocation: <file:line>\n"
//   "backtrace:\n<frames>\n\n"
// with one write to the file opened for appending (a log at kPanicLogLimitBytes first
// moves to "panic.log.1" and begins again), then hands over to what was there before
// (the terminate handler, the signal's previous action, a line on stderr for reports).
// The signal path is async-signal-safe: no allocation, no locks, raw frame addresses.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/app_handle.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/panic_hook.hpp"

namespace mavelin {

struct LastPanic {
    std::string at;
    std::string message;
    std::string location;
    std::string logPath;
};
MAVELIN_RECORD(LastPanic, at, message, location, logPath)

inline constexpr std::string_view kPanicLogFile = "panic.log";
inline constexpr std::string_view kPanicAckFile = "panic.ack";
// The log's size at which the next entry starts it over, the old one kept as "panic.log.1".
inline constexpr std::uintmax_t kPanicLogLimitBytes = 8u * 1024 * 1024;

// Installs the crash hooks writing into `log_folder` (created when missing; a failure only
// means later writes fail silently). Only the first call in a process has an effect. Call
// it on the main thread: that thread also gets an alternate signal stack, so a stack
// overflow there is still logged. Never throws.
void install_panic_hook(const std::filesystem::path& log_folder) noexcept;

// The newest entry when the log is longer than the acknowledged length; nullopt when there
// is none, everything is acknowledged, or the log is missing or unreadable. Bytes that are
// not UTF-8 read as U+FFFD.
std::optional<LastPanic> read_last_panic(const std::filesystem::path& log_folder);

// Records the current size of "panic.log" (0 when absent) in "panic.ack". Never fails.
void write_panic_ack(const std::filesystem::path& log_folder) noexcept;

// The application data folder's "logs" folder, or the resolver's error text.
Result<std::filesystem::path> log_dir(App& app);

// One entry as written to the log (exposed for tests of the format).
std::string format_panic_entry(std::string_view time, std::string_view thread, std::string_view message,
                               std::string_view location, std::string_view backtrace);

// Writes the current UTC time as the log writes it (RFC 3339, "+00:00", fewest exact
// fraction digits) into `out` without allocating; returns the length. `out` needs 36 bytes.
std::size_t format_utc_now(char* out, std::size_t size) noexcept;
std::size_t format_utc(char* out, std::size_t size, long long seconds, long nanoseconds) noexcept;

// Contained work (ContainedPanicScope, contain_panics) lives in core/panic_hook.hpp.

}  // namespace mavelin
