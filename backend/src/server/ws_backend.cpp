#include "server/ws_backend.hpp"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "core/hex.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "ipc/runtime.hpp"
#include "server/lan_server.hpp"
#include "server/remote_api_config.hpp"
#include "settings/settings_database.hpp"

namespace mavelin::server {

bool ws_handshake_check(std::string_view target, std::string_view token) {
    const auto q = target.find('?');
    if (q == std::string_view::npos || target.substr(0, q) != "/api/v1/stream") return false;
    bool match = false;
    // Every "token" piece is compared, a match or not, so the time taken says nothing of
    // where in the query a match stood.
    for_each_query_value(target.substr(q + 1), [&](std::string_view key, const std::string& value) {
        if (key == "token" && is_valid_utf8(value) && same_token(value, token)) match = true;
        return true;
    });
    return match;
}

struct WsBackend::Impl {
    std::weak_ptr<Impl> self;
    std::shared_ptr<WsHub> hub;
    std::shared_ptr<settings::SettingsDatabase> settings;
    std::optional<http::Server> plain;
    std::vector<std::unique_ptr<http::Server>> tls;
    std::mutex mutex;  // sessions, tls, stopped
    std::map<std::uint64_t, std::string> sessions;  // client id -> the token it was admitted with
    std::set<std::uint64_t> leaving;                 // sent away by stop(), not yet ended
    std::condition_variable wake;
    bool stopped = false;
    std::thread checker;

    http::ServerOptions options(std::string address, std::uint16_t port) const {
        http::ServerOptions o;
        o.address = std::move(address);
        o.port = port;
        o.threads = 2;
        o.thread_name = "mavelin-ws";
        o.body_limit = 64 * 1024;
        o.header_seconds = 5;  // the upgrade request must come within this
        o.idle_seconds = 10;
        o.max_connections = 2048;
        return o;
    }

    // On a server thread, which also carries every admitted client's messages: a token that
    // must come from the credential store (its copy went stale with any settings write) is
    // read on the blocking pool, or a slow store would hold up the events of all clients.
    void handle(http::Request&& req, http::Exchange ex) {
        if (auto config = cached_remote_api_config(*settings)) return admit(std::move(req), ex, *config);
        auto keep = self.lock();
        if (!keep) return ex.close();
        auto request = std::make_shared<http::Request>(std::move(req));
        Runtime::instance().spawn_blocking([keep, request, ex] {
            keep->admit(std::move(*request), ex, load_remote_api_config(*keep->settings));
        });
    }

    void admit(http::Request&& req, const http::Exchange& ex, const RemoteApiConfig& config) {
        if (!config.enabled || config.token.empty()) {
            log::error("[ws] connection error: remote API disabled");
            return ex.close();
        }
        if (!boost::beast::websocket::is_upgrade(req)) {
            log::error("[ws] connection error: ws handshake: not a WebSocket upgrade");
            return ex.close();
        }
        const std::string_view target(req.target().data(), req.target().size());
        const bool authorised = ws_handshake_check(target, config.token);
        // Phones come and go for as long as the program runs: a client that went away is
        // forgotten at once, or the sessions would grow by one per visit and be walked, with
        // the settings read, every second ever after. Both calls run on the connection's strand.
        auto admitted = std::make_shared<std::optional<std::uint64_t>>();
        ex.upgrade(
            std::move(req), kWsQueueCapacity,
            [this, authorised, admitted, token = config.token](std::shared_ptr<http::WebSocketClient> client) {
                if (!authorised) {
                    log::error("[ws] connection error: ws unauthenticated");
                    return client->close(1008, "missing or invalid token");
                }
                std::lock_guard lock(mutex);
                if (stopped) return client->close();
                *admitted = hub->add(client);
                sessions.emplace(**admitted, token);
            },
            [this, admitted] {
                if (!*admitted) return;
                std::lock_guard lock(mutex);
                sessions.erase(**admitted);
                hub->remove(**admitted);
                if (leaving.erase(**admitted)) wake.notify_all();
            });
    }

    // Once a second: clients admitted with a token that is no longer in force leave. A look
    // at stores that could not be read (a disk not back yet after a wake) tells nothing of
    // that: the defaults it would give say "switched off" and would send every client away.
    void check_loop() {
        std::unique_lock lock(mutex);
        while (!stopped) {
            wake.wait_for(lock, std::chrono::seconds(1));
            if (stopped || sessions.empty()) continue;
            lock.unlock();
            const auto config = read_remote_api_config(*settings);
            lock.lock();
            if (!config) continue;
            for (auto it = sessions.begin(); it != sessions.end();) {
                // No token at all is one no client was admitted with: the API is closed, as
                // for a new arrival.
                if (!config->enabled || config->token.empty() || !same_token(config->token, it->second)) {
                    hub->close(it->first);
                    hub->remove(it->first);
                    it = sessions.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }
};

Result<std::shared_ptr<WsBackend>> WsBackend::start(std::uint16_t port, std::shared_ptr<WsHub> hub,
                                                    std::shared_ptr<settings::SettingsDatabase> settings) {
    auto impl = std::make_shared<Impl>();
    impl->self = impl;
    impl->hub = std::move(hub);
    impl->settings = std::move(settings);
    try {
        impl->plain.emplace(impl->options("127.0.0.1", port),
                            [raw = impl.get()](http::Request&& r, http::Exchange ex) { raw->handle(std::move(r), std::move(ex)); });
    } catch (const std::exception& e) {
        return fail(fmt::format("ws bind 127.0.0.1:{}: {}", port, e.what()));
    }
    impl->plain->start();
    try {
        impl->checker = std::thread([raw = impl.get()] { raw->check_loop(); });
    } catch (const std::exception& e) {
        impl->plain->stop();
        return fail(std::string("ws spawn: ") + e.what());
    }
    log::info("[ws] listening on 127.0.0.1:{}", impl->plain->port());
    return std::shared_ptr<WsBackend>(new WsBackend(std::move(impl)));
}

WsBackend::~WsBackend() { stop(); }

std::uint16_t WsBackend::port() const noexcept { return impl_->plain->port(); }

std::size_t WsBackend::sessions() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->sessions.size();
}

Result<std::uint16_t> WsBackend::add_tls_listener(std::string_view host, std::uint32_t port,
                                                  std::shared_ptr<const openssl::TlsServerConfig> config,
                                                  std::shared_ptr<http::ConnectionPlaces> places) {
    if (port > 65535) return fail(fmt::format("tls bind {}:{}: port out of range", host, port));
    auto options = impl_->options(std::string(host), static_cast<std::uint16_t>(port));
    options.tls = std::move(config);
    // On the LAN one address may not hold the places of all the others.
    options.max_connections_per_peer = kLanConnectionsPerPeer;
    if (places) {
        options.places = std::move(places);
        options.handshake_seconds = 5;
    }
    options.thread_name = "mavelin-tls-" + std::to_string(port);
    std::unique_ptr<http::Server> server;
    try {
        server = std::make_unique<http::Server>(
            std::move(options), [raw = impl_.get()](http::Request&& r, http::Exchange ex) { raw->handle(std::move(r), std::move(ex)); });
    } catch (const std::exception& e) {
        return fail(fmt::format("tls bind {}:{}: {}", host, port, e.what()));
    }
    server->start();
    const auto bound = server->port();
    std::lock_guard lock(impl_->mutex);
    impl_->tls.push_back(std::move(server));
    return bound;
}

void WsBackend::stop() noexcept {
    std::vector<std::unique_ptr<http::Server>> tls;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->stopped) return;
        impl_->stopped = true;
        for (const auto& [id, token] : impl_->sessions) {
            impl_->hub->close(id);
            impl_->hub->remove(id);
            impl_->leaving.insert(id);
        }
        impl_->sessions.clear();
        tls.swap(impl_->tls);
    }
    impl_->wake.notify_all();
    if (impl_->checker.joinable()) impl_->checker.join();
    // The Close frames go out on the server's threads: shutting the sockets before they are
    // written would leave a busy machine's clients with a broken connection instead. A client
    // that takes neither its Close nor its messages is cut off by its session within a
    // second, so that is the longest this waits.
    {
        std::unique_lock lock(impl_->mutex);
        impl_->wake.wait_for(lock, std::chrono::milliseconds(1500), [&] { return impl_->leaving.empty(); });
        impl_->leaving.clear();
    }
    for (auto& s : tls) s->stop();
    if (impl_->plain) impl_->plain->stop();
}

}  // namespace mavelin::server
