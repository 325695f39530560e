#pragma once
// A Cast receiver on 127.0.0.1 for the Chromecast tests: TLS with a certificate made at
// start, the length-prefixed frames, and a receiver/media state that answers GET_STATUS,
// LAUNCH, SET_VOLUME, LOAD and the media commands as a receiver does. Every frame that
// arrives is logged. One thread per connection; stop() ends them all.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <openssl/ssl.h>

#include "lib/openssl/tls.hpp"
#include "lib/openssl/x509.hpp"
#include "sinks/cast_channel.hpp"
#include "sinks/cast_device.hpp"

namespace mavelin::test {

struct CastFrame {
    std::string source, destination, ns, payload;
};

// Fields 2, 3, 4 and 6 of a message, as a receiver reads them.
inline CastFrame parse_cast_frame(std::span<const std::uint8_t> m) {
    CastFrame f;
    std::size_t pos = 0;
    while (pos < m.size()) {
        auto key = sinks::read_varint(m, pos);
        if (!key) break;
        if ((*key & 7) == 0) {
            (void)sinks::read_varint(m, pos);
            continue;
        }
        auto len = sinks::read_varint(m, pos);
        if (!len || *len > m.size() - pos) break;
        std::string value(reinterpret_cast<const char*>(m.data() + pos), *len);
        pos += *len;
        switch (*key >> 3) {
            case 2: f.source = value; break;
            case 3: f.destination = value; break;
            case 4: f.ns = value; break;
            case 6: f.payload = value; break;
        }
    }
    return f;
}

struct FakeCastBehaviour {
    bool app_running = true;          // the default media receiver runs with a session
    bool other_app_first = false;     // another application is listed before it
    bool idle_screen = false;         // a TV receiver's backdrop is listed first (no media channel)
    bool media_session = true;        // MEDIA_STATUS carries an entry with mediaSessionId 7
    bool answer_media_status = true;  // a transport that never answers GET_STATUS when false
    bool load_fails = false;          // LOAD answered with LOAD_FAILED
    bool silent = false;              // answers nothing at all
    bool plays_after_pong = false;    // LOAD starts only once the PING sent with it is answered
    double level = 0.5;
};

// What a scripted receiver does with one frame instead of (or besides) the usual answer.
enum class CastScript { Answer, Handled, HangUp };

class FakeCastReceiver {
public:
    explicit FakeCastReceiver(FakeCastBehaviour b = {}) : behaviour_(b) {
        auto cert = openssl::make_self_signed_certificate({"Fake Cast", "fake-cast.local", "20200101000000Z", "20400101000000Z"});
        config_ = openssl::TlsServerConfig::create(cert.certificate, cert.private_key);
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 16) != 0)
            throw std::runtime_error("fake cast receiver: cannot listen");
        socklen_t len = sizeof a;
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~FakeCastReceiver() { stop(); }

    // Sees every frame before the usual answer, under the receiver's lock; may send frames
    // or raw bytes of its own with send()/send_raw().
    std::function<CastScript(SSL*, const CastFrame&)> script;
    static void send_raw(SSL* ssl, std::span<const std::uint8_t> bytes) { SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())); }

    std::uint16_t port() const noexcept { return port_; }
    sinks::CastDevice device(std::string name = "Küche") const { return {"cc-1", std::move(name), "Chromecast", "127.0.0.1", port_}; }
    std::vector<CastFrame> frames() const {
        std::lock_guard l(mutex_);
        return frames_;
    }
    std::vector<std::string> payloads_to(std::string_view ns) const {
        std::vector<std::string> out;
        for (const auto& f : frames())
            if (f.ns == ns) out.push_back(f.payload);
        return out;
    }
    int connections() const noexcept { return connections_.load(); }
    double level() const {
        std::lock_guard l(mutex_);
        return behaviour_.level;
    }

    void stop() {
        if (stopping_.exchange(true)) return;
        ::shutdown(listen_fd_, SHUT_RDWR);
        if (acceptor_.joinable()) acceptor_.join();
        {
            std::lock_guard l(mutex_);
            for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : threads_) t.join();
        ::close(listen_fd_);
    }

private:
    void accept_loop() {
        while (!stopping_) {
            pollfd p{listen_fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // A receiver answers at once; Nagle would hold the session tickets' second
            // record and every reply behind the sender's delayed acknowledgement.
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            ++connections_;
            std::lock_guard l(mutex_);
            open_fds_.push_back(fd);
            threads_.emplace_back([this, fd] { serve(fd); });
        }
    }

    static bool read_all(SSL* ssl, std::uint8_t* p, std::size_t n) {
        while (n) {
            int r = SSL_read(ssl, p, static_cast<int>(n));
            if (r <= 0) return false;
            p += r;
            n -= static_cast<std::size_t>(r);
        }
        return true;
    }

public:
    static void send(SSL* ssl, std::string_view ns, std::string_view payload, std::string_view source = "receiver-0") {
        auto m = sinks::encode_cast_message(source, "sender-0", ns, payload);
        const auto n = static_cast<std::uint32_t>(m.size());
        // One record, as a receiver sends it: a prefix written alone stalls the frame behind
        // Nagle and the delayed acknowledgement.
        std::vector<std::uint8_t> frame{std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)};
        frame.insert(frame.end(), m.begin(), m.end());
        SSL_write(ssl, frame.data(), static_cast<int>(frame.size()));
    }

private:
    std::string receiver_status() const {
        std::string apps;
        if (behaviour_.idle_screen)
            apps += R"({"appId":"E8C28D3C","displayName":"Backdrop","isIdleScreen":true,"sessionId":"bd-s","transportId":"bd-t"},)";
        if (behaviour_.other_app_first)
            apps += R"({"appId":"233637DE","displayName":"YouTube","sessionId":"yt-s","transportId":"yt-t"},)";
        if (behaviour_.app_running)
            apps += R"({"appId":"CC1AD845","displayName":"Default Media Receiver","sessionId":"s-1","transportId":"t-1"})";
        if (!apps.empty() && apps.back() == ',') apps.pop_back();
        return fmt::format(R"({{"type":"RECEIVER_STATUS","requestId":1,"status":{{"applications":[{}],"volume":{{"level":{},"muted":false}}}}}})",
                           apps, behaviour_.level);
    }

    static std::string media_status(std::string_view state, std::string_view extra = "") {
        return fmt::format(
            R"({{"type":"MEDIA_STATUS","requestId":2,"status":[{{"mediaSessionId":7,"playerState":"{}"{},"currentTime":12.5,"media":{{"contentId":"http://10.0.0.2/a.flac","duration":200.25}}}}]}})",
            state, extra);
    }

    void serve(int fd) {
        // A caller may hang up while an answer is still going out; the write then fails with
        // EPIPE rather than ending the test process (the signal stays held on this thread).
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        SSL_CTX* ctx = config_->new_reference();
        SSL* ssl = SSL_new(ctx);
        SSL_CTX_free(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            for (;;) {
                std::uint8_t prefix[4];
                if (!read_all(ssl, prefix, 4)) break;
                const std::uint32_t n = (std::uint32_t(prefix[0]) << 24) | (std::uint32_t(prefix[1]) << 16) |
                                        (std::uint32_t(prefix[2]) << 8) | prefix[3];
                std::vector<std::uint8_t> m(n);
                if (!read_all(ssl, m.data(), n)) break;
                auto f = parse_cast_frame(m);
                std::lock_guard l(mutex_);
                frames_.push_back(f);
                const auto what = script ? script(ssl, f) : CastScript::Answer;
                if (what == CastScript::HangUp) break;
                if (what == CastScript::Answer && !behaviour_.silent) answer(ssl, f);
            }
        }
        SSL_free(ssl);
        std::lock_guard l(mutex_);
        std::erase(open_fds_, fd);
        ::close(fd);
    }

    // Under mutex_.
    void answer(SSL* ssl, const CastFrame& f) {
        const auto& p = f.payload;
        auto is = [&](std::string_view type) { return p.find(fmt::format(R"("type":"{}")", type)) != std::string::npos; };
        if (f.ns == sinks::kCastReceiverNs) {
            if (is("LAUNCH")) behaviour_.app_running = true;
            if (is("SET_VOLUME")) {
                auto at = p.find("\"level\":");
                behaviour_.level = std::stod(p.substr(at + 8));
            }
            send(ssl, sinks::kCastReceiverNs, receiver_status());
        } else if (f.ns == sinks::kCastMediaNs) {
            if (f.destination == "bd-t") return;  // the backdrop has no media channel
            if (is("GET_STATUS")) {
                if (!behaviour_.answer_media_status) return;
                send(ssl, sinks::kCastMediaNs,
                     behaviour_.media_session ? media_status("PAUSED") : R"({"type":"MEDIA_STATUS","requestId":2,"status":[]})");
            } else if (is("LOAD")) {
                // A heartbeat and an unrelated status come first: both must be passed over.
                send(ssl, sinks::kCastHeartbeatNs, R"({"type":"PING"})");
                if (behaviour_.plays_after_pong) {
                    // As a receiver that hangs up on a silent sender: nothing more without it.
                    load_waits_for_pong_ = true;
                } else if (behaviour_.load_fails) {
                    send(ssl, sinks::kCastMediaNs, R"({"type":"LOAD_FAILED","requestId":2})");
                } else {
                    send(ssl, sinks::kCastMediaNs, media_status("IDLE"));
                    send(ssl, sinks::kCastMediaNs, media_status("PLAYING"));
                }
            } else {
                send(ssl, sinks::kCastMediaNs, R"({"type":"INVALID_REQUEST","requestId":3})");
            }
        } else if (f.ns == sinks::kCastHeartbeatNs && is("PONG") && load_waits_for_pong_) {
            load_waits_for_pong_ = false;
            send(ssl, sinks::kCastMediaNs, media_status("PLAYING"));
        }
    }

    FakeCastBehaviour behaviour_;
    bool load_waits_for_pong_ = false;  // under mutex_
    std::shared_ptr<const openssl::TlsServerConfig> config_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::vector<CastFrame> frames_;
    std::vector<int> open_fds_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace mavelin::test
