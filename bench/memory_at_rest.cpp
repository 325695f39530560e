// The resident memory of the program at rest (browser mode, no display) with a library of
// 20,000 tracks, beside MPD's with the same folder in the same run. Each round starts both
// afresh: ours scans the folder through its command, MPD through its "update"; each is
// measured once the work that follows has ended (our fingerprint pass) and its resident
// size has settled. Interleaved rounds, medians reported.
#include <benchmark/benchmark.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "library_beside_mpd.hpp"
#include "process_memory.hpp"
#include "support/loopback_http.hpp"

namespace fs = std::filesystem;
using namespace mavelin;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kTracks = bench::kLibraryTracks;
constexpr double kGoal = 1.0;   // ours at most this many times MPD's

long ours_once(const fs::path& library) {
    test::TempDir home;
    auto ours = bench::start_our_program(home);
    if (!ours) return -1;
    auto& p = *ours->process;
    const auto* address = &ours->address;
    const auto port = address->port;
    auto scan = std::async(std::launch::async, [&] {
        return test::post_ipc(port, address->token, "library_add_folder_with_progress",
                              fmt::format(R"({{"path":"{}"}})", library.string()));
    });
    while (scan.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) p.err();
    const auto scanned = scan.get();
    if (scanned.first != 200u || scanned.second.find(std::to_string(kTracks)) == std::string::npos) return -1;
    // At rest: once the follow-up work of the scan (the fingerprint pass) has ended.
    const auto deadline = Clock::now() + std::chrono::minutes(15);
    while (test::post_ipc(port, address->token, "fingerprint_status").second.find(R"("running":false)") == std::string::npos) {
        if (Clock::now() > deadline) return -1;
        p.err();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const long rss = bench::settled_resident_kib(p, std::chrono::seconds(120));
    p.signal(SIGTERM);
    p.wait(30000);
    return rss;
}

long mpd_once(const fs::path& library) {
    test::TempDir home;
    auto mpd = bench::start_mpd(home, library);
    if (!mpd) return -1;
    if (!bench::mpd_update(mpd->port)) return -1;
    const auto stats = bench::mpd_command(mpd->port, "stats");
    if (stats.find(fmt::format("songs: {}\n", kTracks)) == std::string::npos) return -1;
    auto& p = *mpd->process;
    const long rss = bench::settled_resident_kib(p, std::chrono::seconds(120));
    p.signal(SIGTERM);
    p.wait(30000);
    return rss;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void BM_MemoryAtRest(benchmark::State& state) {
    const auto library = bench::short_flac_library();
    std::vector<double> ours, mpd;
    for (auto _ : state) {
        const long m = mpd_once(library);
        const long o = ours_once(library);
        if (m <= 0 || o <= 0) {
            state.SkipWithError(m <= 0 ? "MPD did not read the library" : "the program did not scan the library");
            return;
        }
        mpd.push_back(static_cast<double>(m) / 1024.0);
        ours.push_back(static_cast<double>(o) / 1024.0);
    }
    state.counters["ours_MiB"] = median(ours);
    state.counters["mpd_MiB"] = median(mpd);
    state.counters["ratio"] = median(ours) / median(mpd);  // resident size, ours against MPD's
    state.counters["goal"] = kGoal;
    if (median(ours) > kGoal * median(mpd)) state.SetLabel("above the goal");
}

}  // namespace

BENCHMARK(BM_MemoryAtRest)->Unit(benchmark::kSecond)->Iterations(5);
