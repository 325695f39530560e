// The program's resident memory while strangers flood its LAN face, beside the same program
// at rest in the same run. Each round starts it afresh with its Remote API on, measures it
// settled, then floods it from 127.0.0.<n> addresses (each counted as a peer of its own)
// and takes its largest resident size over the flood:
// - heads without bodies: 70 addresses x 32 connections on P, each sending
//   POST /rest/ping.view with Content-Length 4000 and nothing after it;
// - refused bodies trickled in: 24 x 32 on P, a head answered 413, then a byte every 3 s;
// - pairing heads: 60 x 32 over TLS on P+2, POST /api/v2/pair declaring 65536 bytes and
//   asking for "100 Continue", with no pairing window open.
// Reported: both sizes and what the flood added, against the goal of 64 MiB at most, and how
// many connections the strangers opened (a server that refused them all early would look lean).
#include <benchmark/benchmark.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/json.hpp"
#include "loopback_ports.hpp"
#include "process_memory.hpp"
#include "settings/settings_database.hpp"
#include "support/browser_program.hpp"
#include "support/child_process.hpp"
#include "support/connection_flood.hpp"
#include "support/temp_dir.hpp"

using namespace mavelin;
using Clock = std::chrono::steady_clock;
using tcp = boost::asio::ip::tcp;

namespace {

constexpr double kGoalMiB = 64;
constexpr auto kFloodTime = std::chrono::seconds(10);


std::vector<std::string> loopback_sources(int count) {
    std::vector<std::string> v;
    for (int i = 0; i < count; ++i) v.push_back(fmt::format("127.0.{}.{}", 10 + i / 200, 10 + i % 200));
    return v;
}

struct Flood {
    const char* name;
    int addresses;
    int port_offset;
    test::ConnectionFlood::Kind kind;
};

const Flood kFloods[] = {
    {"heads without bodies", 70, 0, {"POST /rest/ping.view HTTP/1.1\r\nHost: x\r\nContent-Length: 4000\r\n\r\n"}},
    {"refused bodies trickled in", 24, 0, {"POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 41943040\r\n\r\n", true}},
    {"pairing heads over TLS", 60, 2,
     {"POST /api/v2/pair HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Type: application/json\r\n"
      "Content-Length: 65536\r\n\r\n",
      false, true}},
};

struct Round {
    long rest_kib, most_kib;
    std::size_t opened;
};

// Nothing when the program did not come up.
std::optional<Round> one_round(const Flood& flood) {
    test::TempDir home;
    std::filesystem::create_directories(home / "db");
    {
        auto settings = settings::SettingsDatabase::open(home / "db");
        settings.set("remote_api.config",
                     json{{"enabled", true}, {"token", std::string(64, 'f')}, {"created_at", nullptr}}.dump());
    }
    const std::uint16_t port = bench::free_port_triple(33000, 33990);
    auto env = test::browser_program_env(home);
    env["HOME"] = home.path().string();
    env["MAVELIN_DATA_DIR"] = (home / "db").string();
    env["MAVELIN_HTTP_PORT"] = std::to_string(port);
    env["DISPLAY"] = "";
    env["WAYLAND_DISPLAY"] = "";
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (home / "no-bus").string();
    env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + (home / "no-bus").string();
    test::ChildProcess p({test::browser_program_path()}, env);
    std::optional<test::FrontEndAddress> address;
    for (int i = 0; i < 20 && !address; ++i) {
        auto line = p.read_line(30000);
        if (!line) break;
        address = test::front_end_address(*line);
    }
    if (!address) return std::nullopt;
    // The LAN server starts at set-up, beside the bridge.
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    for (int fd; (fd = bench::connect_loopback(port)) < 0 || ::close(fd) != 0;) {
        if (Clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const long rest = bench::settled_resident_kib(p, std::chrono::seconds(60));

    long most = rest;
    std::size_t opened = 0;
    {
        test::ConnectionFlood strangers(false);
        strangers.add(loopback_sources(flood.addresses),
                      tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port + flood.port_offset)),
                      32, flood.kind);
        strangers.start();
        const auto end = Clock::now() + kFloodTime;
        while (Clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            p.out();
            p.err();
            most = std::max(most, bench::resident_kib(p.pid()));
        }
        opened = strangers.opened();
    }
    p.signal(SIGTERM);
    p.wait(30000);
    return Round{rest, most, opened};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void BM_LanFloodMemory(benchmark::State& state) {
    const auto& flood = kFloods[state.range(0)];
    state.SetLabel(flood.name);
    std::vector<double> rest, flooded, opened;
    for (auto _ : state) {
        const auto round = one_round(flood);
        if (!round) {
            state.SkipWithError("the program did not start");
            return;
        }
        rest.push_back(static_cast<double>(round->rest_kib) / 1024.0);
        flooded.push_back(static_cast<double>(round->most_kib) / 1024.0);
        opened.push_back(static_cast<double>(round->opened));
    }
    const double added = median(flooded) - median(rest);
    state.counters["rest_MiB"] = median(rest);
    state.counters["flood_MiB"] = median(flooded);
    state.counters["added_MiB"] = added;  // the flood's memory, against the program at rest
    state.counters["ratio"] = median(flooded) / median(rest);
    state.counters["goal_MiB"] = kGoalMiB;
    state.counters["opened"] = median(opened);
    if (added > kGoalMiB) state.SetLabel(std::string(flood.name) + ", above the goal");
}

}  // namespace

BENCHMARK(BM_LanFloodMemory)->DenseRange(0, 2)->Unit(benchmark::kSecond)->Iterations(3);
