#pragma once
// A PulseAudio daemon of the test's own, in a private runtime folder, with one null sink
// as the default device. Programs started with `env()` added to theirs play into it.
#include <filesystem>
#include <map>
#include <string>

namespace mavelin::test {

class PulseServer {
public:
    // Starts the daemon with its runtime, home and log under `dir`; `ok()` says whether it
    // answers. The sink is named `sink` (its description "Mavelin " + sink).
    explicit PulseServer(const std::filesystem::path& dir, const std::string& sink = "mav_test");
    // Asks the daemon to end.
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    bool ok() const noexcept { return ok_; }
    // The variables that lead a client to this daemon (XDG_RUNTIME_DIR, PULSE_RUNTIME_PATH, HOME).
    std::map<std::string, std::string> env() const;

    // Kills the daemon as a crash would (SIGKILL) and waits until it is gone.
    void kill();
    // Starts it again in the same folder, as the constructor does; returns `ok()`.
    bool start();

private:
    int pid() const;

    std::filesystem::path dir_;
    std::string sink_;
    bool ok_ = false;
};

}  // namespace mavelin::test
