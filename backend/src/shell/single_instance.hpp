#pragma once
// One running copy per user: the first copy listens on a per-user local socket; a later
// copy finds it there, asks it to bring its window back and ends once it has. Its arguments
// and working directory are never sent.
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace mavelin::shell {

// A later copy's request, held by the running copy until it has brought its window back.
// Dropped without an answer (the running copy is ending and its loop no longer runs what
// it is given), it lets the later copy wait for this one to be gone and start in its place.
class SecondLaunch {
public:
    explicit SecondLaunch(int fd) noexcept : fd_(fd) {}
    ~SecondLaunch();
    SecondLaunch(const SecondLaunch&) = delete;
    SecondLaunch& operator=(const SecondLaunch&) = delete;

    // Tells the later copy that its request was carried out; it ends. Once only.
    void answer() noexcept;

private:
    int fd_;
};

class SingleInstance {
public:
    using OnSecondLaunch = std::function<void(std::shared_ptr<SecondLaunch>)>;

    // Claims `name` for this copy and calls `on_second_launch` (on a thread of its own)
    // whenever another copy starts. Returns null when a copy of the same user holds the
    // name and has answered (or stayed silent), saying so in a line; a copy that ends
    // instead of answering is waited for, and the name is claimed once it is gone. A name
    // held by another user is not ours to talk to: this copy runs without the guard and
    // says so.
    static std::unique_ptr<SingleInstance> claim(const std::string& name, OnSecondLaunch on_second_launch);

    // The per-user name of the program's instance socket.
    static std::string default_name();

    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

private:
    SingleInstance(int fd, OnSecondLaunch cb);
    void serve();

    int fd_;
    OnSecondLaunch on_second_launch_;
    std::thread thread_;
};

}  // namespace mavelin::shell
