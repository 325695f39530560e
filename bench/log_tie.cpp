// What tying a store's log to its file costs, each beside a reference in the same run:
// - one-row commits on a tied connection (its automatic checkpoints raise the generation
//   first, and each new round of the log writes its base) beside the same commits on an
//   untied connection, whose checkpoints SQLite runs by itself;
// - judging a store's log at start beside one read-only opening of the store.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "lib/sqlite/log_tie.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "support/temp_dir.hpp"

using namespace mavelin;
namespace fs = std::filesystem;

namespace {

void commits(benchmark::State& state, bool tied) {
    test::TempDir dir;
    const auto db = dir / "store.db";
    auto c = sqlite::Connection::open(db.string());
    c.exec("CREATE TABLE plays (path TEXT, n INTEGER)");
    if (tied) sqlite::tie_log_to_file(c);
    auto insert = c.prepare("INSERT INTO plays VALUES ('/music/a/long/enough/path/to/a/track.flac', ?1)");
    std::int64_t n = 0;
    for (auto _ : state) {
        insert.bind(1, ++n);
        insert.run();
        insert.reset();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_UntiedCommits(benchmark::State& state) { commits(state, false); }
BENCHMARK(BM_UntiedCommits)->Unit(benchmark::kMicrosecond);

void BM_TiedCommits(benchmark::State& state) { commits(state, true); }
BENCHMARK(BM_TiedCommits)->Unit(benchmark::kMicrosecond);

// A store left with 200 rows in its log, as a program killed with kill -9 leaves it.
struct LiveLog {
    test::TempDir dir;
    fs::path db = dir / "store.db";
    LiveLog() {
        const pid_t pid = ::fork();
        if (pid == 0) {
            auto c = sqlite::Connection::open(db.string());
            c.exec("CREATE TABLE plays (path TEXT, n INTEGER)");
            sqlite::tie_log_to_file(c);
            c.set_autocheckpoint(0);
            for (int i = 0; i < 200; ++i) c.exec("INSERT INTO plays VALUES ('/music/track.flac', " + std::to_string(i) + ")");
            ::kill(::getpid(), SIGKILL);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
};

void BM_JudgeLog(benchmark::State& state) {
    LiveLog store;
    for (auto _ : state) {
        const auto judged = sqlite::judge_log(store.db);
        if (judged.verdict != sqlite::LogVerdict::own) state.SkipWithError("the log is not judged its own");
        benchmark::DoNotOptimize(judged);
    }
}
BENCHMARK(BM_JudgeLog)->Unit(benchmark::kMicrosecond);

void BM_OneReadOnlyOpening(benchmark::State& state) {
    LiveLog store;
    for (auto _ : state) {
        auto c = sqlite::Connection::open(store.db.string(), {.read_only = true, .create = false, .pragmas = false});
        benchmark::DoNotOptimize(c.query_int("SELECT count(*) FROM plays"));
    }
}
BENCHMARK(BM_OneReadOnlyOpening)->Unit(benchmark::kMicrosecond);

}  // namespace
