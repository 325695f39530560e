// The background fingerprint pass over 96 tracks (30 s each, stereo 44.1 kHz, mp3 and flac)
// into a fresh statistics store, beside Chromaprint's own command-line fingerprinter
// (fpcalc) over the same files, in the same run and under the same conditions: as many
// fpcalc processes as the pass has threads, each on its share of the files, at the pass's
// priority (nice 19). The figure is processor time per track, not wall time, so a loaded
// machine changes it little: ours from the process's own usage while the pass runs (the
// bench's main thread only waits), fpcalc's from the usage of its children. "ratio" is ours
// over fpcalc's, "goal" the most it may be. "loop_ms" is our single-thread decode and
// fingerprint of one track, nothing stored. The second benchmark is a later pass over
// clips too short to fingerprint, whose first pass failed on every one.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "lib/glibc/free_memory.hpp"
#include "library/fingerprint_job.hpp"
#include "stats/fingerprint.hpp"
#include "stats/stats_database.hpp"
#include "support/audio_fixtures.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

using namespace mavelin;
namespace fs = std::filesystem;

namespace {

// The heap as the program's start sets it, before any thread has an arena: what
// the pass's threads allocate and free costs here what it costs in the program.
[[maybe_unused]] const bool heap_as_in_the_program = (glibc::keep_heap_returnable(), true);

constexpr int kTracks = 96;

struct Files {
    test::TempDir dir;
    std::vector<std::string> paths;
};

const Files& files() {
    static std::unique_ptr<Files> f = [] {
        auto out = std::make_unique<Files>();
        for (int i = 0; i < kTracks; ++i) {
            const bool flac = i % 2 == 0;
            auto p = out->dir / fmt::format("t{:03}.{}", i, flac ? "flac" : "mp3");
            if (!test::make_with_ffmpeg(p, {.seconds = 30.0, .frequency = 110.0 + 7 * i}, flac ? "" : "-b:a 192k"))
                throw std::runtime_error("ffmpeg failed");
            out->paths.push_back(p.string());
        }
        return out;
    }();
    return *f;
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

double cpu_seconds(int who) {
    rusage u{};
    ::getrusage(who, &u);
    return seconds(u.ru_utime) + seconds(u.ru_stime);
}

double thread_cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Runs `processes` fpcalc processes at nice 19 over shares of the files; their summed
// processor time. Without -ignore-errors fpcalc stops after the first file (it takes the
// decoder's end-of-file report for an error); its output says whether each was printed.
double fpcalc_cpu_seconds(const std::vector<std::string>& paths, std::size_t processes, bool all_print = true) {
    test::TempDir outputs;
    std::vector<pid_t> children;
    std::vector<std::string> out_files;
    for (std::size_t k = 0; k < processes; ++k) {
        out_files.push_back((outputs / fmt::format("{}.txt", k)).string());
        std::vector<std::string> args = {"/usr/bin/nice", "-n", "19", "/usr/bin/fpcalc", "-raw", "-ignore-errors"};
        for (std::size_t i = k; i < paths.size(); i += processes) args.push_back(paths[i]);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out_files.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t child = 0;
        const int rc = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw std::runtime_error("fpcalc could not be started (scripts/setup installs it)");
        children.push_back(child);
    }
    double total = 0;
    for (pid_t child : children) {
        int status = 0;
        rusage u{};
        if (::wait4(child, &status, 0, &u) != child || !WIFEXITED(status)) throw std::runtime_error("fpcalc failed");
        total += seconds(u.ru_utime) + seconds(u.ru_stime);
    }
    std::size_t printed = 0;
    for (const auto& f : out_files) {
        std::ifstream in(f);
        for (std::string line; std::getline(in, line);) printed += line.rfind("FINGERPRINT=", 0) == 0;
    }
    if (all_print && printed != paths.size()) throw std::runtime_error("fpcalc printed too few fingerprints");
    return total;
}

void BM_PassCpuPerTrackVsFpcalc(benchmark::State& state) {
    const auto& f = files();
    // The pass runs one thread per core.
    const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, f.paths.size());
    std::vector<double> ours, theirs, loop;
    for (auto _ : state) {
        theirs.push_back(fpcalc_cpu_seconds(f.paths, threads) / kTracks);

        test::TempDir store;
        auto db = stats::create_stats_database(store.path(), stats::OpenStatsOptions{.start_maintenance = false});
        library::FingerprintJob job;
        const double c0 = cpu_seconds(RUSAGE_SELF);
        const auto t0 = std::chrono::steady_clock::now();
        if (!job.start_worker(*db, f.paths, {})) throw std::runtime_error("pass not started");
        while (job.status().running) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ours.push_back((cpu_seconds(RUSAGE_SELF) - c0) / kTracks);
        const auto s = job.status();
        if (s.done != kTracks || s.skipped != 0) throw std::runtime_error("pass incomplete");
        state.SetIterationTime(wall);

        const double l0 = thread_cpu_seconds();
        for (int i = 0; i < 8; ++i)
            if (!stats::compute_audio_fingerprint(f.paths[static_cast<std::size_t>(i)]).ok())
                throw std::runtime_error("unprintable " + f.paths[static_cast<std::size_t>(i)]);
        loop.push_back((thread_cpu_seconds() - l0) / 8);
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    state.counters["ours_cpu_ms"] = median(ours) * 1e3;
    state.counters["fpcalc_cpu_ms"] = median(theirs) * 1e3;
    state.counters["loop_ms"] = median(loop) * 1e3;
    state.counters["ratio"] = median(ours) / median(theirs);
    state.counters["goal"] = 0.8;
    state.counters["threads"] = static_cast<double>(threads);
    state.SetItemsProcessed(state.iterations() * kTracks);
}
BENCHMARK(BM_PassCpuPerTrackVsFpcalc)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

constexpr int kShortFiles = 2000;

// Clips of 0.05 s, too short for any fingerprint (fpcalc too answers "Empty fingerprint").
const Files& short_files() {
    static std::unique_ptr<Files> f = [] {
        auto out = std::make_unique<Files>();
        for (int i = 0; i < kShortFiles; ++i) {
            auto p = out->dir / fmt::format("c{:04}.wav", i);
            test::write_wav(p, {.seconds = 0.05, .frequency = 200.0 + i % 500, .sample_rate = 44100, .channels = 2});
            out->paths.push_back(p.string());
        }
        return out;
    }();
    return *f;
}

// A later pass (a restart, a rescan) over files that could not be fingerprinted before,
// beside fpcalc's one attempt at them: processor time per file, as above. The first pass
// into the store runs before the timing, once per round.
void BM_RepeatedPassOverShortFilesVsFpcalc(benchmark::State& state) {
    const auto& f = short_files();
    const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, f.paths.size());
    std::vector<double> ours, theirs;
    auto run = [&](stats::StatsDatabase& db) {
        library::FingerprintJob job;
        const double c0 = cpu_seconds(RUSAGE_SELF);
        if (!job.start_worker(db, f.paths, {})) throw std::runtime_error("pass not started");
        while (job.status().running) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const auto s = job.status();
        if (s.done != kShortFiles || s.skipped != kShortFiles) throw std::runtime_error("short files fingerprinted");
        return cpu_seconds(RUSAGE_SELF) - c0;
    };
    for (auto _ : state) {
        theirs.push_back(fpcalc_cpu_seconds(f.paths, threads, false) / kShortFiles);
        test::TempDir store;
        auto db = stats::create_stats_database(store.path(), stats::OpenStatsOptions{.start_maintenance = false});
        (void)run(*db);
        const double cpu = run(*db);
        state.SetIterationTime(cpu);
        ours.push_back(cpu / kShortFiles);
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    state.counters["ours_cpu_us"] = median(ours) * 1e6;
    state.counters["fpcalc_cpu_us"] = median(theirs) * 1e6;
    state.counters["ratio"] = median(ours) / median(theirs);
    state.counters["goal"] = 0.05;
    state.SetItemsProcessed(state.iterations() * kShortFiles);
}
BENCHMARK(BM_RepeatedPassOverShortFilesVsFpcalc)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace
