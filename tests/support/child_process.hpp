#pragma once
// A program started by a test with an argument vector (no shell), its standard output
// and error read through pipes, ended by its own pid.
#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mavelin::test {

// What `act` answers when run in a forked child of its own, so that the rights or limits it
// sets (a user dropped to, a file-size limit) stay there; "child ended with status N" when
// the child did not end normally.
std::string said_in_child(const std::function<std::string()>& act);

class ChildProcess {
public:
    // Starts argv[0] (searched on PATH) with the current environment plus `env`
    // (an empty value unsets the variable). Throws std::runtime_error when it cannot.
    ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});
    // Still running: SIGTERM to the process group, then SIGKILL to what is left of it
    // after at most three seconds.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const noexcept { return pid_; }
    // The next line of standard output (without its end), or nullopt after `ms`.
    std::optional<std::string> read_line(int ms = 10000);
    // Everything written to standard output / error so far (reads what is waiting).
    std::string out();
    std::string err();
    void signal(int sig);
    // The exit status (or 128 + signal), or nullopt after `ms`.
    std::optional<int> wait(int ms = 10000);

private:
    // Reads what is there within `ms` (one read per stream); whether anything came or ended.
    bool pump(int ms);
    // Reads everything already written: a child that has ended may leave more in its pipes
    // than one read takes.
    void drain();
    pid_t pid_ = -1;
    int out_fd_ = -1, err_fd_ = -1;
    std::string out_, err_;
    std::size_t line_pos_ = 0;
    std::optional<int> status_;
};

}  // namespace mavelin::test
