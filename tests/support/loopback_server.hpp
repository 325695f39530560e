#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 for client tests: one thread per connection, one
// request per connection, answers from a handler. stop() (and the destructor) wakes handlers
// that wait and returns once every connection's thread has ended. Finished connection
// threads go at once, so a benchmark may send thousands of requests to one server.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mavelin::test {

struct HttpExchange {
    std::string method, target, body;
    std::map<std::string, std::string> headers;  // names in lower case
};

struct ServedReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Sent instead of "HTTP/1.1 <status> X" when set (an old-style radio server's
    // "ICY 200 OK"); the body then ends with the connection, without a Content-Length.
    std::string status_line;
    // When set, the body goes in pieces of `pace_bytes` with `pace_ms` between them: a
    // slow link, or a server that makes what it sends as it goes.
    int pace_ms = 0;
    std::size_t pace_bytes = 0;
};

// Which loopback a server listens on: 127.0.0.1, or [::1] for tests of IPv6 literals.
enum class LoopbackFamily { v4, v6 };

// Whether this machine has an IPv6 loopback to listen on (a container may have none): a
// test of [::1] skips, saying so, where it has not.
bool ipv6_loopback_available();

// A port nobody listens on now, on loopback, for a program under test that must be told
// its port before it starts.
int free_loopback_port();

// A socket listening on loopback for a test that serves its connections itself, or never
// (they then complete in the kernel's backlog, as with a device that stopped answering).
// Closed with the object.
class LoopbackListener {
public:
    explicit LoopbackListener(int backlog = 16);
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    int fd() const noexcept { return fd_; }
    int port() const noexcept { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

class LoopbackServer {
public:
    using Handler = std::function<ServedReply(const HttpExchange&, LoopbackServer&)>;
    explicit LoopbackServer(Handler handler, LoopbackFamily family = LoopbackFamily::v4);
    ~LoopbackServer();

    int port() const noexcept { return port_; }
    std::string url(std::string_view path) const;
    // Sleeps up to `ms`, returning early when the server stops.
    void wait_or_stop(int ms);
    void stop();
    int requests() const noexcept { return requests_.load(); }

private:
    void accept_loop();
    void serve(int fd);

    Handler handler_;
    LoopbackFamily family_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> requests_{0};
    std::mutex mutex_;
    std::condition_variable cv_;
    std::thread acceptor_;
    int active_ = 0;  // connection threads still running, under mutex_
};

}  // namespace mavelin::test
