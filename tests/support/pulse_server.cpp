#include "support/pulse_server.hpp"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "support/audio_fixtures.hpp"

namespace mavelin::test {

namespace {
std::string in(const std::map<std::string, std::string>& env) {
    // An empty PULSE_SERVER is not "unset" to libpulse: it is an invalid server name.
    std::string prefix = "env -u PULSE_SERVER ";
    for (const auto& [k, v] : env) prefix += k + "='" + v + "' ";
    return prefix;
}

bool process_ended(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z';
}
}  // namespace

MonitorRecorder::MonitorRecorder(const std::filesystem::path& dir, const std::string& sink, const std::string& name,
                                 const std::string& channel_map)
    : file_(dir / (name + ".raw")), pidfile_(dir / (name + ".pid")) {
    const auto channels = channel_map.empty() ? 2 : std::count(channel_map.begin(), channel_map.end(), ',') + 1;
    const std::string layout = "--channels=" + std::to_string(channels) +
                               (channel_map.empty() ? "" : " --channel-map=" + channel_map);
    run_shell("parec --latency-msec=50 -d " + sink + ".monitor --format=float32le --rate=48000 " + layout + " --raw > " +
              file_.string() + " 2>/dev/null & echo $! > " + pidfile_.string());
    // Connected before anything plays: a monitor delivers (silence) from the start.
    std::error_code ec;
    for (int i = 0; i < 1500 && !(std::filesystem::file_size(file_, ec) > 0 && !ec); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

MonitorRecorder::~MonitorRecorder() {
    if (!stopped_) (void)stop();
}

std::vector<float> MonitorRecorder::stop() {
    stopped_ = true;
    std::ifstream pid_file(pidfile_);
    int pid = 0;
    if (pid_file >> pid && pid > 0 && ::kill(pid, SIGTERM) == 0) {
        // What it recorded is whole once it has ended (gone, or a zombie nobody reaps yet).
        for (int i = 0; i < 500 && ::kill(pid, 0) == 0 && !process_ended(pid); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(file_, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> out(bytes.size() / sizeof(float));
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
}

PulseServer::PulseServer(const std::filesystem::path& dir, const std::string& sink) : dir_(dir), sink_(sink) {
    std::filesystem::create_directories(dir_ / "pulse");
    start();
}

bool PulseServer::start() {
    ok_ = false;
    if (run_shell("command -v pulseaudio >/dev/null && command -v pactl >/dev/null") != 0) return false;
    const std::string e = in(env());
    if (run_shell(e + "pulseaudio -n --daemonize=yes --exit-idle-time=-1 --system=false --use-pid-file=yes "
                      "--log-target=file:" + (dir_ / "daemon.log").string() +
                  " -L module-native-protocol-unix -L 'module-null-sink sink_name=" + sink_ +
                  " rate=48000 sink_properties=device.description=Mavelin_" + sink_ + "' 2>/dev/null") != 0)
        return false;
    for (int i = 0; i < 300 && !ok_; ++i) {
        ok_ = run_shell(e + "pactl info >/dev/null 2>&1") == 0;
        if (!ok_) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (ok_) run_shell(e + "pactl set-default-sink " + sink_);
    return ok_;
}

int PulseServer::pid() const {
    std::ifstream pid_file(dir_ / "pulse" / "pid");
    int pid = 0;
    return pid_file >> pid && pid > 0 ? pid : 0;
}

// A daemon that has not yet gone writes its log and removes its pid file and socket as it
// ends: the test's folder, removed right after, would keep what it wrote after that.
void PulseServer::end_with(int signal) {
    const int p = pid();
    ok_ = false;
    if (p == 0 || ::kill(p, signal) != 0) return;
    for (int i = 0; i < 250 && !process_ended(p); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void PulseServer::kill() {
    end_with(SIGKILL);
    // A killed daemon leaves its pid file and socket; the next start would take them as
    // another daemon's.
    std::filesystem::remove(dir_ / "pulse" / "pid");
    std::filesystem::remove(dir_ / "pulse" / "native");
}

void PulseServer::freeze() {
    if (const int p = pid()) ::kill(p, SIGSTOP);
}

void PulseServer::thaw() {
    if (const int p = pid()) ::kill(p, SIGCONT);
}

PulseServer::~PulseServer() {
    thaw();  // a stopped daemon would not end
    end_with(SIGTERM);
}

std::map<std::string, std::string> PulseServer::env() const {
    return {{"XDG_RUNTIME_DIR", dir_.string()},
            {"PULSE_RUNTIME_PATH", (dir_ / "pulse").string()},
            {"HOME", dir_.string()}};
}

}  // namespace mavelin::test
