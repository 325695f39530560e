// Start-up of the real program (browser mode) on the statistics benchmark's store size,
// 100k tracks and 1M sessions, the time from exec to the first answered command at the first
// opening and at a later one, each beside the reference of `sqlite3` opening the same file
// and counting its sessions. Four stores: two of an older version (its two tables and
// columns only; repairs due, indexes and summaries still to build), whose sessions are
// finished ones as a store holds them after use, over two years (store 0) or over ten years
// and 5,000 artists (store 1); and the analysed store the other benchmarks share (store 2, this
// version's schema, 100k feature rows, 1M events), whose first start is the first one with
// this device's sync feed (every track key published) and whose later starts check it. The
// older stores are in WAL mode, as every version of the program leaves its store; store 3 is
// store 0 in the rollback mode of a file that a seeding or an import put into place (a
// VACUUM INTO copy), whose first opening switches it to WAL.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <vector>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <atomic>

#include <fmt/format.h>

#include "lib/sqlite/sqlite.hpp"
#include "stats_bench_store.hpp"
#include "support/audio_fixtures.hpp"
#include "support/browser_program.hpp"
#include "support/child_process.hpp"
#include "support/loopback_http.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace mavelin;
using Clock = std::chrono::steady_clock;
using bench::copy_settled;
using bench::median;

namespace {

constexpr int kSessions = 1000000;

struct Run {
    double to_answer = -1;  // seconds from exec to the first answered command
    double cpu_s = 0;       // the process's CPU time (user and system, all threads) when ended
    double settled = 0;     // seconds from exec until the background work was done (with settle)
};

// User and system time of a live process, from its stat line (fields 14 and 15).
double cpu_seconds(pid_t pid) {
    std::FILE* f = std::fopen(fmt::format("/proc/{}/stat", pid).c_str(), "r");
    if (!f) return 0;
    char buf[1024] = {};
    const auto n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    std::string line(buf, n);
    const auto close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}


// Starts the program on `data`, times it to its first answered command; with `settle`
// waits for the background work (indexes, summaries, the feed's back-fill and adoption)
// before ending it.
Run start_once(const test::TempDir& home, const fs::path& data, bool settle) {
    const std::string program = std::string(MAVELIN_BINARY_DIR) + "/bin/mavelin_v9";
    const auto t0 = Clock::now();
    auto env = test::browser_program_env(home);
    env["MAVELIN_DATA_DIR"] = data.string();
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (home / "no-bus").string();
    test::ChildProcess p({program}, env);
    Run run;
    auto line = p.read_line(60000);
    const auto address = line ? test::front_end_address(*line) : std::nullopt;
    if (!address) return run;
    const auto port = address->port;
    for (int i = 0; i < 6000; ++i) {
        if (test::post_ipc(port, address->token, "get_global_stats").first == 200u) {
            run.to_answer = std::chrono::duration<double>(Clock::now() - t0).count();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (settle) {
        auto c = sqlite::Connection::open((data / "stats.db").string());
        for (int i = 0; i < 1200; ++i) {
            try {
                // The recent artists' summary is the last one the build fills.
                if (c.query_int("SELECT COUNT(*) FROM summary_meta WHERE name = 'recent_artists'").value_or(0) == 1 &&
                    c.query_int("SELECT COUNT(*) FROM sync_meta WHERE key = 'backfill'").value_or(1) == 0 &&
                    c.query_int("SELECT COUNT(*) FROM sync_meta WHERE key LIKE 'adopted:%'").value_or(0) > 0)
                    break;
            } catch (const sqlite::Error&) {  // not created yet
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        run.settled = std::chrono::duration<double>(Clock::now() - t0).count();
    }
    run.cpu_s = cpu_seconds(p.pid());
    p.signal(SIGTERM);
    p.wait(30000);
    return run;
}


double sqlite3_count(const fs::path& data) {
    const auto t0 = Clock::now();
    test::run_shell("sqlite3 '" + (data / "stats.db").string() + "' 'SELECT COUNT(*) FROM play_sessions' >/dev/null");
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Threads that only spin until destroyed: the load of other programs.
class BusyThreads {
public:
    explicit BusyThreads(int n) {
        for (int i = 0; i < n; ++i)
            threads_.emplace_back([this] {
                volatile std::uint64_t x = 0;
                while (!stop_.load(std::memory_order_relaxed)) x = x + 1;
            });
    }
    ~BusyThreads() {
        stop_ = true;
        for (auto& t : threads_) t.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// Medians of the iterations, each of which runs ours and the reference side by side.
// "first_cpu_s" is the first start's CPU time up to the end of its background work, and
// "size_ratio" the store's size after it over the size it had before (the backup written
// beside it not counted; "backup_mb" is its size, "backup_differs" the starts whose backup is
// not byte for byte the file before the start); "first_max_s" the slowest first answer.
// The file in WAL mode, with no log beside it: what the program's last connection leaves.
void leave_in_wal_mode(const fs::path& db) {
    sqlite::Connection::open(db.string(), {.create = false, .pragmas = false}).exec("PRAGMA journal_mode = WAL");
    const int fd = ::open(db.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

void run_starts(benchmark::State& state, int busy_threads) {
    const auto store = state.range(0);
    const auto tpl = store == 2 ? bench::analysed_store(kSessions) : bench::earlier_version_store(store == 1);
    std::vector<double> first, later, reference, cpu, settled, size_ratio;
    double backup_mb = 0, backup_differs = 0;
    for (auto _ : state) {
        test::TempDir home;
        const auto data = home / "db";
        fs::create_directories(data);
        copy_settled(tpl / "stats.db", data / "stats.db");
        if (store == 0 || store == 1) leave_in_wal_mode(data / "stats.db");
        const auto before = static_cast<double>(fs::file_size(data / "stats.db"));
        const auto before_bytes = test::read_file(data / "stats.db");
        std::optional<BusyThreads> load;
        if (busy_threads > 0) load.emplace(busy_threads);
        auto a = start_once(home, data, true);
        const auto after = static_cast<double>(fs::file_size(data / "stats.db"));
        auto b = start_once(home, data, false);
        if (a.to_answer < 0 || b.to_answer < 0) {
            state.SkipWithError("the program did not answer");
            return;
        }
        const double ref = sqlite3_count(data);
        state.SetIterationTime(a.to_answer);
        first.push_back(a.to_answer);
        later.push_back(b.to_answer);
        reference.push_back(ref);
        cpu.push_back(a.cpu_s);
        settled.push_back(a.settled);
        size_ratio.push_back(after / before);
        for (const auto& e : fs::directory_iterator(data))
            if (e.path().filename().string().starts_with("stats.db.backup-v")) {
                backup_mb = static_cast<double>(e.file_size()) / 1e6;
                if (test::read_file(e.path()) != before_bytes) backup_differs += 1;
            }
    }
    state.counters["first_s"] = median(first);
    state.counters["first_max_s"] = first.empty() ? 0.0 : *std::max_element(first.begin(), first.end());
    state.counters["later_s"] = median(later);
    state.counters["sqlite3_s"] = median(reference);
    state.counters["ratio_first"] = median(first) / median(reference);
    state.counters["ratio_later"] = median(later) / median(reference);
    state.counters["first_cpu_s"] = median(cpu);
    state.counters["settled_s"] = median(settled);
    state.counters["size_ratio"] = median(size_ratio);
    state.counters["backup_mb"] = backup_mb;
    state.counters["backup_differs"] = backup_differs;
    state.counters["busy_threads"] = busy_threads;
}

// Another program reading the store while the first start builds: the sqlite3 tool run
// every 0.2 s for a read-only look, as a script or a backup tool polls it, each run opening
// and closing the file.
class PollingReader {
public:
    explicit PollingReader(const fs::path& db)
        : thread_([this, db] {
              while (!stop_.load()) {
                  test::run_shell("sqlite3 '" + db.string() + "' 'SELECT COUNT(*) FROM sqlite_master' >/dev/null 2>&1");
                  std::this_thread::sleep_for(std::chrono::milliseconds(200));
              }
          }) {}
    ~PollingReader() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The first start's background work on store 0, alone and beside the polling reader, in the
// same iteration: "settled_s" and "reader_settled_s" (capped at two minutes by the wait),
// "ratio_reader" the second over the first.
void BM_ProgramStartBesideReader(benchmark::State& state) {
    const auto tpl = bench::earlier_version_store(false);
    std::vector<double> alone, beside;
    for (auto _ : state) {
        double settled[2] = {0, 0};
        for (int with_reader = 0; with_reader < 2; ++with_reader) {
            test::TempDir home;
            const auto data = home / "db";
            fs::create_directories(data);
            copy_settled(tpl / "stats.db", data / "stats.db");
            leave_in_wal_mode(data / "stats.db");
            std::optional<PollingReader> reader;
            if (with_reader == 1) reader.emplace(data / "stats.db");
            const auto run = start_once(home, data, true);
            if (run.to_answer < 0) {
                state.SkipWithError("the program did not answer");
                return;
            }
            settled[with_reader] = run.settled;
        }
        state.SetIterationTime(settled[1]);
        alone.push_back(settled[0]);
        beside.push_back(settled[1]);
    }
    state.counters["settled_s"] = median(alone);
    state.counters["reader_settled_s"] = median(beside);
    state.counters["ratio_reader"] = median(beside) / median(alone);
}

void BM_ProgramStart(benchmark::State& state) { run_starts(state, 0); }

void BM_ProgramStartUnderLoad(benchmark::State& state) { run_starts(state, static_cast<int>(state.range(1))); }

}  // namespace

BENCHMARK(BM_ProgramStart)
    ->ArgName("store")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

BENCHMARK(BM_ProgramStartBesideReader)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK(BM_ProgramStartUnderLoad)
    ->ArgNames({"store", "busy"})
    ->Args({0, 16})
    ->Args({1, 16})
    ->Args({2, 16})
    ->Args({3, 16})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
