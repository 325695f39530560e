// The console program on the statistics benchmark's store (100k tracks, 1M sessions), run
// as a child the way a user runs it: `stats`, `top` and `recent` each beside `help` (the
// same start, no store opened), so the difference is what the command adds; and
// `eval-recs` at five folds beside one VACUUM INTO of the same store, as every fold pays a
// copy and the evaluation may cost a few of them.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "settings/db_dir.hpp"
#include "stats_bench_store.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace mavelin;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSessions = 1000000;
const std::string kProgram = std::string(MAVELIN_BINARY_DIR) + "/bin/mavelin_cli";

const fs::path& store() {
    static const fs::path dir = bench::analysed_store(kSessions);
    return dir;
}

// Seconds from exec to exit; negative when the program failed.
double run_cli(const std::vector<std::string>& args, const test::TempDir& home) {
    std::vector<std::string> argv{kProgram};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto t0 = Clock::now();
    test::ChildProcess p(argv, {{"MAVELIN_DATA_DIR", store().string()},
                                {"XDG_CONFIG_HOME", (home / "config").string()},
                                {"HOME", home.str()},
                                {"TMPDIR", (home / "tmp").string()}});
    const auto status = p.wait(600000);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    return status && *status == 0 ? s : -1;
}

void BM_Command(benchmark::State& state, std::string command) {
    test::TempDir home;
    fs::create_directories(home / "tmp");
    // A first run builds what the store builds once (indexes, summaries) and warms the
    // page cache, as on any machine after the first use.
    if (run_cli({command}, home) < 0) {
        state.SkipWithError("the command failed");
        return;
    }
    double ours = 0, reference = 0;
    for (auto _ : state) {
        const double ref = run_cli({"help"}, home);
        const double cmd = run_cli({command}, home);
        if (ref < 0 || cmd < 0) {
            state.SkipWithError("the program failed");
            return;
        }
        state.SetIterationTime(cmd);
        ours += cmd;
        reference += ref;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["cmd_ms"] = ours / n * 1e3;
    state.counters["help_ms"] = reference / n * 1e3;
    state.counters["added_ms"] = (ours - reference) / n * 1e3;
    state.counters["ratio"] = ours / reference;
}

std::uintmax_t tree_bytes(const fs::path& dir) {
    std::uintmax_t total = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        if (it->is_regular_file(e2)) total += it->file_size(e2);
    }
    return total;
}

void BM_EvalRecs(benchmark::State& state) {
    constexpr int kFolds = 5;
    test::TempDir home;
    fs::create_directories(home / "tmp");
    double ours = 0, reference = 0;
    std::uintmax_t peak = 0;
    // The reference copies the store the way the program does (a read-only connection),
    // once before and once after the run, so that a change of the machine's load during
    // the run weighs on both sides.
    const auto reference_copy = [&] {
        const auto copy = home / "tmp" / "reference-copy.db";
        const auto t0 = Clock::now();
        const bool ok = static_cast<bool>(settings::vacuum_into_copy(store() / "stats.db", copy));
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        fs::remove(copy);
        return ok ? s : -1;
    };
    for (auto _ : state) {
        const double before = reference_copy();

        // The program's working folder lies under TMPDIR; sampled while it runs.
        std::atomic<bool> done{false};
        std::thread watch([&] {
            while (!done) {
                peak = std::max(peak, tree_bytes(home / "tmp"));
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        const double cmd = run_cli({"eval-recs", "--folds", std::to_string(kFolds)}, home);
        done = true;
        watch.join();
        const double after = reference_copy();
        if (cmd < 0 || before < 0 || after < 0) {
            state.SkipWithError("eval-recs or the reference copy failed");
            return;
        }
        state.SetIterationTime(cmd);
        ours += cmd;
        reference += (before + after) / 2;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["eval_s"] = ours / n;
    state.counters["vacuum_s"] = reference / n;
    state.counters["copies"] = ours / reference;
    state.counters["allowed_copies"] = kFolds + 2;
    state.counters["peak_tmp_MiB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
    state.counters["store_MiB"] = static_cast<double>(fs::file_size(store() / "stats.db")) / (1024.0 * 1024.0);
}

}  // namespace

BENCHMARK_CAPTURE(BM_Command, stats, std::string("stats"))->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_Command, top, std::string("top"))->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_Command, recent, std::string("recent"))->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_EvalRecs)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
