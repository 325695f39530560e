// Start-up of the real program (browser mode) on the statistics benchmark's store size,
// 100k tracks and 1M sessions, the time from exec to the first answered command at the first
// opening and at a later one, each beside the reference of `sqlite3` opening the same file
// and counting its sessions. Two stores: one of an older version (its two tables and columns
// only; repairs due, indexes and summaries still to build), whose sessions are finished ones
// as a store holds them after use; and the analysed store the other benchmarks share (this
// version's schema, 100k feature rows, 1M events), whose first start is the first one with
// this device's sync feed (every track key published) and whose later starts check it.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "lib/sqlite/sqlite.hpp"
#include "stats_bench_store.hpp"
#include "support/audio_fixtures.hpp"
#include "support/child_process.hpp"
#include "support/loopback_http.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace mavelin;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kTracks = 100000;
constexpr int kSessions = 1000000;

// The two tables as an earlier version wrote them (its columns only: no later column,
// index, trigger or summary of ours), filled with plain SQL: the state of a user upgrading
// with years of history, whose first start builds everything else.
fs::path template_store() {
    auto dir = fs::temp_directory_path() / "mavelin-bench-start" / fmt::format("legacy-t{}-s{}", kTracks, kSessions);
    if (fs::exists(dir / "stats.db")) return dir;
    fs::create_directories(dir);
    const auto part = dir / "stats.db.part";
    fs::remove(part);
    {
        auto c = sqlite::Connection::open(part.string(), {.pragmas = false});
        c.exec(fmt::format(
            "CREATE TABLE track_stats (path TEXT PRIMARY KEY, title TEXT, artist TEXT, album TEXT, "
            "play_count INTEGER DEFAULT 0, skip_count INTEGER DEFAULT 0, complete_count INTEGER DEFAULT 0, "
            "total_play_time REAL DEFAULT 0.0, duration REAL DEFAULT 0.0, first_played TEXT, last_played TEXT, "
            "rating INTEGER DEFAULT 0);"
            "CREATE TABLE play_sessions (id INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT NOT NULL, "
            "started_at TEXT NOT NULL, ended_at TEXT, played_duration REAL DEFAULT 0.0, was_skipped INTEGER DEFAULT 0, "
            "was_completed INTEGER DEFAULT 0, play_hour INTEGER, play_weekday INTEGER, source TEXT, volume REAL, "
            "eq_preset TEXT, FOREIGN KEY (path) REFERENCES track_stats(path));"
            "BEGIN;"
            "WITH RECURSIVE seq(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM seq WHERE i + 1 < {0}) "
            "INSERT INTO track_stats (path, title, artist, album, play_count, duration, first_played, last_played, "
            "rating) SELECT '/music/a' || (i % 100) || '/t' || i || '.mp3', 'T' || i, 'A' || (i % 100), "
            "'L' || (i % 1000), 10, 200, '2024-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00', i % 6 FROM seq;"
            "WITH RECURSIVE seq(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM seq WHERE i + 1 < {1}) "
            "INSERT INTO play_sessions (path, started_at, ended_at, played_duration, was_skipped, was_completed, "
            "play_hour, play_weekday) SELECT '/music/a' || ((i % {0}) % 100) || '/t' || (i % {0}) || '.mp3', "
            "strftime('%Y-%m-%dT%H:%M:%S+00:00', 1704067200 + i * 60, 'unixepoch'), "
            "strftime('%Y-%m-%dT%H:%M:%S+00:00', 1704067200 + i * 60 + 180, 'unixepoch'), 180.0, i % 5 = 0, "
            "i % 3 = 0, (i / 60) % 24, (i / 1440) % 7 FROM seq;"
            "COMMIT;",
            kTracks, kSessions));
    }
    fs::rename(part, dir / "stats.db");
    return dir;
}

struct Run {
    double to_answer = -1;  // seconds from exec to the first answered command
};

// Starts the program on `data`, times it to its first answered command; with `settle`
// waits for the background work (indexes, summaries, the feed's back-fill and adoption)
// before ending it.
Run start_once(const test::TempDir& home, const fs::path& data, bool settle) {
    const std::string program = std::string(MAVELIN_BINARY_DIR) + "/bin/mavelin_v9";
    const auto t0 = Clock::now();
    test::ChildProcess p({program}, {{"MAVELIN_SHELL", "browser"},
                                     {"MAVELIN_DATA_DIR", data.string()},
                                     {"XDG_CONFIG_HOME", (home / "config").string()},
                                     {"XDG_DATA_HOME", (home / "data").string()},
                                     {"XDG_CACHE_HOME", (home / "cache").string()},
                                     {"XDG_RUNTIME_DIR", home.runtime_dir()},
                                     {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home / "no-bus").string()}});
    Run run;
    auto line = p.read_line(60000);
    static const std::regex re(R"(Front end at http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64})$)");
    std::smatch m;
    if (!line || !std::regex_search(*line, m, re)) return run;
    const auto port = static_cast<std::uint16_t>(std::stoi(m[1]));
    for (int i = 0; i < 6000; ++i) {
        if (test::post_ipc(port, m[2], "get_global_stats").first == 200u) {
            run.to_answer = std::chrono::duration<double>(Clock::now() - t0).count();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (settle) {
        auto c = sqlite::Connection::open((data / "stats.db").string());
        for (int i = 0; i < 1200; ++i) {
            try {
                if (c.query_int("SELECT COUNT(*) FROM summary_meta").value_or(0) >= 2 &&
                    c.query_int("SELECT COUNT(*) FROM sync_meta WHERE key = 'backfill'").value_or(1) == 0 &&
                    c.query_int("SELECT COUNT(*) FROM sync_meta WHERE key LIKE 'adopted:%'").value_or(0) > 0)
                    break;
            } catch (const sqlite::Error&) {  // not created yet
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    p.signal(SIGTERM);
    p.wait(30000);
    return run;
}

// A fresh copy's pages are still on their way to the disk, and the first checkpoint of the
// store would wait for every one of them: a user's store was written long before.
void copy_settled(const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to);
    const int fd = ::open(to.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

double sqlite3_count(const fs::path& data) {
    const auto t0 = Clock::now();
    test::run_shell("sqlite3 '" + (data / "stats.db").string() + "' 'SELECT COUNT(*) FROM play_sessions' >/dev/null");
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_ProgramStart(benchmark::State& state) {
    const auto tpl = state.range(0) == 0 ? template_store() : bench::analysed_store(kSessions);
    double first = 0, later = 0, reference = 0;
    for (auto _ : state) {
        test::TempDir home;
        const auto data = home / "db";
        fs::create_directories(data);
        copy_settled(tpl / "stats.db", data / "stats.db");
        auto a = start_once(home, data, true);
        auto b = start_once(home, data, false);
        if (a.to_answer < 0 || b.to_answer < 0) {
            state.SkipWithError("the program did not answer");
            return;
        }
        const double ref = sqlite3_count(data);
        state.SetIterationTime(a.to_answer);
        first += a.to_answer;
        later += b.to_answer;
        reference += ref;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["first_s"] = first / n;
    state.counters["later_s"] = later / n;
    state.counters["sqlite3_s"] = reference / n;
    state.counters["ratio_first"] = first / reference;
    state.counters["ratio_later"] = later / reference;
}

}  // namespace

BENCHMARK(BM_ProgramStart)
    ->ArgName("analysed")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
