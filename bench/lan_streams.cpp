// Ranged streams of a cached file from the LAN server, 1 and 200 at once, plain HTTP and
// over the TLS front, each beside a bare server in the same run that sends the same bytes
// from the same file (a read/send loop, a bare OpenSSL loop for TLS) to the same client.
// The client is shared, so the ratio is the server's own cost against the least a server
// can do on this machine.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/json.hpp"
#include "platform/secret_store.hpp"
#include "server/lan_server.hpp"
#include "server/stream_registry.hpp"
#include "server/ws_hub.hpp"
#include "settings/settings_database.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace mavelin;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kFileSize = 64u << 20;

// P, P+1 and P+2 free, below the ephemeral range so no port-0 listener takes one meanwhile.
std::uint16_t free_port_triple() {
    std::mt19937 pick(std::random_device{}());
    std::uniform_int_distribution<int> base(30000, 31990);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int p = base(pick);
        bool ok = true;
        for (int i = 0; i < 3 && ok; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<std::uint16_t>(p + i));
            ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            ::close(fd);
        }
        if (ok) return static_cast<std::uint16_t>(p);
    }
    return 0;
}

int connect_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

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

// One ranged GET read to its last byte; the bytes of the body, or -1.
long long fetch(std::uint16_t port, SSL_CTX* tls, const std::string& target, std::size_t first, std::size_t len) {
    Conn c;
    c.fd = connect_loopback(port);
    if (c.fd < 0) return -1;
    if (tls) {
        c.ssl = SSL_new(tls);
        SSL_set_fd(c.ssl, c.fd);
        if (SSL_connect(c.ssl) != 1) {
            c.close();
            return -1;
        }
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
            "HTTP/1.1 206 Partial Content\r\nContent-Type: audio/flac\r\nAccept-Ranges: bytes\r\n"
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
    SSL_CTX* client_ctx = nullptr;
    SSL_CTX* bare_server_ctx = nullptr;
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
        file = dir / "Cached.flac";
        {
            std::mt19937_64 g(7);
            std::vector<std::uint64_t> bytes(kFileSize / 8);
            for (auto& b : bytes) b = g();
            std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), kFileSize);
        }
        auto url = server::stream_url_for(*lan, file.string());
        if (!url.ok()) {
            error = url.error();
            return;
        }
        target = url.value().substr(url.value().find('/', 7));

        client_ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(client_ctx, SSL_VERIFY_NONE, nullptr);  // self-signed, pinned elsewhere
        const auto record = json::parse(*settings->get("remote_api.tls"));
        const auto cert = base64_decode(record.at("cert_der").get<std::string>()).value_or("");
        const auto key = base64_decode(store->peek(secrets::kService, "remote_api.tls_key").value_or("")).value_or("");
        const auto* cp = reinterpret_cast<const unsigned char*>(cert.data());
        const auto* kp = reinterpret_cast<const unsigned char*>(key.data());
        X509* x = d2i_X509(nullptr, &cp, static_cast<long>(cert.size()));
        EVP_PKEY* k = d2i_AutoPrivateKey(nullptr, &kp, static_cast<long>(key.size()));
        bare_server_ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_min_proto_version(bare_server_ctx, TLS1_2_VERSION);
        if (!x || !k || SSL_CTX_use_certificate(bare_server_ctx, x) != 1 ||
            SSL_CTX_use_PrivateKey(bare_server_ctx, k) != 1)
            error = "bare TLS context";
        X509_free(x);
        EVP_PKEY_free(k);
    }
    ~Rig() {
        if (lan) lan->stop();
        lan.reset();
        SSL_CTX_free(client_ctx);
        SSL_CTX_free(bare_server_ctx);
        secrets::use_credential_store(nullptr);
    }
};

Rig& rig() {
    static Rig r;
    return r;
}

// All `n` streams at once, each `len` bytes at its own offset; seconds until the last
// ends, or negative when one failed.
double streams(std::uint16_t port, SSL_CTX* tls, const std::string& target, int n, std::size_t len) {
    std::atomic<bool> failed{false};
    std::vector<std::thread> clients;
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i)
        clients.emplace_back([&, i] {
            const std::size_t first = (static_cast<std::size_t>(i) * 1048573u) % (kFileSize - len + 1);
            if (fetch(port, tls, target, first, len) != static_cast<long long>(len)) failed = true;
        });
    for (auto& t : clients) t.join();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    return failed ? -1 : s;
}

void BM_Streams(benchmark::State& state) {
    auto& r = rig();
    if (!r.error.empty()) {
        state.SkipWithError(r.error.c_str());
        return;
    }
    const bool tls = state.range(0) != 0;
    const int n = static_cast<int>(state.range(1));
    const std::size_t len = n == 1 ? kFileSize - 4096 : (2u << 20);
    BareServer bare(r.file, tls ? r.bare_server_ctx : nullptr);
    const std::uint16_t our_port = tls ? r.ep->tls->https_port : r.ep->http_port;
    SSL_CTX* client = tls ? r.client_ctx : nullptr;
    // One round of each first: the file in the page cache, the sessions' first allocations made.
    streams(bare.port, client, "/", n, len);
    streams(our_port, client, r.target, n, len);
    double ours = 0, reference = 0;
    for (auto _ : state) {
        const double ref = streams(bare.port, client, "/", n, len);
        const double cmd = streams(our_port, client, r.target, n, len);
        if (ref < 0 || cmd < 0) {
            state.SkipWithError("a stream failed");
            return;
        }
        state.SetIterationTime(cmd);
        ours += cmd;
        reference += ref;
    }
    const double bytes = static_cast<double>(len) * n * static_cast<double>(state.iterations());
    state.counters["ours_MiBps"] = bytes / ours / (1024.0 * 1024.0);
    state.counters["bare_MiBps"] = bytes / reference / (1024.0 * 1024.0);
    state.counters["ratio"] = reference / ours;  // throughput, ours against the bare loop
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
    ->Iterations(5);
