#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <regex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "core/panic_hook.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "settings/panic_log.hpp"
#include "ipc/runtime.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

using namespace mavelin;
namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

namespace {

struct ChildEnd {
    bool signalled = false;
    int code = 0;  // exit code or signal number
};

// Runs `body` in a forked child that first installs the hook on `dir`. The child never
// returns into the test framework.
ChildEnd run_child(const fs::path& dir, const std::function<void()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        set_thread_name("crash-main");
        install_panic_hook(dir);
        body();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) return {true, WTERMSIG(status)};
    return {false, WEXITSTATUS(status)};
}

// Checks that the log is exactly `entries` well-formed entries (messages of one line).
void expect_well_formed(const std::string& log, std::size_t entries) {
    static const std::regex header(
        R"(=== \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00 thread=[^\n]* ===)");
    static const std::regex frame(R"(  \d+: .+)");
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < log.size()) {
        auto nl = log.find('\n', pos);
        ASSERT_NE(nl, std::string::npos) << "log does not end with a line break: " << log;
        lines.push_back(log.substr(pos, nl - pos));
        pos = nl + 1;
    }
    std::size_t i = 0, found = 0;
    while (i < lines.size()) {
        ASSERT_TRUE(std::regex_match(lines[i], header)) << "[" << lines[i] << "]";
        ASSERT_LT(i + 3, lines.size());
        EXPECT_TRUE(lines[i + 1].starts_with("message: ")) << lines[i + 1];
        EXPECT_TRUE(lines[i + 2].starts_with("location: ")) << lines[i + 2];
        EXPECT_EQ(lines[i + 3], "backtrace:");
        i += 4;
        while (i < lines.size() && !lines[i].empty()) {
            EXPECT_TRUE(std::regex_match(lines[i], frame)) << lines[i];
            ++i;
        }
        ASSERT_LT(i, lines.size()) << "entry without its closing blank line";
        ++i;
        ++found;
    }
    EXPECT_EQ(found, entries) << log;
}

}  // namespace

TEST(PanicLogTime, SignalSafeClockTextMatchesTheStoredTimeForm) {
    using namespace std::chrono;
    const std::pair<long long, long> cases[] = {
        {0, 0},          {1772360130, 0},         {1772360130, 250'000'000}, {1772360130, 1'000},
        {951782400, 5},  {4102444799, 999'999'999}, {-1, 500'000'000},         {1709164800, 120'000},
    };
    for (auto [s, ns] : cases) {
        char buf[40];
        std::size_t n = format_utc(buf, sizeof buf, s, ns);
        Timestamp t{seconds(s) + nanoseconds(ns)};
        EXPECT_EQ(std::string(buf, n), rfc3339_utc(t)) << s << "." << ns;
    }
    char now[40];
    std::size_t n = format_utc_now(now, sizeof now);
    EXPECT_TRUE(parse_rfc3339(std::string_view(now, n)).has_value()) << now;
}

TEST(PanicLogReader, NewestUnacknowledgedEntry) {
    TempDir dir;
    EXPECT_FALSE(read_last_panic(dir.path()));
    write_panic_ack(dir.path());
    EXPECT_EQ(read_file(dir / "panic.ack"), "0");

    std::string first = format_panic_entry("2026-03-01T10:15:30+00:00", "main", "first", "src/a.cpp:1", "  0: f");
    std::string second =
        format_panic_entry("2026-03-01T10:15:31.250+00:00", "worker", "second\nmore", "src/b.cpp:2", "  0: g");
    write_file(dir / "panic.log", first + second);
    write_file(dir / "panic.ack", std::to_string(first.size()));

    auto p = read_last_panic(dir.path());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->at, "2026-03-01T10:15:31.250+00:00");
    EXPECT_EQ(p->message, "second");  // only the first line of a multi-line message
    EXPECT_EQ(p->location, "b.cpp:2");  // the notice names no source folder
    EXPECT_EQ(p->logPath, (dir / "panic.log").string());

    write_panic_ack(dir.path());
    EXPECT_EQ(read_file(dir / "panic.ack"), std::to_string(first.size() + second.size()));
    EXPECT_FALSE(read_last_panic(dir.path()));

    std::string third = format_panic_entry("2026-03-02T00:00:00+00:00", "t", "third", "c.cpp:3", "  0: h");
    write_file(dir / "panic.log", first + second + third);
    ASSERT_TRUE(read_last_panic(dir.path()));
    EXPECT_EQ(read_last_panic(dir.path())->message, "third");

    // A log shrunk below the acknowledged length reads as acknowledged.
    write_panic_ack(dir.path());
    write_file(dir / "panic.log", first);
    EXPECT_FALSE(read_last_panic(dir.path()));
}

// A write of the acknowledgement that the disk cuts short (full, or a size limit) leaves the
// length acknowledged before it whole: written over in place, it read as a shorter length or
// none, and entries the user had already seen came back as a crash notice.
TEST(PanicLogReader, AnAckTheDiskCutsShortKeepsTheOneBefore) {
    TempDir dir;
    std::string first = format_panic_entry("2026-03-01T10:15:30+00:00", "main", "first", "src/a.cpp:1", "  0: f");
    std::string second = format_panic_entry("2026-03-01T10:15:31+00:00", "main", "second", "src/b.cpp:2", "  0: g");
    write_file(dir / "panic.log", first + second);
    write_file(dir / "panic.ack", std::to_string(first.size()));
    ASSERT_GT(std::to_string(first.size() + second.size()).size(), 1u);

    pid_t pid = ::fork();
    if (pid == 0) {
        // Every write past the first byte of a file is refused, as on a disk that filled up.
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit one_byte{1, 1};
        ::setrlimit(RLIMIT_FSIZE, &one_byte);
        write_panic_ack(dir.path());
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    EXPECT_EQ(read_file(dir / "panic.ack"), std::to_string(first.size()));
    auto p = read_last_panic(dir.path());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->message, "second");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"panic.ack", "panic.log"}));
}

// The reader takes the log from its end: whatever the lengths of the newest entry and of
// the blank lines and white space after it, it finds that entry whole, and only it.
TEST(PanicLogReader, NewestEntryOfAnyLengthBehindAnyLog) {
    TempDir dir;
    const std::string first = format_panic_entry("2026-03-01T10:15:30+00:00", "main", "first", "a.cpp:1", "  0: f");
    const std::string header = format_panic_entry("2026-03-02T00:00:00+00:00", "t", "second", "b.cpp:2", "");
    struct Case {
        std::size_t entry;     // bytes of the newest entry, its closing blank line not counted
        std::size_t trailing;  // white space after the log's last entry
    };
    std::vector<Case> cases;
    for (std::size_t around : {std::size_t(64 * 1024), std::size_t(128 * 1024), std::size_t(512 * 1024)})
        for (std::size_t d = 0; d < 5; ++d) cases.push_back({around - 2 + d, 0});
    cases.push_back({300, 300 * 1024});
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("entry {} trailing {}", c.entry, c.trailing));
        // The entry without its last two line breaks, padded by frames to the wanted length.
        std::string second = header.substr(0, header.size() - 2);
        ASSERT_LT(second.size() + 8, c.entry);
        while (second.size() < c.entry) second += std::string(std::min<std::size_t>(60, c.entry - second.size() - 1), 'x') + "\n";
        second.resize(c.entry);
        second.back() = 'y';
        write_file(dir / "panic.log", first + first + second + "\n\n" + std::string(c.trailing, c.trailing ? '\n' : ' ').substr(0, c.trailing));
        auto p = read_last_panic(dir.path());
        ASSERT_TRUE(p);
        EXPECT_EQ(p->at, "2026-03-02T00:00:00+00:00");
        EXPECT_EQ(p->message, "second");
        EXPECT_EQ(p->location, "b.cpp:2");
    }
    // A log of one entry and no blank line at all is that entry.
    write_file(dir / "panic.log", "=== 2026-01-01T00:00:00+00:00 thread=a ===\nmessage: " + std::string(200000, 'm'));
    auto p = read_last_panic(dir.path());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->at, "2026-01-01T00:00:00+00:00");
    EXPECT_EQ(p->message.size(), 200000u);
}

TEST(PanicLogReader, AckTextsThatAreNotANumberCountAsZero) {
    TempDir dir;
    std::string entry = format_panic_entry("2026-03-01T10:15:30+00:00", "main", "m", "l:1", "  0: f");
    write_file(dir / "panic.log", entry);
    const std::string size = std::to_string(entry.size());
    struct Case {
        std::string ack;
        bool reported;
    } cases[] = {
        {"12x", true},         {"-5", true},        {"", true},      {"  \n", true},
        {"99999999999999999999999", true},          {" " + size + "\n", false},
        {"+" + size, false},   {size, false},       {"1", true},
    };
    for (const auto& c : cases) {
        write_file(dir / "panic.ack", c.ack);
        EXPECT_EQ(read_last_panic(dir.path()).has_value(), c.reported) << "ack '" << c.ack << "'";
    }
}

TEST(PanicLogReader, OddLogs) {
    TempDir dir;
    // A blank line inside a message splits the entry: only the part after it is seen.
    write_file(dir / "panic.log",
               format_panic_entry("2026-03-01T10:15:30+00:00", "main", "top\n\nlocation: tail.cpp:9", "x.cpp:1", "  0: f"));
    auto p = read_last_panic(dir.path());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->at, "");
    EXPECT_EQ(p->message, "");
    EXPECT_EQ(p->location, "x.cpp:1");

    // CRLF line ends and a header without " thread=".
    write_file(dir / "panic.log", "=== 2026-01-01T00:00:00+00:00\r\nmessage: crlf\r\nlocation: y.cpp:2\r\n\r\n");
    p = read_last_panic(dir.path());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->at, "2026-01-01T00:00:00+00:00");
    EXPECT_EQ(p->message, "crlf");
    EXPECT_EQ(p->location, "y.cpp:2");

    // Bytes that are not UTF-8, in an older entry (a file name an earlier version wrote as
    // it was) or in the newest one (cut off mid-character): the newest crash is still shown.
    const std::string older = format_panic_entry("2025-12-01T08:00:00+00:00", "main",
                                                 "cannot open /music/\xE9t\xE9.mp3", "a.cpp:1", "  0: f");
    write_file(dir / "panic.log",
               older + format_panic_entry("2026-03-01T10:15:30+00:00", "main", "later crash", "b.cpp:2", "  0: g"));
    p = read_last_panic(dir.path());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->message, "later crash");
    write_file(dir / "panic.log", older + "=== 2026-03-02T00:00:00+00:00 thread=a ===\nmessage: cut \xE2\x82");
    p = read_last_panic(dir.path());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->message, "cut \uFFFD");
    EXPECT_NO_THROW((void)json(*p).dump());
    // The acknowledged length counts the bytes as they are on the disk.
    write_panic_ack(dir.path());
    EXPECT_FALSE(read_last_panic(dir.path()));
}

TEST(PanicLogHook, CrashesInAChildProcessAreLoggedAndAcknowledged) {
    struct Case {
        const char* name;
        std::function<void()> crash;
        const char* message;  // prefix of the logged message
        const char* thread;
        bool dies;
    } cases[] = {
        {"exception escaping a named thread",
         [] {
             std::thread([] {
                 set_thread_name("worker-x");
                 throw std::runtime_error("boom in worker");
             }).join();
         },
         "boom in worker", "worker-x", true},
        {"exception escaping an unnamed thread",
         [] { std::thread([] { throw std::logic_error("unnamed boom"); }).join(); }, "unnamed boom", "<unnamed>",
         true},
        {"a non-exception thrown out of a thread", [] { std::thread([] { throw 42; }).join(); },
         "<non-string panic payload>", "<unnamed>", true},
        // A fault while the entry of an escaping exception is made (a broken heap, as often
        // behind a crash) leaves the signal's entry, not none.
        {"a fault while the entry is made",
         [] {
             struct Broken : std::exception {
                 const char* what() const noexcept override {
                     ::raise(SIGSEGV);
                     return "unreachable";
                 }
             };
             std::thread([] { throw Broken(); }).join();
         },
         "fatal signal 11 (SIGSEGV)", "<unnamed>", true},
        {"fatal signal", [] { ::raise(SIGSEGV); }, "fatal signal 11 (SIGSEGV)", "crash-main", true},
        {"floating-point signal", [] { ::raise(SIGFPE); }, "fatal signal 8 (SIGFPE)", "crash-main", true},
        {"std::terminate", [] { std::terminate(); }, "std::terminate called", "crash-main", true},
        {"abort", [] { std::abort(); }, "fatal signal 6 (SIGABRT)", "crash-main", true},
        {"a task on the runtime that throws",
         [] {
             // A pool of the child's own, as the runtime's: the one inherited through fork
             // keeps the parent's waiting workers in its state but not their threads, and
             // posting to it can wait for them for ever.
             ElasticPool pool("async-worker", 1, 1);
             std::promise<void> done;
             pool.post([] { throw std::runtime_error("task failed"); });
             pool.post([&] { done.set_value(); });
             if (done.get_future().wait_for(std::chrono::seconds(10)) != std::future_status::ready) ::_exit(7);
             std::this_thread::sleep_for(std::chrono::milliseconds(200));
         },
         "task failed", "async-worker", false},
        {"a task on the runtime that throws no exception",
         [] {
             ElasticPool pool("async-worker", 1, 1);
             std::promise<void> done;
             pool.post([] { throw 42; });
             pool.post([&] { done.set_value(); });
             if (done.get_future().wait_for(std::chrono::seconds(10)) != std::future_status::ready) ::_exit(7);
         },
         "<non-string panic payload>", "async-worker", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ChildEnd end = run_child(dir.path(), c.crash);
        // Under the sanitizers their own handler, called after ours, may exit instead.
        EXPECT_EQ(end.signalled || end.code != 0, c.dies) << end.code;
        std::string log = read_file(dir / "panic.log");
        expect_well_formed(log, 1);
        EXPECT_NE(log.find(std::string(" thread=") + c.thread + " ===\n"), std::string::npos) << log;

        auto p = read_last_panic(dir.path());
        ASSERT_TRUE(p);
        EXPECT_TRUE(p->message.starts_with(c.message)) << p->message;
        EXPECT_TRUE(parse_rfc3339(p->at).has_value()) << p->at;
        EXPECT_NE(p->location.find(':'), std::string::npos);
        write_panic_ack(dir.path());
        EXPECT_FALSE(read_last_panic(dir.path()));
    }
}

// The one line the user is shown of a fatal signal: where the fault was, for one the
// processor raised; who sent it, for one another process sent (a field that a fault fills
// with its address holds the sender's id then).
TEST(PanicLogHook, TheSignalLineSaysWhereAFaultWasOrWhoSentIt) {
    const long page = ::sysconf(_SC_PAGESIZE);
    void* guard = ::mmap(nullptr, std::size_t(page), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(guard, MAP_FAILED);
    const std::string guard_text = fmt::format("{}", guard);
    const std::string parent = std::to_string(::getpid());
    struct Case {
        const char* name;
        std::function<void()> crash;  // in the child, once the hook is in
        bool sent_by_parent;
        std::string message;
    } cases[] = {
        {"a read of a page that cannot be read", [guard] { (void)*static_cast<volatile char*>(guard); }, false,
         "fatal signal 11 (SIGSEGV) at address " + guard_text},
        {"a signal the program raised itself", [] { ::raise(SIGSEGV); }, false, "fatal signal 11 (SIGSEGV)"},
        {"a signal another process sent", [] {}, true, "fatal signal 11 (SIGSEGV) sent by process " + parent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            set_thread_name("crash-main");
            install_panic_hook(dir.path());
            (void)!::write(ready[1], "r", 1);
            c.crash();
            for (;;) ::pause();
        }
        char got = 0;
        ASSERT_EQ(::read(ready[0], &got, 1), 1);
        if (c.sent_by_parent) ::kill(pid, SIGSEGV);
        ::waitpid(pid, nullptr, 0);
        ::close(ready[0]);
        ::close(ready[1]);
        const auto p = read_last_panic(dir.path());
        ASSERT_TRUE(p);
        EXPECT_EQ(p->message, c.message);
    }
    ::munmap(guard, std::size_t(page));
}

TEST(PanicLogHook, ReportedPanicsAppendAndNameTheirSource) {
    TempDir dir;
    ChildEnd end = run_child(dir.path(), [] {
        report_panic("first report");
        std::thread([] {
            set_thread_name("fingerprint-job");
            report_panic("second report");
        }).join();
        // Contained work prints only.
        auto r = contain_panics([]() -> int { throw std::runtime_error("contained"); });
        if (r.ok() || r.error() != "contained") ::_exit(3);
        // An expected error is no crash at all.
        auto e = contain_panics([] { throw Error("expected"); });
        if (e.ok() || e.error() != "expected") ::_exit(4);
        {
            ContainedPanicScope outer;
            { ContainedPanicScope inner; }
            if (!panics_contained()) ::_exit(5);
        }
        if (panics_contained()) ::_exit(6);
    });
    EXPECT_FALSE(end.signalled);
    EXPECT_EQ(end.code, 0);
    std::string log = read_file(dir / "panic.log");
    expect_well_formed(log, 2);
    EXPECT_NE(log.find("thread=crash-main ===\nmessage: first report\nlocation: "), std::string::npos);
    EXPECT_NE(log.find("panic_log_test.cpp:"), std::string::npos);
    EXPECT_NE(log.find("thread=fingerprint-job ===\nmessage: second report\nlocation: "), std::string::npos);
    EXPECT_EQ(log.find("contained"), std::string::npos);
    EXPECT_EQ(read_last_panic(dir.path())->message, "second report");
}

// File names on this system are bytes: a crash naming a Latin-1 file must not make the log
// unreadable, or no later crash would ever be shown.
TEST(PanicLogHook, AMessageThatIsNotUtf8KeepsTheLogReadable) {
    TempDir dir;
    ChildEnd end = run_child(dir.path(), [] {
        report_panic("cannot open /music/\xE9t\xE9.mp3");
        report_panic("later crash");
    });
    EXPECT_EQ(end.code, 0);
    const std::string log = read_file(dir / "panic.log");
    EXPECT_TRUE(is_valid_utf8(log));
    expect_well_formed(log, 2);
    EXPECT_NE(log.find("message: cannot open /music/\uFFFDt\uFFFD.mp3\n"), std::string::npos) << log;
    auto p = read_last_panic(dir.path());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->message, "later crash");
}

TEST(PanicLogHook, OnlyTheFirstInstallCounts) {
    TempDir first, second;
    ChildEnd end = run_child(first.path(), [&] {
        install_panic_hook(second.path());
        report_panic("where am I");
    });
    EXPECT_EQ(end.code, 0);
    EXPECT_NE(read_file(first / "panic.log").find("where am I"), std::string::npos);
    EXPECT_FALSE(fs::exists(second / "panic.log"));
}

TEST(PanicLogCommands, GetAndAckThroughTheCommandTable) {
    TempDir home;
    test::EnvGuard cfg("XDG_CONFIG_HOME", home.str().c_str());
    test::TestApp app;
    fs::path logs = home / "com.mavelin.v9" / "logs";

    auto none = test::invoke(app, "get_last_panic");
    ASSERT_TRUE(none.ok) << none.text;
    EXPECT_EQ(none.text, "null");
    ASSERT_TRUE(test::invoke(app, "ack_last_panic").ok);
    EXPECT_EQ(read_file(logs / "panic.ack"), "0");

    write_file(logs / "panic.log",
               format_panic_entry("2026-03-01T10:15:30+00:00", "main", "it broke", "src/x.cpp:12", "  0: f"));
    auto got = test::invoke(app, "get_last_panic");
    ASSERT_TRUE(got.ok) << got.text;
    EXPECT_EQ(got.text, R"({"at":"2026-03-01T10:15:30+00:00","message":"it broke","location":"x.cpp:12","logPath":")" +
                            (logs / "panic.log").string() + "\"}");
    auto ack = test::invoke(app, "ack_last_panic");
    ASSERT_TRUE(ack.ok);
    EXPECT_EQ(ack.text, "null");
    EXPECT_EQ(test::invoke(app, "get_last_panic").text, "null");

    test::EnvGuard no_cfg("XDG_CONFIG_HOME", nullptr);
    test::EnvGuard no_home("HOME", nullptr);
    auto err = test::invoke(app, "get_last_panic");
    EXPECT_FALSE(err.ok);
    EXPECT_NE(err.error().find("application data folder"), std::string::npos);
}

// A crash's message quotes what the failing code held: a signed stream address, a form it
// posted, a peer's JSON, a request's headers. The log is a plain file the user attaches to a
// bug report, so the credentials in it are blanked out while the rest stays readable.
TEST(PanicLogHook, CredentialsInAMessageDoNotReachTheLog) {
    struct Case {
        std::string message;
        std::string secret;  // must not be in the log
        std::string kept;    // must still be there
    } cases[] = {
        {"stream failed: https://nas:4533/rest/stream.view?u=anna&t=5f4dcc3b5aa7&s=c19b2d&id=42", "5f4dcc3b5aa7",
         "https://nas:4533/rest/stream.view?"},
        {"stream failed: https://nas:4533/rest/stream.view?u=anna&t=5f4dcc3b5aa7&s=c19b2d&id=42", "c19b2d", "id=42"},
        {"GET http://nas/rest/ping?u=anna&p=enc:68756e74657232&v=1.16.1 refused", "68756e74657232", "v=1.16.1 refused"},
        {"scrobble body: method=track.scrobble&api_key=ab12cd34ef56&sk=SESSIONKEY77&artist=A", "SESSIONKEY77",
         "method=track.scrobble"},
        {"scrobble body: method=track.scrobble&api_key=ab12cd34ef56&sk=SESSIONKEY77&artist=A", "ab12cd34ef56",
         "artist=A"},
        {"plex: http://plex.local:32400/library?X-Plex-Token=PLEXTOKEN99 timed out", "PLEXTOKEN99", "timed out"},
        {"login to https://anna:hunter2@music.example.org/api failed", "hunter2", "music.example.org/api failed"},
        {R"(peer answered {"device":"kitchen","token":"PAIRTOKEN123","ok":true})", "PAIRTOKEN123",
         R"("device":"kitchen")"},
        {R"(bad config {"url": "http://nas", "password" : "s3cr\"et pass"})", R"(s3cr\"et pass)", R"("url": "http://nas")"},
        {"request failed (Authorization: Basic YW5uYTpodW50ZXIy, Accept: */*)", "YW5uYTpodW50ZXIy", "Accept: */*)"},
        {"remote api password=opensesame rejected", "opensesame", "rejected"},
        // What only looks like a credential stays whole.
        {"cannot open /music/Token Ring - Secret.mp3 at https://token.example.org:8443/a?id=7&format=mp3", "",
         "cannot open /music/Token Ring - Secret.mp3 at https://token.example.org:8443/a?id=7&format=mp3"},
        {"message: s=1, p=2 (ratio t=0.5)", "", "message: s=1, p=2 (ratio t=0.5)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        TempDir dir;
        ChildEnd end = run_child(dir.path(), [&] { report_panic(c.message); });
        EXPECT_EQ(end.code, 0);
        const std::string log = read_file(dir / "panic.log");
        expect_well_formed(log, 1);
        if (!c.secret.empty()) {
            EXPECT_EQ(log.find(c.secret), std::string::npos) << log;
        }
        EXPECT_NE(log.find(c.kept), std::string::npos) << log;
    }
}

namespace {
// Recursion without end, as a parser meeting input nested without bound would.
[[gnu::noinline]] int recurse_without_end(int depth) {
    volatile char frame[512];
    frame[0] = char(depth);
    if (depth < 0) return frame[0];
    return recurse_without_end(depth + 1) + frame[0];
}
}  // namespace

// A stack overflow leaves no stack for the handler that writes the entry: each thread of the
// program needs a signal stack of its own, or the crash ends the program without a trace.
TEST(PanicLogHook, AStackOverflowOnAWorkerIsLogged) {
    TempDir dir;
    ChildEnd end = run_child(dir.path(), [] {
        std::thread([] {
            // As a thread starts outside the sanitizers, which give each thread a signal stack.
            stack_t none{};
            none.ss_flags = SS_DISABLE;
            ::sigaltstack(&none, nullptr);
            set_thread_name("deep-worker");
            (void)recurse_without_end(0);
        }).join();
    });
    EXPECT_TRUE(end.signalled || end.code != 0);
    auto p = read_last_panic(dir.path());
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->message.starts_with("fatal signal 11 (SIGSEGV)")) << p->message;
    EXPECT_NE(read_file(dir / "panic.log").find(" thread=deep-worker ===\n"), std::string::npos);
}

// A crash that repeats (a task failing at every run, a request failing at every call) must
// not grow the log until the disk is full and the databases can no longer write: at its
// limit the log is kept as "panic.log.1" and begins again, and the crash that began it is
// still shown, though the user had seen more bytes of the old log than the new one holds.
TEST(PanicLogHook, ALogAtItsLimitStartsOverAndKeepsTheOneBefore) {
    TempDir dir;
    const std::string old_entry =
        format_panic_entry("2026-03-01T10:15:30+00:00", "main", "old crash", "a.cpp:1", "  0: f");
    write_file(dir / "panic.log", old_entry);
    // Sparse: the limit's worth of log costs no disk.
    fs::resize_file(dir / "panic.log", kPanicLogLimitBytes);
    write_panic_ack(dir.path());
    ChildEnd end = run_child(dir.path(), [] {
        report_panic("fresh crash");
        report_panic("second crash");
    });
    EXPECT_EQ(end.code, 0);
    ASSERT_TRUE(fs::exists(dir / "panic.log.1"));
    EXPECT_EQ(fs::file_size(dir / "panic.log.1"), kPanicLogLimitBytes);
    EXPECT_TRUE(read_file(dir / "panic.log.1").starts_with(old_entry));
    const std::string log = read_file(dir / "panic.log");
    expect_well_formed(log, 2);
    auto p = read_last_panic(dir.path());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->message, "second crash");
    write_panic_ack(dir.path());
    EXPECT_FALSE(read_last_panic(dir.path()));
}

// On a full disk the log's last block still takes part of an entry: the rest of that entry
// must not stay in the log, or the next crash, once there is room again, is read as its
// continuation and shown with the time of the crash that could not be written.
TEST(PanicLogHook, AnEntryTheDiskCutsShortLeavesNoPieceBeforeTheNext) {
    TempDir dir;
    const std::string first = format_panic_entry("2026-03-01T10:15:30+00:00", "main", "first", "a.cpp:1", "  0: f");
    write_file(dir / "panic.log", first);
    ChildEnd cut = run_child(dir.path(), [&] {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit room{first.size() + 40, first.size() + 40};
        if (::setrlimit(RLIMIT_FSIZE, &room) != 0) ::_exit(3);
        report_panic("cut short");
    });
    ASSERT_FALSE(cut.signalled);
    ASSERT_EQ(cut.code, 0);
    EXPECT_EQ(read_file(dir / "panic.log"), first);

    ChildEnd next = run_child(dir.path(), [] { report_panic("written whole"); });
    ASSERT_EQ(next.code, 0);
    const std::string log = read_file(dir / "panic.log");
    expect_well_formed(log, 2);
    auto p = read_last_panic(dir.path());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->message, "written whole");
    EXPECT_EQ(log.find("cut short"), std::string::npos);
    const auto header = log.rfind("=== ");
    ASSERT_NE(header, std::string::npos);
    EXPECT_TRUE(log.substr(header + 4).starts_with(p->at)) << p->at;
}
