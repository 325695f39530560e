// The resident memory of the program at rest (browser mode, no display) with a library of
// 20,000 tracks, beside MPD's with the same folder in the same run. Each round starts both
// afresh: ours scans the folder through its command, MPD through its "update"; each is
// measured once the work that follows has ended (our fingerprint pass) and its resident
// size has settled. Interleaved rounds, medians reported.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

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

#include "loopback_ports.hpp"
#include "process_memory.hpp"
#include "support/audio_fixtures.hpp"
#include "support/browser_program.hpp"
#include "support/child_process.hpp"
#include "support/loopback_http.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace mavelin;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kTracks = 20000;
constexpr int kDistinct = 100;  // tagged files, each linked into the library kTracks / kDistinct times
constexpr double kGoal = 1.2;   // ours at most this many times MPD's

// 100 artists' short tagged FLAC files, hard-linked into 20,000 paths (a file per path as
// both programs see it); made once and kept between runs.
fs::path library_folder() {
    const auto root = fs::temp_directory_path() / "mavelin-bench-rest" / fmt::format("library-{}", kTracks);
    if (fs::exists(root / ".complete")) return root;
    fs::remove_all(root);
    const auto seeds = root.parent_path() / "seeds";
    fs::create_directories(seeds);
    for (int i = 0; i < kDistinct; ++i) {
        const auto f = seeds / fmt::format("s{}.flac", i);
        if (fs::exists(f)) continue;
        test::run_shell(fmt::format(
            "ffmpeg -v error -y -f lavfi -i 'sine=frequency={}:duration=0.2' -ac 2 -ar 44100 -metadata artist='Artist {}' "
            "-metadata album='Album {}' -metadata title='Title {}' -metadata track={} '{}'",
            200 + i * 5, i % 50, i, i, i % 20 + 1, f.string()));
    }
    for (int t = 0; t < kTracks; ++t) {
        const auto dir = root / fmt::format("a{}", t % 200) / fmt::format("b{}", t % 1000);
        fs::create_directories(dir);
        fs::create_hard_link(seeds / fmt::format("s{}.flac", t % kDistinct), dir / fmt::format("t{}.flac", t));
    }
    std::ofstream(root / ".complete") << "";
    return root;
}

long ours_once(const fs::path& library) {
    test::TempDir home;
    const std::string program = std::string(MAVELIN_BINARY_DIR) + "/bin/mavelin_v9";
    auto env = test::browser_program_env(home);
    env["DISPLAY"] = "";
    env["WAYLAND_DISPLAY"] = "";
    env["MAVELIN_DATA_DIR"] = (home / "data").string();
    env["XDG_DATA_HOME"] = (home / "xdg-data").string();
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (home / "no-bus").string();
    test::ChildProcess p({program}, env);
    std::optional<test::FrontEndAddress> address;
    for (int i = 0; i < 20 && !address; ++i) {
        auto line = p.read_line(30000);
        if (!line) break;
        address = test::front_end_address(*line);
    }
    if (!address) return -1;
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

// One MPD protocol command over a fresh connection; the answer up to "OK" or "ACK".
std::string mpd_command(std::uint16_t port, const std::string& command) {
    const int fd = bench::connect_loopback(port, 1);
    if (fd < 0) return {};
    std::string got;
    char b[4096];
    auto read_until = [&](const char* end) {
        while (got.find(end) == std::string::npos && got.find("ACK") == std::string::npos) {
            const auto n = ::recv(fd, b, sizeof b, 0);
            if (n <= 0) break;
            got.append(b, static_cast<std::size_t>(n));
        }
    };
    read_until("OK MPD");
    got.clear();
    const auto line = command + "\n";
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) > 0) read_until("OK\n");
    ::close(fd);
    return got;
}

long mpd_once(const fs::path& library) {
    test::TempDir home;
    const std::uint16_t port = bench::free_port_triple(32000, 32990);
    const auto conf = home / "mpd.conf";
    std::ofstream(conf) << fmt::format(
        "music_directory \"{}\"\ndb_file \"{}\"\nstate_file \"{}\"\npid_file \"{}\"\nlog_file \"{}\"\nbind_to_address \"127.0.0.1\"\n"
        "port \"{}\"\nzeroconf_enabled \"no\"\nauto_update \"no\"\naudio_output {{\n type \"null\"\n name \"null\"\n}}\n",
        library.string(), (home / "db").string(), (home / "state").string(), (home / "pid").string(),
        (home / "mpd.log").string(), port);
    // Its log goes to a file: a pipe no one reads would stop the update once full.
    test::ChildProcess p({"mpd", "--no-daemon", conf.string()}, {{"XDG_RUNTIME_DIR", home.runtime_dir()}});
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (mpd_command(port, "ping").find("OK") == std::string::npos)
        if (Clock::now() > deadline) return -1;
        else std::this_thread::sleep_for(std::chrono::milliseconds(50));
    mpd_command(port, "update");
    for (;;) {
        const auto status = mpd_command(port, "status");
        if (status.find("updating_db") == std::string::npos && status.find("OK") != std::string::npos) break;
        if (Clock::now() > deadline + std::chrono::minutes(5)) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const auto stats = mpd_command(port, "stats");
    if (stats.find(fmt::format("songs: {}\n", kTracks)) == std::string::npos) return -1;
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
    const auto library = library_folder();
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
