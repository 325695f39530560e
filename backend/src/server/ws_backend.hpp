#pragma once
// The WebSocket backend of the push channel: "/api/v1/stream?token=<Remote API token>".
// It listens on a loopback port and, through the TLS front, as WSS on the LAN. While the
// Remote API is off (or has no token) a connection is closed without an answer; an upgrade
// with a wrong token gets 101 and then Close 1008 "missing or invalid token". Clients are
// closed within about a second when the API is switched off or its token changes, and at
// once when the backend stops.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "server/ws_hub.hpp"

namespace mavelin::openssl {
class TlsServerConfig;
}
namespace mavelin::settings {
class SettingsDatabase;
}

namespace mavelin::server {

// True when the target's path is exactly "/api/v1/stream" and one "token=" value of its
// query, percent-decoded, equals `token` (compared in constant time).
bool ws_handshake_check(std::string_view target, std::string_view token);

class WsBackend {
public:
    // Listens on 127.0.0.1:<port> (0: any). Fails with "ws bind 127.0.0.1:<port>: …".
    static Result<std::shared_ptr<WsBackend>> start(std::uint16_t port, std::shared_ptr<WsHub> hub,
                                                    std::shared_ptr<settings::SettingsDatabase> settings);
    ~WsBackend();
    std::uint16_t port() const noexcept;
    // The admitted clients it watches for a token change; one leaves as its connection
    // ends. Takes the backend's lock.
    std::size_t sessions() const;
    // The same channel over TLS on "<host>:<port>", in `places` (none: a cap of its own)
    // with the LAN's short handshake time. Fails with "tls bind <host>:<port>: …".
    Result<std::uint16_t> add_tls_listener(std::string_view host, std::uint32_t port,
                                           std::shared_ptr<const openssl::TlsServerConfig> config,
                                           std::shared_ptr<http::ConnectionPlaces> places = nullptr);
    // Sends every client a Close frame, then shuts the listeners. Idempotent.
    void stop() noexcept;

    struct Impl;

private:
    explicit WsBackend(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

}  // namespace mavelin::server
