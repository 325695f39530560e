#pragma once
// A PulseAudio daemon of the test's own, in a private runtime folder, with one null sink
// as the default device. Programs started with `env()` added to theirs play into it.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace mavelin::test {

// Records a sink's monitor with parec, as raw 48 kHz float, from construction until
// stop(); parec finds the daemon through the environment of this process.
class MonitorRecorder {
public:
    // The recording goes to `dir`/`name`.raw: stereo, or `channel_map`'s channels in its
    // order (PulseAudio's syntax), each taken from the sink's channel of that name.
    MonitorRecorder(const std::filesystem::path& dir, const std::string& sink, const std::string& name,
                    const std::string& channel_map = "");
    ~MonitorRecorder();
    MonitorRecorder(const MonitorRecorder&) = delete;
    MonitorRecorder& operator=(const MonitorRecorder&) = delete;

    // Ends parec and returns the interleaved samples.
    std::vector<float> stop();

private:
    std::filesystem::path file_, pidfile_;
    bool stopped_ = false;
};

class PulseServer {
public:
    // Starts the daemon with its runtime, home and log under `dir`; `ok()` says whether it
    // answers. The sink is named `sink` (its description "Mavelin " + sink).
    explicit PulseServer(const std::filesystem::path& dir, const std::string& sink = "mav_test");
    // Asks the daemon to end and waits until it has.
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
    // Stops the daemon (SIGSTOP) and lets it go on (SIGCONT): stopped, it still takes
    // connections, as the kernel queues them, and answers none, as a hung server does.
    void freeze();
    void thaw();

private:
    int pid() const;
    // Sends the daemon `signal` and waits until it is gone.
    void end_with(int signal);

    std::filesystem::path dir_;
    std::string sink_;
    bool ok_ = false;
};

}  // namespace mavelin::test
