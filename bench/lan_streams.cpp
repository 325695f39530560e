// Ranged streams of a cached file from the LAN server, 1 (the whole file) and 200 at once
// (8 MiB each), plain HTTP and over the TLS front, each beside a bare server in the same run
// that sends the same bytes from the same file (a read/send loop, a bare OpenSSL loop for
// TLS) to the same client. The client is shared, so the ratio is the server's own cost
// against the least a server can do on this machine. Ten interleaved rounds: the ratio is
// their median. The clients and the bare server live in a child process (this program run
// again), so this process holds the LAN server alone and its resident size after each
// round shows whether the server keeps anything of the streams it served; the clients'
// buffers and TLS sessions, come and gone by the thousand, would otherwise blur it by
// megabytes either way.
//
// The push channel under load: 1,000 WebSocket clients (100 of them never read) and 200
// streams running, while events are broadcast. The clients live in a child process (this
// program run again), so the growth of this process's resident memory is the server's
// alone. Each broadcast is timed beside a bare fan-out of the same text into 1,000 bounded
// queues; the reading clients report how many messages they got.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/json.hpp"
#include "platform/secret_store.hpp"
#include "server/file_serving.hpp"
#include "server/lan_server.hpp"
#include "server/remote_api_config.hpp"
#include "server/stream_registry.hpp"
#include "server/ws_backend.hpp"
#include "server/ws_hub.hpp"
#include "settings/settings_database.hpp"
#include "support/temp_dir.hpp"
#include "loopback_ports.hpp"
#include "process_memory.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace mavelin;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kFileSize = 64u << 20;

std::uint16_t free_port_triple() { return bench::free_port_triple(30000, 31990); }

using bench::connect_loopback;

// A byte pipe that is either the socket itself or OpenSSL on it.
struct Conn {
    int fd = -1;
    SSL* ssl = nullptr;
    long read(char* b, std::size_t n) { return ssl ? SSL_read(ssl, b, static_cast<int>(n)) : ::recv(fd, b, n, 0); }
    bool write_all(const char* b, std::size_t n) {
        while (n) {
            long w = ssl ? SSL_write(ssl, b, static_cast<int>(n)) : ::send(fd, b, n, MSG_NOSIGNAL);
            if (w <= 0) return false;
            b += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    }
    void close() {
        if (ssl) {
            SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        if (fd >= 0) ::close(fd);
    }
};

// The clients come from this many loopback addresses, as from so many devices: few
// enough per address for the server's per-peer cap.
constexpr int kClientAddresses = 16;

// One ranged GET read to its last byte; the bytes of the body, or -1. `client` picks the
// address it comes from; `agreed`, when given, gets the protocol and cipher of a TLS session.
long long fetch(std::uint16_t port, SSL_CTX* tls, const std::string& target, std::size_t first, std::size_t len,
                int client = 0, std::string* agreed = nullptr) {
    Conn c;
    c.fd = connect_loopback(port, static_cast<std::uint8_t>(2 + client % kClientAddresses));
    if (c.fd < 0) return -1;
    if (tls) {
        c.ssl = SSL_new(tls);
        SSL_set_fd(c.ssl, c.fd);
        if (SSL_connect(c.ssl) != 1) {
            c.close();
            return -1;
        }
        if (agreed) *agreed = fmt::format("{}/{}", SSL_get_version(c.ssl), SSL_get_cipher_name(c.ssl));
    }
    const auto req = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes={}-{}\r\nConnection: close\r\n\r\n",
                                 target, first, first + len - 1);
    if (!c.write_all(req.data(), req.size())) {
        c.close();
        return -1;
    }
    std::vector<char> buf(256 * 1024);
    std::string head;
    long long body = 0, expected = -1;
    for (;;) {
        long r = c.read(buf.data(), buf.size());
        if (r <= 0) break;
        if (expected < 0) {
            head.append(buf.data(), static_cast<std::size_t>(r));
            auto end = head.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            if (head.compare(0, 12, "HTTP/1.1 206") != 0) break;
            auto cl = head.find("Content-Length: ");
            if (cl == std::string::npos) cl = head.find("content-length: ");
            if (cl == std::string::npos) break;
            expected = std::stoll(head.substr(cl + 16));
            body = static_cast<long long>(head.size() - end - 4);
        } else {
            body += r;
        }
        if (expected >= 0 && body >= expected) break;
    }
    c.close();
    return expected >= 0 && body == expected ? body : -1;
}

// The least a server can do: accept, read the request head, send a fixed 206 head and the
// range with pread/send (or SSL_write), one thread per connection.
class BareServer {
public:
    BareServer(const fs::path& file, SSL_CTX* tls) : tls_(tls) {
        file_fd_ = ::open(file.c_str(), O_RDONLY);
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listen_fd_, 1024);
        socklen_t l = sizeof a;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &l);
        port = ntohs(a.sin_port);
        acceptor_ = std::thread([this] {
            for (;;) {
                int fd = ::accept(listen_fd_, nullptr, nullptr);
                if (fd < 0 || stop_) {
                    if (fd >= 0) ::close(fd);
                    return;
                }
                std::thread([this, fd] { serve(fd); }).detach();
            }
        });
    }
    ~BareServer() {
        stop_ = true;
        ::shutdown(listen_fd_, SHUT_RDWR);
        acceptor_.join();
        ::close(listen_fd_);
        while (active_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ::close(file_fd_);
    }
    std::uint16_t port = 0;

private:
    void serve(int fd) {
        ++active_;
        Conn c{fd, nullptr};
        if (tls_) {
            c.ssl = SSL_new(tls_);
            SSL_set_fd(c.ssl, fd);
            if (SSL_accept(c.ssl) != 1) {
                c.close();
                --active_;
                return;
            }
        }
        std::string head;
        char b[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            long r = c.read(b, sizeof b);
            if (r <= 0) break;
            head.append(b, static_cast<std::size_t>(r));
        }
        std::size_t first = 0, last = 0;
        if (auto p = head.find("Range: bytes="); p != std::string::npos)
            std::sscanf(head.c_str() + p + 13, "%zu-%zu", &first, &last);
        const std::size_t len = last - first + 1;
        const auto reply = fmt::format(
            "HTTP/1.1 206 Partial Content\r\nContent-Type: audio/wav\r\nAccept-Ranges: bytes\r\n"
            "Content-Range: bytes {}-{}/{}\r\nContent-Length: {}\r\n\r\n",
            first, last, kFileSize, len);
        bool ok = c.write_all(reply.data(), reply.size());
        std::vector<char> chunk(64 * 1024);
        for (std::size_t done = 0; ok && done < len;) {
            const auto want = std::min(chunk.size(), len - done);
            const auto r = ::pread(file_fd_, chunk.data(), want, static_cast<off_t>(first + done));
            if (r <= 0) break;
            ok = c.write_all(chunk.data(), static_cast<std::size_t>(r));
            done += static_cast<std::size_t>(r);
        }
        c.close();
        --active_;
    }
    SSL_CTX* tls_;
    int file_fd_ = -1, listen_fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> active_{0};
    std::thread acceptor_;
};

// The LAN server over a fresh settings store and an in-memory credential store, a cached
// file registered on it, and a bare OpenSSL server context made of the very identity the
// TLS front serves.
struct Rig {
    test::TempDir dir;
    std::shared_ptr<secrets::MemoryCredentialStore> store = std::make_shared<secrets::MemoryCredentialStore>();
    std::shared_ptr<settings::SettingsDatabase> settings;
    std::shared_ptr<server::WsHub> hub = std::make_shared<server::WsHub>();
    std::shared_ptr<server::LanServer> lan;
    std::shared_ptr<server::LanEndpoints> ep;
    fs::path file;
    std::string target;
    fs::path cert_file, key_file;  // the TLS front's identity as DER, for the bare server
    std::string error;

    Rig() {
        secrets::use_credential_store(store);
        settings = std::make_shared<settings::SettingsDatabase>(settings::SettingsDatabase::open(dir.path()));
        lan = std::make_shared<server::LanServer>(settings, hub, server::LanHooks{});
        lan->set_preferred_port(free_port_triple());
        auto r = lan->ensure_started();
        if (!r.ok()) {
            error = r.error();
            return;
        }
        ep = r.value();
        if (!ep->tls) {
            error = "no TLS front";
            return;
        }
        // Only what decodes as audio is registered: a WAV head before noise as its samples.
        file = dir / "Cached.wav";
        {
            std::mt19937_64 g(7);
            std::vector<std::uint64_t> bytes(kFileSize / 8);
            for (auto& b : bytes) b = g();
            const auto head = server::wav_stream_header(2, 44100);
            std::memcpy(bytes.data(), head.data(), head.size());
            std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), kFileSize);
        }
        auto url = server::stream_url_for(*lan, file.string());
        if (!url.ok()) {
            error = url.error();
            return;
        }
        target = url.value().substr(url.value().find('/', 7));

        const auto record = json::parse(*settings->get("remote_api.tls"));
        cert_file = dir / "front.crt.der";
        key_file = dir / "front.key.der";
        std::ofstream(cert_file, std::ios::binary)
            << base64_decode(record.at("cert_der").get<std::string>()).value_or("");
        std::ofstream(key_file, std::ios::binary)
            << base64_decode(store->peek(secrets::kService, "remote_api.tls_key").value_or("")).value_or("");
    }
    ~Rig() {
        if (lan) lan->stop();
        lan.reset();
        secrets::use_credential_store(nullptr);
    }
};

Rig& rig() {
    static Rig r;
    return r;
}

// All `n` streams at once, each `len` bytes at its own offset; seconds until the last
// ends, or negative when one failed. `agreed` gets the first stream's protocol and cipher.
double streams(std::uint16_t port, SSL_CTX* tls, const std::string& target, int n, std::size_t len,
               std::string& agreed) {
    std::atomic<bool> failed{false};
    std::vector<std::thread> clients;
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i)
        clients.emplace_back([&, i] {
            const std::size_t first = (static_cast<std::size_t>(i) * 1048573u) % (kFileSize - len + 1);
            if (fetch(port, tls, target, first, len, i, i == 0 ? &agreed : nullptr) != static_cast<long long>(len))
                failed = true;
        });
    for (auto& t : clients) t.join();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    return failed ? -1 : s;
}

bool write_line(int fd, const std::string& line) {
    const std::string l = line + "\n";
    return ::write(fd, l.data(), l.size()) == static_cast<ssize_t>(l.size());
}

// One line from `fd`, waiting at most `ms`; empty on time-out or end.
std::string read_line(int fd, int ms) {
    std::string line;
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (::poll(&p, 1, static_cast<int>(std::max<long long>(left, 1))) <= 0) continue;
        char c;
        if (::read(fd, &c, 1) != 1) break;
        if (c == '\n') return line;
        line.push_back(c);
    }
    return {};
}

// This program run again as a helper process, told its role by `variable` (set to the
// descriptors it reads commands from and writes answers to), talking in lines.
class HelperProcess {
public:
    explicit HelperProcess(const char* variable) {
        int to_child[2], from_child[2];
        if (::pipe(to_child) != 0) return;
        if (::pipe(from_child) != 0) {
            ::close(to_child[0]);
            ::close(to_child[1]);
            return;
        }
        // Our ends stay here: a child holding the writing end would never see its input end.
        ::fcntl(to_child[1], F_SETFD, FD_CLOEXEC);
        ::fcntl(from_child[0], F_SETFD, FD_CLOEXEC);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        env.push_back(fmt::format("{}={},{}", variable, to_child[0], from_child[1]));
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string self = "/proc/self/exe";
        char* argv[] = {self.data(), nullptr};
        if (::posix_spawn(&pid_, "/proc/self/exe", nullptr, nullptr, argv, envp.data()) != 0) pid_ = 0;
        ::close(to_child[0]);
        ::close(from_child[1]);
        to_ = to_child[1];
        from_ = from_child[0];
    }
    ~HelperProcess() {
        if (to_ >= 0) ::close(to_);
        if (from_ >= 0) ::close(from_);
        int status = 0;
        if (pid_ > 0) ::waitpid(pid_, &status, 0);
    }
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    bool running() const { return pid_ > 0; }
    bool say(const std::string& line) { return write_line(to_, line); }
    std::string hear(int ms) { return read_line(from_, ms); }

    // In the helper: the descriptors `variable` names, or none when this is not the helper.
    static std::optional<std::pair<int, int>> role(const char* variable) {
        const char* fds = std::getenv(variable);
        if (!fds) return std::nullopt;
        int in = -1, out = -1;
        if (std::sscanf(fds, "%d,%d", &in, &out) != 2) std::_Exit(2);
        return std::make_pair(in, out);
    }

private:
    pid_t pid_ = 0;
    int to_ = -1, from_ = -1;
};

const char* const kStreamClientVar = "MAVELIN_BENCH_STREAM_CLIENTS";

// An OpenSSL context from DER files: the client's (no verification: self-signed, pinned
// elsewhere) without them, else a server's with that identity.
SSL_CTX* tls_context(const std::string& cert_file = {}, const std::string& key_file = {}) {
    if (cert_file.empty()) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        return ctx;
    }
    auto slurp = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const auto cert = slurp(cert_file), key = slurp(key_file);
    const auto* cp = reinterpret_cast<const unsigned char*>(cert.data());
    const auto* kp = reinterpret_cast<const unsigned char*>(key.data());
    X509* x = d2i_X509(nullptr, &cp, static_cast<long>(cert.size()));
    EVP_PKEY* k = d2i_AutoPrivateKey(nullptr, &kp, static_cast<long>(key.size()));
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    const bool ok = x && k && SSL_CTX_use_certificate(ctx, x) == 1 && SSL_CTX_use_PrivateKey(ctx, k) == 1;
    X509_free(x);
    EVP_PKEY_free(k);
    if (!ok) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

// The child's side: reads "<file> <certificate DER file> <key DER file>", starts a plain and
// a TLS bare server on the file and answers "ready"; then runs each "<bare|ours> <tls> <port>
// <target> <streams> <length>" (a bare round ignores port and target) and answers its
// seconds (negative: a stream failed) and the protocol and cipher agreed ("plain" without
// TLS), until its input ends.
int stream_clients_main(int in, int out) {
    std::istringstream setup(read_line(in, 30000));
    std::string file, cert_file, key_file;
    if (!(setup >> file >> cert_file >> key_file)) return 2;
    SSL_CTX* client_ctx = tls_context();
    SSL_CTX* server_ctx = tls_context(cert_file, key_file);
    if (!client_ctx || !server_ctx) {
        write_line(out, "error bare TLS context");
        return 1;
    }
    BareServer plain(file, nullptr), secure(file, server_ctx);
    write_line(out, "ready");
    for (;;) {
        std::istringstream cmd(read_line(in, 600000));
        std::string which, target;
        int tls = 0, n = 0;
        unsigned port = 0;
        std::size_t len = 0;
        if (!(cmd >> which >> tls >> port >> target >> n >> len)) break;
        SSL_CTX* client = tls ? client_ctx : nullptr;
        std::string agreed = "plain";
        const double seconds = which == "bare"
                                   ? streams(tls ? secure.port : plain.port, client, "/", n, len, agreed)
                                   : streams(static_cast<std::uint16_t>(port), client, target, n, len, agreed);
        write_line(out, fmt::format("{} {}", seconds, agreed));
    }
    SSL_CTX_free(client_ctx);
    SSL_CTX_free(server_ctx);
    return 0;
}

void BM_Streams(benchmark::State& state) {
    auto& r = rig();
    if (!r.error.empty()) {
        state.SkipWithError(r.error.c_str());
        return;
    }
    const bool tls = state.range(0) != 0;
    const int n = static_cast<int>(state.range(1));
    const std::size_t len = n == 1 ? kFileSize - 4096 : (8u << 20);
    const std::uint16_t our_port = tls ? r.ep->tls->https_port : r.ep->http_port;
    HelperProcess clients(kStreamClientVar);
    std::string hello;
    if (clients.running() && clients.say(fmt::format("{} {} {}", r.file.string(), r.cert_file.string(),
                                                     r.key_file.string())))
        hello = clients.hear(60000);
    if (hello != "ready") {
        state.SkipWithError(("stream clients: " + hello).c_str());
        return;
    }
    std::string agreed;  // the protocol and cipher of the last round
    auto round = [&](const char* which) {
        if (!clients.say(fmt::format("{} {} {} {} {} {}", which, tls ? 1 : 0, our_port, r.target, n, len))) return -1.0;
        std::istringstream answer(clients.hear(600000));
        double seconds = -1;
        if (!(answer >> seconds >> agreed)) return -1.0;
        return seconds;
    };
    // One round of each first: the file in the page cache, the sessions' first allocations made.
    // The same client agrees the same protocol and cipher with both servers, or the ratio
    // would weigh one cipher against another.
    round("bare");
    const std::string bare_agreed = agreed;
    round("ours");
    if (agreed != bare_agreed) {
        state.SkipWithError(fmt::format("the servers agreed {} and {}", bare_agreed, agreed).c_str());
        return;
    }
    std::vector<double> ratios;
    std::vector<long> rss;
    double ours = 0, reference = 0;
    for (auto _ : state) {
        const double ref = round("bare");
        const double cmd = round("ours");
        if (ref < 0 || cmd < 0) {
            state.SkipWithError("a stream failed");
            return;
        }
        state.SetIterationTime(cmd);
        ours += cmd;
        reference += ref;
        ratios.push_back(ref / cmd);
        // The server's side of a connection ends a moment after the client's: what it keeps
        // is what stays once every connection is gone.
        const auto& places = *r.ep->http->connection_places();
        for (const auto until = Clock::now() + std::chrono::seconds(5); places.open() > 0 && Clock::now() < until;)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        rss.push_back(bench::status_kib("VmRSS:"));
    }
    const double bytes = static_cast<double>(len) * n * static_cast<double>(state.iterations());
    state.counters["ours_MiBps"] = bytes / ours / (1024.0 * 1024.0);
    state.counters["bare_MiBps"] = bytes / reference / (1024.0 * 1024.0);
    std::sort(ratios.begin(), ratios.end());
    state.counters["ratio"] = ratios[ratios.size() / 2];  // throughput, ours against the bare loop (median round)
    state.counters["rss_growth_MiB"] = static_cast<double>(rss.back() - rss.front()) / 1024.0;
    std::string per_round = agreed + "; RSS MiB per round:";
    for (long k : rss) per_round += fmt::format(" {:.1f}", static_cast<double>(k) / 1024.0);
    state.SetLabel(per_round);
}

// ---------------------------------------------------------------- push channel under load

constexpr int kPushClients = 1000;
constexpr int kStalledClients = 100;
constexpr int kLoadStreams = 200;
constexpr int kPushMessages = 1000;
constexpr double kMemoryGoalMiB = 64;
const char* const kPushClientVar = "MAVELIN_BENCH_PUSH_CLIENTS";

// A WebSocket client of the push channel as a bare socket: the upgrade written by hand and
// the server's (unmasked) frames counted as they come.
struct BareWsClient {
    int fd = -1;
    std::string pending;
    long messages = 0;

    bool open(std::uint16_t port, const std::string& token, bool stalled) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (stalled) {
            // A small window and small segments (loopback's own would let the server's send
            // buffer grow to megabytes), so the server's side fills after a few dozen messages.
            int small = 4096, segment = 536;
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
        const std::string req = "GET /api/v1/stream?token=" + token +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return false;
        char b[4096];
        while (pending.find("\r\n\r\n") == std::string::npos) {
            const auto r = ::recv(fd, b, sizeof b, 0);
            if (r <= 0) return false;
            pending.append(b, static_cast<std::size_t>(r));
        }
        if (pending.compare(0, 12, "HTTP/1.1 101") != 0) return false;
        pending.erase(0, pending.find("\r\n\r\n") + 4);
        return true;
    }
    // Counts the text frames complete in `pending` and keeps the rest.
    void count_frames() {
        std::size_t at = 0;
        for (;;) {
            const std::size_t left = pending.size() - at;
            if (left < 2) break;
            const auto* p = reinterpret_cast<const unsigned char*>(pending.data() + at);
            std::size_t head = 2, len = p[1] & 0x7f;
            if (len == 126) {
                if (left < 4) break;
                head = 4;
                len = (std::size_t{p[2]} << 8) | p[3];
            } else if (len == 127) {
                if (left < 10) break;
                head = 10;
                len = 0;
                for (int i = 2; i < 10; ++i) len = (len << 8) | p[i];
            }
            if (left < head + len) break;
            if ((p[0] & 0x0f) == 1) ++messages;
            at += head + len;
        }
        pending.erase(0, at);
    }
};

// The child's side: reads "<http port> <ws port> <stream target> <token>", connects the
// clients, says "connected", runs the streams and reads the readers' frames until told
// "stop <n>", then answers "<least received> <most received> <stream bytes> <failed streams>".
int push_clients_main(int in, int out) {
    std::istringstream args(read_line(in, 30000));
    unsigned http_port = 0, ws_port = 0;
    std::string target, token;
    if (!(args >> http_port >> ws_port >> target >> token)) return 2;
    std::vector<BareWsClient> ws(kPushClients);
    for (int i = 0; i < kPushClients; ++i)
        if (!ws[i].open(static_cast<std::uint16_t>(ws_port), token, i < kStalledClients)) {
            write_line(out, fmt::format("error client {} did not connect", i));
            return 1;
        }
    write_line(out, "connected");

    std::atomic<bool> stop{false};
    std::atomic<long long> stream_bytes{0};
    std::atomic<int> stream_failures{0};
    std::vector<std::thread> streams;
    constexpr std::size_t len = 2u << 20;
    for (int i = 0; i < kLoadStreams; ++i)
        streams.emplace_back([&, i] {
            for (std::size_t round = 0; !stop; ++round) {
                const std::size_t first = ((i + round * kLoadStreams) * 1048573u) % (kFileSize - len + 1);
                const auto got = fetch(static_cast<std::uint16_t>(http_port), nullptr, target, first, len, i);
                if (got < 0)
                    ++stream_failures;
                else
                    stream_bytes += got;
            }
        });

    const int ep = ::epoll_create1(0);
    for (int i = kStalledClients; i < kPushClients; ++i) {
        ::fcntl(ws[i].fd, F_SETFL, ::fcntl(ws[i].fd, F_GETFL) | O_NONBLOCK);
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u32 = static_cast<std::uint32_t>(i);
        ::epoll_ctl(ep, EPOLL_CTL_ADD, ws[i].fd, &e);
    }
    std::atomic<long> least{0};
    std::thread reader([&] {
        std::vector<epoll_event> events(256);
        std::vector<char> buf(64 * 1024);
        while (!stop) {
            const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 20);
            for (int k = 0; k < n; ++k) {
                auto& c = ws[events[k].data.u32];
                for (;;) {
                    const auto r = ::recv(c.fd, buf.data(), buf.size(), 0);
                    if (r <= 0) break;
                    c.pending.append(buf.data(), static_cast<std::size_t>(r));
                }
                c.count_frames();
            }
            long low = std::numeric_limits<long>::max();
            for (int i = kStalledClients; i < kPushClients; ++i) low = std::min(low, ws[i].messages);
            least = low;
        }
    });

    std::istringstream cmd(read_line(in, 600000));
    std::string word;
    long expected = 0;
    cmd >> word >> expected;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (least < expected && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop = true;
    reader.join();
    for (auto& t : streams) t.join();
    long low = std::numeric_limits<long>::max(), high = 0;
    for (int i = kStalledClients; i < kPushClients; ++i) {
        low = std::min(low, ws[i].messages);
        high = std::max(high, ws[i].messages);
    }
    write_line(out, fmt::format("{} {} {} {}", low, high, stream_bytes.load(), stream_failures.load()));
    for (auto& c : ws) ::close(c.fd);
    return 0;
}

// Run again with either variable set, this program is the clients' process and nothing else.
[[maybe_unused]] const bool kClientRole = [] {
    if (auto fds = HelperProcess::role(kPushClientVar)) std::_Exit(push_clients_main(fds->first, fds->second));
    if (auto fds = HelperProcess::role(kStreamClientVar)) std::_Exit(stream_clients_main(fds->first, fds->second));
    return false;
}();

double resident_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

// The least a non-blocking fan-out over per-client strands does: the text made once, then
// one handler posted to each client's strand (none while 256 wait there), which stores it;
// the reading clients' handlers let it go at once, the stalled ones keep theirs.
class BareFanOut {
public:
    explicit BareFanOut(int clients) : queues_(static_cast<std::size_t>(clients)) {
        for (auto& q : queues_) q.strand.emplace(boost::asio::make_strand(ioc_));
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
    }
    ~BareFanOut() {
        work_.reset();
        ioc_.stop();
        for (auto& t : threads_) t.join();
    }
    void broadcast(std::string_view event, const json& payload) {
        auto text = std::make_shared<const std::string>(server::ws_message(event, payload));
        for (std::size_t i = 0; i < queues_.size(); ++i) {
            auto& q = queues_[i];
            if (q.waiting.load(std::memory_order_relaxed) >= server::kWsQueueCapacity) continue;
            ++q.waiting;
            const bool reading = i >= static_cast<std::size_t>(kStalledClients);
            boost::asio::post(*q.strand, [&q, text, reading] {
                q.items.push_back(text);
                if (!reading) return;
                q.items.clear();
                --q.waiting;
            });
        }
    }

private:
    struct Queue {
        std::optional<boost::asio::strand<boost::asio::io_context::executor_type>> strand;
        std::deque<std::shared_ptr<const std::string>> items;
        std::atomic<std::size_t> waiting{0};
    };
    boost::asio::io_context ioc_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
        boost::asio::make_work_guard(ioc_)};
    std::vector<Queue> queues_;
    std::vector<std::thread> threads_;
};

double thread_cpu_us() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// Events as the forwarder sends them: positions and, every other time, a track record.
json push_payload(int i) {
    if (i % 2) return json(i * 0.05);
    return json{{"path", fmt::format("/music/Artist {}/Album/{:02} Title of the track.flac", i % 50, i % 20)},
                {"title", fmt::format("Title of the track {}", i)},
                {"artist", fmt::format("Artist {}", i % 50)},
                {"album", "Album with a longer name than most"},
                {"album_artist", nullptr},
                {"genre", "Electronic"},
                {"year", 2019},
                {"track_number", i % 20},
                {"duration", 241.5},
                {"sample_rate", 44100},
                {"channels", 2},
                {"bitrate", 912},
                {"cover_art", nullptr}};
}
const char* push_event(int i) { return i % 2 ? "player:position" : "player:gapless-track-changed"; }

void BM_PushChannelUnderLoad(benchmark::State& state) {
    auto& r = rig();
    if (!r.error.empty()) {
        state.SkipWithError(r.error.c_str());
        return;
    }
    const std::string token = "bench-token-bench-token-bench-to";
    if (!server::save_remote_api_config(*r.settings, {true, token, std::nullopt}).ok() || !r.ep->ws) {
        state.SkipWithError("no push channel");
        return;
    }
    std::vector<json> payloads;
    for (int i = 0; i < kPushMessages; ++i) payloads.push_back(push_payload(i));

    for (auto _ : state) {
        const double before = resident_mib();
        auto helper = std::make_unique<HelperProcess>(kPushClientVar);
        if (!helper->running()) {
            state.SkipWithError("spawn");
            return;
        }
        auto finish_child = [&] { helper.reset(); };
        helper->say(fmt::format("{} {} {} {}", r.ep->http_port, r.ep->ws->port(), r.target, token));
        const auto hello = helper->hear(60000);
        for (int i = 0; i < 1000 && r.hub->clients() < static_cast<std::size_t>(kPushClients); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (hello != "connected" || r.hub->clients() != static_cast<std::size_t>(kPushClients)) {
            finish_child();
            state.SkipWithError(("clients did not connect: " + hello).c_str());
            return;
        }

        std::atomic<bool> sampling{true};
        std::atomic<double> peak{before};
        std::thread sampler([&] {
            while (sampling) {
                const double now = resident_mib();
                if (now > peak) peak = now;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        // The streams get going before the first event.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const auto dropped_before = r.hub->dropped();
        // Each event goes through the hub and, right after it under the same load, through
        // the bare fan-out; one every 10 ms, five times the forwarder's usual pace, so the
        // stalled clients' queues overflow within the run.
        BareFanOut bare(kPushClients);
        double total_us = 0, max_us = 0, bare_us = 0, bare_max_us = 0, cpu_us = 0, bare_cpu_us = 0;
        for (int i = 0; i < kPushMessages; ++i) {
            const auto& payload = payloads[static_cast<std::size_t>(i)];
            const double c0 = thread_cpu_us();
            const auto t0 = Clock::now();
            server::ws_broadcast(*r.hub, push_event(i), payload);
            const auto t1 = Clock::now();
            const double c1 = thread_cpu_us();
            bare.broadcast(push_event(i), payload);
            const auto t2 = Clock::now();
            const double c2 = thread_cpu_us();
            const double us = std::chrono::duration<double, std::micro>(t1 - t0).count();
            total_us += us;
            max_us = std::max(max_us, us);
            const double bare_one = std::chrono::duration<double, std::micro>(t2 - t1).count();
            bare_us += bare_one;
            bare_max_us = std::max(bare_max_us, bare_one);
            cpu_us += c1 - c0;
            bare_cpu_us += c2 - c1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const auto dropped = r.hub->dropped() - dropped_before;
        helper->say(fmt::format("stop {}", kPushMessages));
        std::istringstream result(helper->hear(60000));
        sampling = false;
        sampler.join();
        finish_child();
        long least = -1, most = -1, stream_bytes = 0, failures = -1;
        result >> least >> most >> stream_bytes >> failures;

        state.SetIterationTime(total_us / 1e6);
        state.counters["rss_growth_MiB"] = peak - before;
        state.counters["goal_MiB"] = kMemoryGoalMiB;
        state.counters["bcast_mean_us"] = total_us / kPushMessages;
        state.counters["bcast_max_us"] = max_us;
        state.counters["bcast_cpu_us"] = cpu_us / kPushMessages;
        state.counters["bare_mean_us"] = bare_us / kPushMessages;
        state.counters["bare_cpu_us"] = bare_cpu_us / kPushMessages;
        state.counters["bare_max_us"] = bare_max_us;
        state.counters["ratio"] = bare_us / total_us;  // speed, ours against the bare fan-out
        state.counters["least_received"] = static_cast<double>(least);
        state.counters["sent"] = kPushMessages;
        state.counters["dropped"] = static_cast<double>(dropped);
        state.counters["stream_MiB"] = static_cast<double>(stream_bytes) / (1024.0 * 1024.0);
        state.counters["failed_streams"] = static_cast<double>(failures);
        if (least != kPushMessages)
            state.SetLabel(fmt::format("reading clients missed messages: least {} of {}", least, kPushMessages));
        else if (peak - before >= kMemoryGoalMiB)
            state.SetLabel("memory grew past the goal");
    }
}

}  // namespace

BENCHMARK(BM_Streams)
    ->ArgNames({"tls", "streams"})
    ->Args({0, 1})
    ->Args({0, 200})
    ->Args({1, 1})
    ->Args({1, 200})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

BENCHMARK(BM_PushChannelUnderLoad)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
