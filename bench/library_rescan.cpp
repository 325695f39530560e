// A rescan of an unchanged library of 20,000 files (short FLAC files that cannot be
// fingerprinted) through the command path the windows use (the bridge's
// POST /ipc/library_add_folder_with_progress on the running program), beside MPD's "update"
// of the same unchanged folder in the same run. Both have read the folder once before.
// "ratio" is our call's wall time over MPD's update, "goal" the most it may be. Our cost
// goes on after the answer when the call starts background work, so "ours_cpu_s" is the
// program's processor time from the call until its fingerprint job is idle again, beside
// MPD's for its update ("cpu_ratio"). Interleaved rounds, medians reported.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "library_beside_mpd.hpp"
#include "support/loopback_http.hpp"

namespace fs = std::filesystem;
using namespace mavelin;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kGoal = 0.25;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// User and system time of a process so far, from /proc.
double process_cpu_seconds(pid_t pid) {
    std::ifstream f(fmt::format("/proc/{}/stat", pid));
    std::string all((std::istreambuf_iterator<char>(f)), {});
    const auto close = all.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; rest >> field; ++i) {
        if (i == 14) utime = std::stod(field);
        if (i == 15) {
            stime = std::stod(field);
            break;
        }
    }
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

bool fingerprint_idle(const bench::OurProgram& ours) {
    return test::post_ipc(ours.address.port, ours.address.token, "fingerprint_status").second.find(R"("running":false)") !=
           std::string::npos;
}

// Waits for the fingerprint job to be idle, draining the program's output meanwhile.
bool wait_fingerprint_idle(bench::OurProgram& ours) {
    const auto deadline = Clock::now() + std::chrono::minutes(15);
    while (!fingerprint_idle(ours)) {
        if (Clock::now() > deadline) return false;
        ours.process->out();
        ours.process->err();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool rescan(bench::OurProgram& ours, const fs::path& library) {
    const auto r = test::post_ipc(ours.address.port, ours.address.token, "library_add_folder_with_progress",
                                  fmt::format(R"({{"path":"{}"}})", library.string()));
    return r.first == 200u && r.second.find(std::to_string(bench::kLibraryTracks)) != std::string::npos;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void BM_UnchangedRescanVsMpd(benchmark::State& state) {
    const auto library = bench::short_flac_library();
    test::TempDir mpd_home, our_home;
    auto mpd = bench::start_mpd(mpd_home, library);
    if (!mpd || !bench::mpd_update(mpd->port)) {
        state.SkipWithError("MPD did not read the library");
        return;
    }
    auto ours = bench::start_our_program(our_home);
    if (!ours || !rescan(*ours, library) || !wait_fingerprint_idle(*ours)) {
        state.SkipWithError("the program did not scan the library");
        return;
    }
    std::vector<double> ours_s, mpd_s, ours_cpu, mpd_cpu;
    for (auto _ : state) {
        const double m0 = process_cpu_seconds(mpd->process->pid());
        const auto t0 = Clock::now();
        if (!bench::mpd_update(mpd->port, std::chrono::milliseconds(2))) {
            state.SkipWithError("MPD's update did not end");
            return;
        }
        mpd_s.push_back(seconds_since(t0));
        mpd_cpu.push_back(process_cpu_seconds(mpd->process->pid()) - m0);

        const double c0 = process_cpu_seconds(ours->process->pid());
        const auto t1 = Clock::now();
        if (!rescan(*ours, library)) {
            state.SkipWithError("the rescan failed");
            return;
        }
        const double call = seconds_since(t1);
        state.SetIterationTime(call);
        ours_s.push_back(call);
        if (!wait_fingerprint_idle(*ours)) {
            state.SkipWithError("the fingerprint job did not end");
            return;
        }
        ours_cpu.push_back(process_cpu_seconds(ours->process->pid()) - c0);
    }
    state.counters["ours_s"] = median(ours_s);
    state.counters["mpd_s"] = median(mpd_s);
    state.counters["ratio"] = median(ours_s) / median(mpd_s);
    state.counters["goal"] = kGoal;
    state.counters["ours_cpu_s"] = median(ours_cpu);
    state.counters["mpd_cpu_s"] = median(mpd_cpu);
    state.counters["cpu_ratio"] = median(ours_cpu) / std::max(median(mpd_cpu), 1e-3);
    if (median(ours_s) > kGoal * median(mpd_s)) state.SetLabel("above the goal");
}
BENCHMARK(BM_UnchangedRescanVsMpd)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace
