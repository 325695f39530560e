#include "report/report_generation.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/os_error.hpp"
#include "core/panic_hook.hpp"
#include "core/private_files.hpp"
#include "core/time.hpp"
#include "library/library_database.hpp"
#include "lib/glibc/free_memory.hpp"
#include "report/aggregate.hpp"
#include "report/report_renderer.hpp"
#include "report/sections.hpp"
#include "stats/time_stats.hpp"

namespace mavelin::report {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kStackMiB = 8;

// The only guard between runs; set by compare-and-set, cleared after the final event.
std::atomic<bool> g_running{false};

std::mutex g_hook_mutex;
std::function<void()> g_render_hook;

void append_line(const fs::path& log_path, std::string_view line, bool truncate) noexcept {
    // An unwritable log costs only the file: stdout and the events still carry every step.
    const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND),
                            kPrivateFileMode);
    if (fd < 0) return;
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    ::close(fd);
}

std::string log_line(std::string_view message) {
    return fmt::format("[{}] {}\n", rfc3339_utc(now_utc()), message);
}

struct ProgressContext {
    App& app;
    fs::path log_path;
};

void report_progress(const ProgressContext& ctx, std::string_view message) {
    log::info_line(fmt::format("[report] {}", message));
    append_line(ctx.log_path, log_line(message), false);
    ctx.app.emit("report:progress", json(std::string(message)));
}

struct RunArguments {
    App& app;
    fs::path log_path;
    fs::path reports_dir;
    std::shared_ptr<stats::StatsDatabase> stats;
    std::shared_ptr<ml::MusicPredictor> predictor;
    std::shared_ptr<library::LibraryDatabase> library;  // none: the statistics' counts stand
};

void run_render_hook() {
    std::function<void()> hook;
    {
        std::lock_guard lock(g_hook_mutex);
        hook = g_render_hook;
    }
    if (hook) hook();
}

// Hands what the run freed back to the system when it ends, thrown out of or not.
struct ReturnFreedMemory {
    ReturnFreedMemory() = default;
    ReturnFreedMemory(const ReturnFreedMemory&) = delete;
    ReturnFreedMemory& operator=(const ReturnFreedMemory&) = delete;
    ~ReturnFreedMemory() { glibc::return_free_memory(); }
};

void report_thread_main(RunArguments& run) {
    const ProgressContext ctx{run.app, run.log_path};
    report_progress(ctx, fmt::format("starting report generation (stack_size = {} MB)", kStackMiB));
    report_progress(ctx, "aggregating data \u2026");
    std::string panic_text;
    try {
        const ReportProgress report_progress_callback = [&ctx](std::string_view line) { report_progress(ctx, line); };
        auto written = write_report(*run.stats, *run.predictor, run.library.get(), run.reports_dir,
                                    report_progress_callback);
        if (!written) {
            report_progress(ctx, "ERROR: " + written.error());
            run.app.emit("report:error", json{{"message", written.error()}, {"log_path", run.log_path.string()}});
            return;
        }
        const fs::path& path = written.value().path;
        report_progress(ctx, "wrote " + path.string());
        std::error_code ec;
        const auto size = fs::file_size(path, ec);
        json done = json::object();
        done["path"] = path.string();
        done["generated_at"] = written.value().generated_at;
        done["size_bytes"] = ec ? std::uintmax_t{0} : size;
        done["sections"] = 22;
        run.app.emit("report:done", json(done));
        return;
    } catch (const std::exception& e) {
        panic_text = e.what();
    } catch (...) {
        panic_text = "unknown panic payload";
    }
    // The report thread does not contain its crashes: the panic log gets the entry too.
    report_panic(panic_text);
    report_progress(ctx, "PANIC: " + panic_text);
    run.app.emit("report:error", json{{"message", "Absturz: " + panic_text}, {"log_path", run.log_path.string()}});
}

void* report_thread(void* p) noexcept {
    std::unique_ptr<RunArguments> run(static_cast<RunArguments*>(p));
    set_thread_name("mavelin-report");
    try {
        report_thread_main(*run);
    } catch (...) {
        // Only the emit path is left outside the guard, and emitting never throws.
    }
    run.reset();
    g_running.store(false);
    return nullptr;
}

}  // namespace

Result<WrittenReport> write_report(stats::StatsDatabase& stats, ml::MusicPredictor& predictor,
                                   library::LibraryDatabase* library, const fs::path& reports_dir,
                                   const ReportProgress& progress, const SectionProbe& probe) {
    // What rendering and writing the page freed, as the aggregation does for its own.
    const ReturnFreedMemory give_back;
    const auto say = [&](std::string_view line) {
        if (progress) progress(line);
    };
    // Each section falls back to nothing when its reads fail, so a store whose tracks no
    // longer read (a disk error, a copy cut short) would give a page of zero hours, written
    // over the latest good one and announced as done. Its totals are read as the statistics
    // panel reads them (kept while the store is unchanged); their failure ends the run.
    try {
        (void)stats::get_global_stats(stats);
    } catch (const Error& e) {
        return fail(e.what());
    }
    (void)sections::take_damage();
    ReportData data = build_report_data(stats, predictor, progress, probe);
    // A section that met a damaged page of the plays (the tracks read) left a hole that the
    // page would show as months or hours without listening.
    if (auto damage = sections::take_damage()) return fail(*damage);
    if (library) {
        count_library(data, *library, stats);
        say(fmt::format("meta: {} tracks in the library, {} analysed", data.meta.library_size,
                        data.meta.features_analyzed));
    }
    say("data aggregated \u2014 serializing JSON \u2026");
    say(fmt::format("data struct size hint: {} bytes", sizeof(ReportData)));
    say("writing HTML \u2026");
    std::string generated_at = data.generated_at;
    run_render_hook();
    auto written = render_report_html(std::move(data), reports_dir);
    if (!written) return fail(written.error());
    return WrittenReport{std::move(written.value()), std::move(generated_at)};
}

Result<void> start_report_generation(App& app, std::shared_ptr<stats::StatsDatabase> stats,
                                     std::shared_ptr<ml::MusicPredictor> predictor, const fs::path& db_dir) {
    bool expected = false;
    if (!g_running.compare_exchange_strong(expected, true)) return fail("Report-Generierung läuft bereits");
    auto run = std::make_unique<RunArguments>(
        RunArguments{app, db_dir / kReportLogName, db_dir / kReportsFolderName, std::move(stats), std::move(predictor),
                     app.state().get<library::LibraryDatabase>()});
    append_line(run->log_path, log_line("starting report generation"), true);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kStackMiB * 1024 * 1024);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, report_thread, run.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        g_running.store(false);
        return fail("spawn failed: " + os_error_text(rc));
    }
    run.release();  // the thread owns it now
    return {};
}

bool report_generation_running() noexcept { return g_running.load(); }

void set_report_render_hook(std::function<void()> hook) {
    std::lock_guard lock(g_hook_mutex);
    g_render_hook = std::move(hook);
}

}  // namespace mavelin::report
