#pragma once
// The LAN server: the one object through which the program's network face is switched on
// and off. It starts on demand, in a fixed order and at most once, the plain HTTP server
// on port P (streams, health, the API routes), the WebSocket backend on a loopback port,
// the TLS identity and the TLS front (HTTPS on P+2, WSS on P+1), and announces the service
// over mDNS only while the TLS front runs. Managed state under the key "lan".
//
// Locks: `endpoints` (held through a whole start, so concurrent callers all get the same
// instance) and `announcement`, never held together; a start waits for a stop that is
// still closing the listeners. Blocking: starting binds sockets and may create a
// certificate and talk to the credential store.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "http/server.hpp"
#include "server/lan_router.hpp"
#include "server/tls_identity.hpp"

namespace mavelin::settings {
class SettingsDatabase;
}

namespace mavelin::server {

class WsHub;
class WsBackend;
class LanAnnouncement;

// The largest request body the LAN server reads (a Remote API push of well over 100k
// entries fits); each route takes no more than its own limit below this.
inline constexpr std::size_t kLanBodyLimit = 48u * 1024 * 1024;
// What the bodies in flight on all listeners of one server may take together: two of the
// largest pushes at once, and the small bodies beside them.
inline constexpr std::size_t kLanBodyBudget = 96u * 1024 * 1024;
// Connections one peer address may hold at once: far more than a player, a phone or a
// paired device opens, far fewer than the server takes in all.
inline constexpr std::size_t kLanConnectionsPerPeer = 32;
// Descriptors kept for the program's own files (stores and their logs, a scan's reads,
// audio, the bridge), at least, or a quarter of the limit when that is more.
inline constexpr std::size_t kOwnDescriptors = 256;
// The LAN face never holds more connections than this, whatever the limit: each may hold a
// read buffer and a TLS session.
inline constexpr std::size_t kLanConnectionsMost = 2048;

// The connections the LAN listeners (P, P+1, P+2) may hold together under a descriptor
// limit of `open_file_limit`: what the program's own reserve leaves, within
// kLanConnectionsMost, and never fewer than a home network's few clients need.
std::size_t lan_connection_places(std::size_t open_file_limit) noexcept;

// The plain HTTP server on P with its registry and route slots.
class HttpStreamServer {
public:
    // Binds "<host>:<preferred>", or an OS-assigned port when that is busy (logged).
    // Fails with "bind: <error>".
    static Result<std::shared_ptr<HttpStreamServer>> start(const std::string& host, std::uint16_t preferred);

    std::string base_url;      // as at start, for the log line
    std::string bind_address;  // "<host>:<port>"
    std::string lan_ip;        // primary_lan_ip at start, or 127.0.0.1
    std::uint16_t port = 0;
    LanRoutes routes;

    // The Subsonic pipeline and the Remote API router, installed by set-up's hook.
    void set_subsonic_handler(RouteHandler h) { routes.subsonic->set(std::move(h)); }
    void set_remote_api_handler(RouteHandler h) { routes.remote_api->set(std::move(h)); }
    // The same routes over TLS on "<host>:<port>"; fails with "tls bind <host>:<port>: …".
    Result<std::uint16_t> add_tls_listener(const std::string& host, std::uint32_t port,
                                           std::shared_ptr<const openssl::TlsServerConfig> config);
    // The places every LAN listener shares, the WebSocket front's too (sized at start from
    // the descriptor limit then in force).
    const std::shared_ptr<http::ConnectionPlaces>& connection_places() const noexcept { return places_; }
    // Shuts every listener and connection of this server. Idempotent.
    void stop() noexcept;

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<http::Server>> servers_;
    std::shared_ptr<http::BodyBudget> body_budget_ = std::make_shared<http::BodyBudget>(kLanBodyBudget);
    std::shared_ptr<http::ConnectionPlaces> places_;
};

struct TlsEndpoints {
    std::string fingerprint;
    std::uint16_t https_port = 0;
    std::uint16_t wss_port = 0;
};

// The running instance; callers may keep a copy after a stop (its fields stay readable).
struct LanEndpoints {
    std::string bind_address;
    std::shared_ptr<HttpStreamServer> http;
    std::shared_ptr<WsBackend> ws;  // null when the backend did not start
    std::optional<TlsEndpoints> tls;
    // A TLS front not (yet) whole: the identity it was tried with and the half already
    // listening, so that a later try adds only what is missing, under the same certificate.
    std::optional<TlsIdentity> tls_identity;
    std::optional<std::uint16_t> https_half, wss_half;
    std::shared_ptr<StreamRegistry> registry;
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::uint16_t http_port = 0;
};

// What set-up hands in; each may be empty.
struct LanHooks {
    std::function<void(HttpStreamServer&)> on_http_started;
    std::function<void(const TlsEndpoints&)> on_tls_started;
    // The sync device id (none before the sync context exists) and the device name.
    std::function<std::optional<std::string>()> device_id;
    std::function<std::string()> device_name;
};

class LanServer {
public:
    LanServer(std::shared_ptr<settings::SettingsDatabase> settings, std::shared_ptr<WsHub> hub, LanHooks hooks);
    ~LanServer();

    const std::string bind_host = "0.0.0.0";
    std::uint16_t preferred_port() const noexcept { return preferred_port_; }
    void set_preferred_port(std::uint16_t p) noexcept { preferred_port_ = p; }  // tests
    const std::shared_ptr<settings::SettingsDatabase>& settings() const noexcept { return settings_; }

    Result<std::shared_ptr<LanEndpoints>> ensure_started();
    // Starts when a feature needs it, and tries again the part of a TLS front that failed
    // before (a port taken, the credential store locked); renews the mDNS announcement,
    // which is withdrawn when none does. Never stops. Answers the instance a feature needs,
    // else null.
    std::shared_ptr<LanEndpoints> reconcile();
    // Set-up's one call.
    void start_at_setup();
    // Shuts every listener of the running instance (the TLS one of a half-started front
    // too) and empties the slot; WebSocket clients get a Close frame first.
    void stop();
    std::shared_ptr<LanEndpoints> running();

private:
    // Adds what `ep` lacks of the TLS front, in place; called under the endpoints lock on
    // an instance no caller holds yet.
    void complete_tls_front(LanEndpoints& ep);
    // The running instance with its TLS front tried again when it has none; takes the
    // endpoints lock.
    std::shared_ptr<LanEndpoints> retry_tls_front();

    std::shared_ptr<settings::SettingsDatabase> settings_;
    std::shared_ptr<WsHub> hub_;
    LanHooks hooks_;
    std::uint16_t preferred_port_;
    // Held by a stop until its listeners are closed, and by a start before the endpoints
    // lock; a caller that finds the server running takes only the latter.
    std::mutex closing_mutex_;
    std::mutex endpoints_mutex_;
    std::shared_ptr<LanEndpoints> endpoints_;
    std::mutex announcement_mutex_;
    std::unique_ptr<LanAnnouncement> announcement_;
};

// True when the Remote API is on, else when the Subsonic-compatible server is on.
bool lan_server_needed(const settings::SettingsDatabase& settings);

// "{base}/stream?token={token}&ext=.{ext}" and "{base}/transcode?token={token}" for a
// validated path; start the server when needed. A remote source's reference is answered
// by stream_url_for with its source's signed address (the target fetches from there).
Result<std::string> stream_url_for(LanServer& lan, std::string_view path);
Result<std::string> transcoded_url_for(LanServer& lan, std::string_view path);
// Whether `url` has the form of those two (an http URL whose path is "/stream" or
// "/transcode", with a token): a local file, so a track of a length, whatever a target
// that has not read it yet reports. Pure; says nothing of whether the token is registered.
bool is_file_stream_url(std::string_view url) noexcept;

}  // namespace mavelin::server
