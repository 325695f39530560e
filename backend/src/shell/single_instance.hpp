#pragma once
// One running copy per user: the first copy listens on a per-user local socket; a later
// copy finds it there, asks it to bring its window back and ends. Its arguments and
// working directory are never sent.
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace mavelin::shell {

class SingleInstance {
public:
    // Claims `name` for this copy and calls `on_second_launch` (on a thread of its own)
    // whenever another copy starts. Returns null when a copy of the same user already
    // holds the name; that copy has then been told. A name held by another user is not
    // ours to talk to: this copy runs without the guard and says so.
    static std::unique_ptr<SingleInstance> claim(const std::string& name, std::function<void()> on_second_launch);

    // The per-user name of the program's instance socket.
    static std::string default_name();

    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

private:
    SingleInstance(int fd, std::function<void()> cb);
    void serve();

    int fd_;
    std::function<void()> on_second_launch_;
    std::thread thread_;
};

}  // namespace mavelin::shell
