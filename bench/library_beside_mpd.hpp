#pragma once
// What the benchmarks that set our program beside MPD share: the library of 20,000 short
// tagged FLAC files both read, our program in browser mode with its bridge, and an MPD on
// loopback with a null output, spoken to over its protocol.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "loopback_ports.hpp"
#include "support/audio_fixtures.hpp"
#include "support/browser_program.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace mavelin::bench {

inline constexpr int kLibraryTracks = 20000;

// 100 artists' tagged FLAC files of 0.2 s (too short to fingerprint), copied to 20,000
// paths; made once and kept between runs. Copies, not hard links: our scan keeps a file
// reached by two paths once, so a library of links was 100 tracks to it and 20,000 to MPD.
inline std::filesystem::path short_flac_library() {
    namespace fs = std::filesystem;
    constexpr int kDistinct = 100;
    const auto root = fs::temp_directory_path() / "mavelin-bench-rest" / fmt::format("files-{}", kLibraryTracks);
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
    for (int t = 0; t < kLibraryTracks; ++t) {
        const auto dir = root / fmt::format("a{}", t % 200) / fmt::format("b{}", t % 1000);
        fs::create_directories(dir);
        fs::copy_file(seeds / fmt::format("s{}.flac", t % kDistinct), dir / fmt::format("t{}.flac", t),
                      fs::copy_options::overwrite_existing);
    }
    std::ofstream(root / ".complete") << "";
    return root;
}

// Our program with a fresh data folder below `home`, no display and no session bus;
// nothing when its bridge address did not come.
struct OurProgram {
    std::unique_ptr<test::ChildProcess> process;
    test::FrontEndAddress address;
};
inline std::optional<OurProgram> start_our_program(const test::TempDir& home) {
    const std::string program = std::string(MAVELIN_BINARY_DIR) + "/bin/mavelin_v9";
    auto env = test::browser_program_env(home);
    env["DISPLAY"] = "";
    env["WAYLAND_DISPLAY"] = "";
    env["MAVELIN_DATA_DIR"] = (home / "data").string();
    env["XDG_DATA_HOME"] = (home / "xdg-data").string();
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (home / "no-bus").string();
    OurProgram ours{std::make_unique<test::ChildProcess>(std::vector<std::string>{program}, env), {}};
    for (int i = 0; i < 20; ++i) {
        auto line = ours.process->read_line(30000);
        if (!line) break;
        if (auto a = test::front_end_address(*line)) {
            ours.address = *a;
            return ours;
        }
    }
    return std::nullopt;
}

// One MPD protocol command over a fresh connection; the answer up to "OK" or "ACK".
inline std::string mpd_command(std::uint16_t port, const std::string& command) {
    const int fd = connect_loopback(port, 1);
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

// MPD over `library` with its database below `home`, answering pings; nothing when it did
// not within a minute.
struct Mpd {
    std::unique_ptr<test::ChildProcess> process;
    std::uint16_t port = 0;
};
inline std::optional<Mpd> start_mpd(const test::TempDir& home, const std::filesystem::path& library) {
    const std::uint16_t port = free_port_triple(32000, 32990);
    const auto conf = home / "mpd.conf";
    std::ofstream(conf) << fmt::format(
        "music_directory \"{}\"\ndb_file \"{}\"\nstate_file \"{}\"\npid_file \"{}\"\nlog_file \"{}\"\nbind_to_address \"127.0.0.1\"\n"
        "port \"{}\"\nzeroconf_enabled \"no\"\nauto_update \"no\"\naudio_output {{\n type \"null\"\n name \"null\"\n}}\n",
        library.string(), (home / "db").string(), (home / "state").string(), (home / "pid").string(),
        (home / "mpd.log").string(), port);
    // Its log goes to a file: a pipe no one reads would stop the update once full.
    Mpd mpd{std::make_unique<test::ChildProcess>(std::vector<std::string>{"mpd", "--no-daemon", conf.string()},
                                                 std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", home.runtime_dir()}}),
            port};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (mpd_command(port, "ping").find("OK") == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return mpd;
}

// "update", then polls every `poll` until MPD no longer reports it; false after five
// minutes.
inline bool mpd_update(std::uint16_t port, std::chrono::milliseconds poll = std::chrono::milliseconds(100)) {
    mpd_command(port, "update");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    for (;;) {
        const auto status = mpd_command(port, "status");
        if (status.find("updating_db") == std::string::npos && status.find("OK") != std::string::npos) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(poll);
    }
}

}  // namespace mavelin::bench
