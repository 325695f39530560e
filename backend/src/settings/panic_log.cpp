#include "settings/panic_log.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <limits>
#include <memory>

#include "core/atomic_file.hpp"
#include "core/credential_free_path.hpp"
#include "core/log.hpp"
#include "core/private_files.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "platform/folders.hpp"

namespace mavelin {

namespace fs = std::filesystem;

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kMaxFrames = 64;

std::atomic<bool> g_installed{false};
// Set once before any hook is live, read by every hook afterwards.
char g_log_path[PATH_MAX] = {0};
char g_previous_log_path[PATH_MAX] = {0};  // "panic.log.1"
char g_ack_path[PATH_MAX] = {0};
struct sigaction g_previous[NSIG];
std::terminate_handler g_previous_terminate = nullptr;

// Set when this thread has already written its fatal entry, so the SIGABRT that follows
// std::terminate's abort() does not write a second one.
thread_local bool t_fatal_logged = false;

// ------------------------------------------------------------------ signal-safe pieces

// A fixed buffer that silently stops at its end.
struct Out {
    char* p;
    std::size_t cap, len = 0;
    void put(char c) noexcept {
        if (len + 1 < cap) p[len++] = c;
    }
    void put(std::string_view s) noexcept {
        for (char c : s) put(c);
    }
    void put_uint(unsigned long long v, int min_digits = 1) noexcept {
        char tmp[24];
        int n = 0;
        do {
            tmp[n++] = char('0' + v % 10);
            v /= 10;
        } while (v && n < 24);
        while (n < min_digits && n < 24) tmp[n++] = '0';
        while (n) put(tmp[--n]);
    }
    void put_hex(std::uintptr_t v) noexcept {
        put("0x");
        char tmp[2 * sizeof v];
        int n = 0;
        do {
            tmp[n++] = "0123456789abcdef"[v & 0xf];
            v >>= 4;
        } while (v);
        while (n) put(tmp[--n]);
    }
};

// A crash that repeats (a task failing at every run) would otherwise grow the log until the
// disk is full. At its limit the log moves to "panic.log.1", replacing the one before, and
// begins again; the acknowledged length counted bytes of the old log and goes with it, so
// the entry that begins the new log is shown. Two crashes at once may both move a log: the
// second then keeps the first one's new entry in "panic.log.1".
void start_over_at_limit() noexcept {
    struct stat st {};
    if (!g_previous_log_path[0] || ::stat(g_log_path, &st) != 0) return;
    if (static_cast<std::uintmax_t>(st.st_size) < kPanicLogLimitBytes) return;
    if (::rename(g_log_path, g_previous_log_path) == 0) ::unlink(g_ack_path);
}

void append_to_log(const char* data, std::size_t size) noexcept {
    if (!g_log_path[0]) return;
    start_over_at_limit();
    int fd = ::open(g_log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kPrivateFileMode);
    if (fd < 0) return;
    off_t start = -1;
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (start < 0) start = ::lseek(fd, 0, SEEK_CUR) - n;
        data += n;
        size -= std::size_t(n);
    }
    // A full disk still gives the last block's room to the first part of an entry. Left
    // there, that part and the next entry read as one, with the time of the one cut short.
    // Taken back only while it is still the log's end: another crash may have written after it.
    struct stat st {};
    if (size > 0 && start >= 0 && ::fstat(fd, &st) == 0 && st.st_size == ::lseek(fd, 0, SEEK_CUR))
        (void)::ftruncate(fd, start);
    ::close(fd);
}

const char* signal_name(int sig) noexcept {
    switch (sig) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGFPE: return "SIGFPE";
        case SIGILL: return "SIGILL";
        case SIGABRT: return "SIGABRT";
        default: return "signal";
    }
}

void on_fatal_signal(int sig, siginfo_t* info, void* context) {
    int saved_errno = errno;
    if (!t_fatal_logged) {
        t_fatal_logged = true;
        char buf[8192];
        Out out{buf, sizeof buf};
        char time[40];
        std::size_t tlen = format_utc_now(time, sizeof time);
        out.put("=== ");
        out.put(std::string_view(time, tlen));
        out.put(" thread=");
        out.put(thread_name());
        out.put(" ===\nmessage: fatal signal ");
        out.put_uint(unsigned(sig));
        out.put(" (");
        out.put(signal_name(sig));
        out.put(")");
        // Only a fault the kernel raised has an address; for a signal sent by a process
        // (kill, raise) the same field holds the sender's id.
        if (info && info->si_code > 0) {
            if (sig == SIGSEGV || sig == SIGBUS) {
                out.put(" at address ");
                out.put_hex(reinterpret_cast<std::uintptr_t>(info->si_addr));
            }
        } else if (info && info->si_pid != ::getpid()) {
            out.put(" sent by process ");
            out.put_uint(static_cast<unsigned long long>(info->si_pid));
        }
        out.put("\nlocation: <unknown>:0\nbacktrace:\n");
        void* frames[kMaxFrames];
        int n = ::backtrace(frames, kMaxFrames);
        for (int i = 0; i < n; ++i) {
            out.put("  ");
            out.put_uint(unsigned(i));
            out.put(": ");
            out.put_hex(reinterpret_cast<std::uintptr_t>(frames[i]));
            out.put('\n');
        }
        // Each frame line ended with its line break; the entry ends with one more (two
        // when there were no frames). Keep room for them even when the frames filled the buffer.
        if (out.len + 2 >= out.cap) out.len = out.cap - 3;
        if (n <= 0) out.put('\n');
        out.put('\n');
        append_to_log(buf, out.len);
    }
    // Hand over to whatever handled the signal before us; with the default action the
    // signal, blocked while we run, ends the process as soon as we return.
    const struct sigaction& prev = g_previous[sig];
    ::sigaction(sig, &prev, nullptr);
    errno = saved_errno;
    if (prev.sa_flags & SA_SIGINFO) {
        if (prev.sa_sigaction) {
            prev.sa_sigaction(sig, info, context);
            return;
        }
    } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
        prev.sa_handler(sig);
        return;
    }
    ::raise(sig);
}

// ------------------------------------------------------------------ ordinary pieces

std::string demangle_frame(const char* line) {
    // "binary(mangled+0x1a) [0x55...]": replace the mangled name when it demangles.
    std::string s(line);
    auto open = s.find('('), plus = s.find('+', open == std::string::npos ? 0 : open);
    if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return s;
    std::string mangled = s.substr(open + 1, plus - open - 1);
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                                std::free);
    if (status != 0 || !name) return s;
    return s.substr(0, open + 1) + name.get() + s.substr(plus);
}

std::string capture_backtrace() {
    void* frames[kMaxFrames];
    int n = ::backtrace(frames, kMaxFrames);
    std::string out;
    char** symbols = ::backtrace_symbols(frames, n);
    for (int i = 0; i < n; ++i) {
        out += "  " + std::to_string(i) + ": ";
        out += symbols ? demangle_frame(symbols[i]) : fmt::format("{}", frames[i]);
        out += '\n';
    }
    std::free(symbols);
    if (!out.empty()) out.pop_back();
    return out;
}

// False when the entry could not be built (no memory left, most likely).
bool write_entry(std::string_view message, std::string_view location) noexcept {
    try {
        // A message may carry a file name's bytes as they are; the log is read back as UTF-8
        // text, and one entry that is not would hide every later one from the notice. It may
        // also quote a signed address, a form or a peer's JSON: the log is a plain file that
        // ends up in bug reports, so it keeps no credential.
        std::string entry = format_panic_entry(rfc3339_utc(now_utc()), utf8_lossy(thread_name()),
                                               utf8_lossy(credential_free_text(message)),
                                               utf8_lossy(location), utf8_lossy(capture_backtrace()));
        append_to_log(entry.data(), entry.size());
        return true;
    } catch (...) {
        return false;
    }
}

void on_report(std::string_view message, std::string_view location) noexcept {
    try {
        if (panics_contained()) {
            log::error_line(fmt::format("[Mavelin v9] contained panic: panicked at {}:\n{}", location,
                                        credential_free_text(message)));
            return;
        }
        write_entry(message, location);
        log::error_line(
            fmt::format("thread '{}' panicked at {}:\n{}", thread_name(), location, credential_free_text(message)));
    } catch (...) {
    }
}

void on_terminate() {
    if (!t_fatal_logged) {
        // The flag is set only once the entry is written: a process that terminates is often
        // one whose heap is already broken, and a fault (or a failed allocation, and the
        // abort after it) while this entry is made is then logged by the signal handler,
        // which allocates nothing, instead of leaving no entry at all.
        try {
            std::string message = "std::terminate called without an active exception";
            if (auto ex = std::current_exception()) {
                try {
                    std::rethrow_exception(ex);
                } catch (const std::exception& e) {
                    message = e.what();
                } catch (...) {
                    message = kNonStringPanicPayload;
                }
            }
            if (write_entry(message, "<unknown>:0")) t_fatal_logged = true;
        } catch (...) {
        }
    }
    if (g_previous_terminate) g_previous_terminate();
    std::abort();
}

}  // namespace

// ------------------------------------------------------------------ public interface

std::size_t format_utc(char* dst, std::size_t size, long long seconds, long nanos) noexcept {
    Out out{dst, size};
    long long days = seconds / 86400, rem = seconds % 86400;
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    // Civil date from days since 1970-01-01 (proleptic Gregorian).
    long long z = days + 719468;
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    unsigned doe = unsigned(z - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long y = (long long)yoe + era * 400;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    unsigned d = doy - (153 * mp + 2) / 5 + 1;
    unsigned m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
    out.put_uint((unsigned long long)(y < 0 ? 0 : y), 4);
    out.put('-');
    out.put_uint(m, 2);
    out.put('-');
    out.put_uint(d, 2);
    out.put('T');
    out.put_uint((unsigned long long)(rem / 3600), 2);
    out.put(':');
    out.put_uint((unsigned long long)(rem / 60 % 60), 2);
    out.put(':');
    out.put_uint((unsigned long long)(rem % 60), 2);
    if (nanos > 0) {
        out.put('.');
        if (nanos % 1'000'000 == 0) out.put_uint((unsigned long long)(nanos / 1'000'000), 3);
        else if (nanos % 1'000 == 0) out.put_uint((unsigned long long)(nanos / 1'000), 6);
        else out.put_uint((unsigned long long)nanos, 9);
    }
    out.put("+00:00");
    if (size) dst[out.len] = 0;
    return out.len;
}

std::size_t format_utc_now(char* dst, std::size_t size) noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return format_utc(dst, size, ts.tv_sec, ts.tv_nsec);
}

std::string format_panic_entry(std::string_view time, std::string_view thread, std::string_view message,
                               std::string_view location, std::string_view backtrace) {
    std::string e;
    e.reserve(64 + message.size() + location.size() + backtrace.size());
    e.append("=== ").append(time).append(" thread=").append(thread).append(" ===\n");
    e.append("message: ").append(message).append("\n");
    e.append("location: ").append(location).append("\n");
    e.append("backtrace:\n").append(backtrace).append("\n\n");
    return e;
}

void install_panic_hook(const fs::path& log_folder) noexcept {
    if (g_installed.exchange(true)) return;
    std::error_code ec;
    create_private_folders(log_folder, ec);
    std::string path = (log_folder / kPanicLogFile).string();
    if (path.size() < sizeof g_log_path) std::memcpy(g_log_path, path.c_str(), path.size() + 1);
    const std::string previous = path + ".1", ack = (log_folder / kPanicAckFile).string();
    if (previous.size() < sizeof g_previous_log_path && ack.size() < sizeof g_ack_path) {
        std::memcpy(g_previous_log_path, previous.c_str(), previous.size() + 1);
        std::memcpy(g_ack_path, ack.c_str(), ack.size() + 1);
    }

    // backtrace() loads its unwinder on first use, which allocates; do that now rather
    // than inside a signal handler.
    void* warm[2];
    (void)::backtrace(warm, 2);

    // A stack of its own for this thread's signal handler, so a stack overflow is logged.
    static char alt_stack[64 * 1024];
    stack_t ss{};
    ss.ss_sp = alt_stack;
    ss.ss_size = sizeof alt_stack;
    ::sigaltstack(&ss, nullptr);

    for (int sig : kFatalSignals) {
        struct sigaction sa{};
        sa.sa_sigaction = &on_fatal_signal;
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&sa.sa_mask);
        ::sigaction(sig, &sa, &g_previous[sig]);
    }
    g_previous_terminate = std::set_terminate(&on_terminate);
    set_panic_reporter(&on_report);
}


namespace {

std::optional<std::string> read_whole(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return s;
}

bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::uint64_t acknowledged_length(const fs::path& folder) {
    auto text = read_whole(folder / kPanicAckFile);
    if (!text) return 0;
    std::string_view s = *text;
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return 0;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return 0;
        unsigned digit = unsigned(c - '0');
        if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
        v = v * 10 + digit;
    }
    return v;
}

}  // namespace

namespace {

// The newest entry of a log of `size` bytes: the part after the last blank line of the text
// without its trailing white space. Only the end is read, in windows that double until
// they hold that blank line (one cut by a window's start is whole in the next): the log
// only grows, and the notice must not read a log of years (or of a crash loop) whole at
// every start. Nullopt when the file cannot be read.
std::optional<std::string> read_newest_entry(std::ifstream& in, std::uint64_t size) {
    std::string window;
    for (std::uint64_t want = 64 * 1024;; want *= 2) {
        const std::uint64_t start = want >= size ? 0 : size - want;
        window.resize(static_cast<std::size_t>(size - start));
        in.clear();
        in.seekg(static_cast<std::streamoff>(start));
        if (!in.read(window.data(), static_cast<std::streamsize>(window.size()))) return std::nullopt;
        std::string_view all = window;
        while (!all.empty() && is_space(all.back())) all.remove_suffix(1);
        const auto split = all.rfind("\n\n");
        if (split != std::string_view::npos) return std::string(all.substr(split + 2));
        if (start == 0) return std::string(all);
    }
}

}  // namespace

std::optional<LastPanic> read_last_panic(const fs::path& folder) {
    fs::path log_path = folder / kPanicLogFile;
    std::ifstream in(log_path, std::ios::binary | std::ios::ate);
    if (!in) return std::nullopt;
    const auto end = in.tellg();
    if (end < 0) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(end);
    if (size <= acknowledged_length(folder)) return std::nullopt;
    auto entry = read_newest_entry(in, size);
    if (!entry) return std::nullopt;
    // Bytes that are not UTF-8 (an entry an earlier version wrote with a file name's raw
    // bytes, one cut off mid-character by a full disk, a hand edit) read as U+FFFD.
    if (!is_valid_utf8(*entry)) *entry = utf8_lossy(*entry);
    std::string_view piece = *entry;

    LastPanic p;
    while (!piece.empty()) {
        auto nl = piece.find('\n');
        std::string_view line = piece.substr(0, nl);
        piece = nl == std::string_view::npos ? std::string_view{} : piece.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.starts_with("=== ")) {
            std::string_view rest = line.substr(4);
            p.at = std::string(rest.substr(0, rest.find(" thread=")));
        } else if (line.starts_with("message: ")) {
            p.message = std::string(line.substr(9));
        } else if (line.starts_with("location: ")) {
            // The notice shows this to the user: the file's name and line only, not where
            // the sources were built (the log keeps the whole location).
            auto location = line.substr(10);
            if (auto slash = location.rfind('/'); slash != std::string_view::npos) location.remove_prefix(slash + 1);
            p.location = std::string(location);
        }
    }
    p.logPath = utf8_lossy(log_path.string());
    return p;
}

void write_panic_ack(const fs::path& folder) noexcept {
    try {
        std::error_code ec;
        auto size = fs::file_size(folder / kPanicLogFile, ec);
        if (ec) size = 0;
        create_private_folders(folder, ec);
        // Replaced whole: one cut short in place read as a shorter length, and entries the
        // user had already seen came back as a crash notice.
        if (auto error = write_file_atomically(folder / kPanicAckFile, std::to_string(size)))
            log::error("could not record the seen crash log length in {}: {}", (folder / kPanicAckFile).string(),
                       *error);
    } catch (...) {
    }
}

Result<fs::path> log_dir(App&) {
    auto base = platform::app_roaming_dir();
    if (!base) return fail("unknown application data folder: neither XDG_CONFIG_HOME nor HOME is set");
    return *base / "logs";
}

}  // namespace mavelin
