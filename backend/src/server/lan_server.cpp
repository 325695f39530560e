#include "server/lan_server.hpp"

#include <algorithm>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/log.hpp"
#include "net/http_client.hpp"
#include "platform/open_file_limit.hpp"
#include "server/lan_address.hpp"
#include "server/mdns_announcement.hpp"
#include "server/remote_api_config.hpp"
#include "server/subsonic_config.hpp"
#include "server/tls_identity.hpp"
#include "server/ws_backend.hpp"
#include "server/ws_hub.hpp"
#include "settings/settings_database.hpp"
#include "sources/source_reference.hpp"

namespace mavelin::server {

namespace {

namespace asio = boost::asio;

http::ServerOptions lan_options(const std::string& host, std::uint16_t port, const LanRoutes& routes,
                                std::shared_ptr<http::BodyBudget> budget, std::shared_ptr<http::ConnectionPlaces> places) {
    http::ServerOptions o;
    o.head_check = [routes](const http::Request& head, const boost::asio::ip::address& peer, bool secure,
                            http::HeadDecision decide) {
        check_lan_request_head(head, peer, secure, routes, std::move(decide));
    };
    o.address = host;
    o.port = port;
    o.threads = 4;
    o.thread_name = "mavelin-http-stream";
    o.body_limit = kLanBodyLimit;
    o.guard(std::move(places), std::move(budget));
    return o;
}

std::string quoted(const std::string& s) { return dump(json(s)); }

// Whether a listener, with the address reuse the LAN listeners set, could bind there now.
bool could_listen(const std::string& host, std::uint32_t port) noexcept {
    if (port > 65535) return false;
    try {
        asio::io_context ioc;
        asio::ip::tcp::acceptor probe(ioc);
        const asio::ip::tcp::endpoint at(asio::ip::make_address(host), static_cast<std::uint16_t>(port));
        boost::system::error_code ec;
        probe.open(at.protocol(), ec);
        if (!ec) probe.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) probe.bind(at, ec);
        return !ec;
    } catch (...) {
        return false;
    }
}

// An OS-assigned port lies in the range the kernel also hands to outgoing connections,
// which take every other port of it, and what such a connection leaves behind (TIME_WAIT)
// keeps its port from a listener for a minute: P+1 was often taken, and the TLS front
// (Remote API, paired devices, the announcement) failed with it. A port is kept only with
// its two successors free; after this many tries the last one is kept regardless, and the
// front is tried again at the next switch.
constexpr int kOsAssignedTries = 32;

// Throws as the server's constructor does, for the first port only.
template <class Make>
std::unique_ptr<http::Server> bind_os_assigned(const std::string& host, const Make& make) {
    auto server = make(0);
    for (int tries = 1; tries < kOsAssignedTries; ++tries) {
        const std::uint32_t p = server->port();
        if (could_listen(host, p + 1) && could_listen(host, p + 2)) break;
        try {
            // Made before the last one closes, so the kernel hands out another port.
            server = make(0);
        } catch (const std::exception&) {
            break;  // the one at hand still serves
        }
    }
    return server;
}

}  // namespace

std::size_t lan_connection_places(std::size_t open_file_limit) noexcept {
    constexpr std::size_t kFewest = 64;
    const auto reserve = std::max(kOwnDescriptors, open_file_limit / 4);
    if (open_file_limit < reserve + kFewest) return kFewest;
    return std::min(open_file_limit - reserve, kLanConnectionsMost);
}

// ------------------------------------------------------------------ HTTP server on P

Result<std::shared_ptr<HttpStreamServer>> HttpStreamServer::start(const std::string& host, std::uint16_t preferred) {
    auto self = std::make_shared<HttpStreamServer>();
    self->places_ = std::make_shared<http::ConnectionPlaces>(lan_connection_places(platform::open_file_limit()),
                                                             kLanConnectionsPerPeer);
    auto handler = [routes = self->routes](http::Request&& r, http::Exchange ex) {
        handle_lan_request(std::move(r), std::move(ex), routes);
    };
    auto make = [&](std::uint16_t port) {
        return std::make_unique<http::Server>(lan_options(host, port, self->routes, self->body_budget_, self->places_),
                                              handler);
    };
    std::unique_ptr<http::Server> server;
    try {
        server = preferred != 0 ? make(preferred) : bind_os_assigned(host, make);
    } catch (const std::exception&) {
        log::error("[http-stream] preferred port {} unavailable, falling back to OS-assigned", preferred);
        try {
            server = bind_os_assigned(host, make);
        } catch (const std::exception& e) {
            return fail(std::string("bind: ") + e.what());
        }
    }
    server->start();
    self->port = server->port();
    self->bind_address = fmt::format("{}:{}", host, self->port);
    self->lan_ip = primary_lan_ip().value_or("127.0.0.1");
    self->base_url = lan_base_url(self->port);
    self->servers_.push_back(std::move(server));
    log::info("[http-stream] listening on {}", self->base_url);
    return self;
}

Result<std::uint16_t> HttpStreamServer::add_tls_listener(const std::string& host, std::uint32_t port,
                                                         std::shared_ptr<const openssl::TlsServerConfig> config) {
    if (port > 65535) return fail(fmt::format("tls bind {}:{}: port out of range", host, port));
    auto options = lan_options(host, static_cast<std::uint16_t>(port), routes, body_budget_, places_);
    options.tls = std::move(config);
    // Encrypting is most of a TLS stream's cost, several times a plain one's: many
    // streams at once need every core, where plain streams wait on the network. (Past
    // sixteen, more threads only sit idle for the streams a home network carries.)
    options.threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 4u, 16u));
    options.thread_name = "mavelin-tls-" + std::to_string(port);
    std::unique_ptr<http::Server> server;
    try {
        server = std::make_unique<http::Server>(std::move(options),
                                                [routes = routes](http::Request&& r, http::Exchange ex) {
                                                    handle_lan_request(std::move(r), std::move(ex), routes);
                                                });
    } catch (const std::exception& e) {
        return fail(fmt::format("tls bind {}:{}: {}", host, port, e.what()));
    }
    server->start();
    const auto bound = server->port();
    std::lock_guard lock(mutex_);
    servers_.push_back(std::move(server));
    return bound;
}

void HttpStreamServer::stop() noexcept {
    std::vector<std::unique_ptr<http::Server>> servers;
    {
        std::lock_guard lock(mutex_);
        servers.swap(servers_);
    }
    for (auto& s : servers) s->stop();
}

// ------------------------------------------------------------------ lifecycle

bool lan_server_needed(const settings::SettingsDatabase& settings) {
    return load_remote_api_config(settings).enabled || load_subsonic_server_config(settings).enabled;
}

LanServer::LanServer(std::shared_ptr<settings::SettingsDatabase> settings, std::shared_ptr<WsHub> hub, LanHooks hooks)
    : settings_(std::move(settings)), hub_(std::move(hub)), hooks_(std::move(hooks)),
      preferred_port_(http_port_from_env()) {}

LanServer::~LanServer() {
    {
        std::lock_guard lock(announcement_mutex_);
        announcement_.reset();
    }
    stop();
}

std::shared_ptr<LanEndpoints> LanServer::running() {
    std::lock_guard lock(endpoints_mutex_);
    return endpoints_;
}

void LanServer::complete_tls_front(LanEndpoints& ep) {
    if (ep.tls) return;
    if (!ep.tls_identity) {
        auto identity = load_or_create_tls_identity(*settings_);
        if (!identity) {
            log::error("[tls] identity failed: {}", identity.error());
            return;
        }
        ep.tls_identity = std::move(identity).value();
    }
    const auto& config = ep.tls_identity->config;
    const std::uint32_t p = ep.http_port;
    // A half listening since an earlier try counts as started.
    Result<std::uint16_t> https = ep.https_half ? Result<std::uint16_t>(*ep.https_half)
                                                : ep.http->add_tls_listener(bind_host, p + 2, config);
    Result<std::uint16_t> wss = fail("ws backend not running");
    if (ep.wss_half)
        wss = *ep.wss_half;
    else if (ep.ws)
        wss = ep.ws->add_tls_listener(bind_host, p + 1, config, ep.http->connection_places());
    if (https) ep.https_half = https.value();
    if (wss) ep.wss_half = wss.value();
    if (!https || !wss) {
        auto show = [](const auto& r) { return r ? std::string("None") : "Some(" + quoted(r.error()) + ")"; };
        log::error("[tls] Remote API endpoints failed: https={} wss={}", show(https), show(wss));
        return;
    }
    log::info("[tls] HTTPS on {}, WSS on {}", *ep.https_half, *ep.wss_half);
    ep.tls = TlsEndpoints{ep.tls_identity->fingerprint, *ep.https_half, *ep.wss_half};
    if (hooks_.on_tls_started) hooks_.on_tls_started(*ep.tls);
}

std::shared_ptr<LanEndpoints> LanServer::retry_tls_front() {
    std::lock_guard lock(endpoints_mutex_);
    if (!endpoints_ || endpoints_->tls) return endpoints_;
    // Callers read the instance they hold without the lock: the front is completed in a copy.
    auto fresh = std::make_shared<LanEndpoints>(*endpoints_);
    complete_tls_front(*fresh);
    endpoints_ = fresh;
    return fresh;
}

Result<std::shared_ptr<LanEndpoints>> LanServer::ensure_started() {
    {
        std::lock_guard lock(endpoints_mutex_);
        if (endpoints_) return endpoints_;
    }
    std::lock_guard closing(closing_mutex_);
    std::lock_guard lock(endpoints_mutex_);
    if (endpoints_) return endpoints_;

    auto started = HttpStreamServer::start(bind_host, preferred_port_);
    if (!started) return fail(started.error());
    auto ep = std::make_shared<LanEndpoints>();
    ep->http = std::move(started).value();
    ep->http_port = ep->http->port;
    ep->bind_address = ep->http->bind_address;
    ep->registry = ep->http->routes.registry;
    if (hooks_.on_http_started) hooks_.on_http_started(*ep->http);

    if (auto ws = WsBackend::start(0, hub_, settings_))
        ep->ws = std::move(ws).value();
    else
        log::error("[ws] start failed: {}", ws.error());

    complete_tls_front(*ep);
    endpoints_ = ep;
    return ep;
}

void LanServer::start_at_setup() {
    // reconcile starts it when a feature needs it (and says so when that fails).
    if (!lan_server_needed(*settings_)) log::info("[lan] not started — no feature needs it yet");
    reconcile();
}

std::shared_ptr<LanEndpoints> LanServer::reconcile() {
    // A server kept running for network players alone is not announced: with the Remote
    // API and the Subsonic server off, every device that found it would be refused.
    std::shared_ptr<LanEndpoints> ep;
    if (lan_server_needed(*settings_)) {
        const bool was_running = running() != nullptr;
        auto r = ensure_started();
        if (!r)
            log::error("[lan] server failed to start: {}", r.error());
        else
            ep = was_running ? retry_tls_front() : r.value();
    }
    std::lock_guard lock(announcement_mutex_);
    announcement_.reset();
    // A first start may take seconds (a certificate, the credential store): a switch turned
    // off meanwhile has withdrawn what there was, and must not see it announced after it.
    if (ep && !lan_server_needed(*settings_)) ep.reset();
    std::optional<std::string> device_id = hooks_.device_id ? hooks_.device_id() : std::nullopt;
    auto ip = primary_lan_ip();
    if (ep && ep->tls && device_id) {
        LanServiceRecord record;
        record.https_port = ep->tls->https_port;
        record.wss_port = ep->tls->wss_port;
        record.address = ip.value_or("");
        record.fingerprint = ep->tls->fingerprint;
        record.device_id = *device_id;
        record.device_name = hooks_.device_name ? hooks_.device_name() : std::string("Mavelin-PC");
        record.platform = "linux";
        // Started before the network is up (at login, before the Wi-Fi connects): nothing
        // else would call here once it is, so the announcement waits for the address.
        announcement_ = ip ? announce_lan_service(record) : announce_lan_service_once_addressed(record);
    }
    // A held announcement logs "[mdns] announced …" itself once it is established.
    if (!announcement_ || !ip) log::info_line("[mdns] not announced");
    return ep;
}

void LanServer::stop() {
    // Held until the listeners are closed: a start asked for meanwhile (a network player's
    // next track during a settings reset) would find the ports still taken and come up on
    // others, where the players and apps set up for this one no longer find it.
    std::lock_guard closing(closing_mutex_);
    std::shared_ptr<LanEndpoints> ep;
    {
        std::lock_guard lock(endpoints_mutex_);
        ep = std::move(endpoints_);
        endpoints_.reset();
    }
    if (!ep) return;
    ep->stop->store(true);
    if (ep->ws) ep->ws->stop();
    ep->http->stop();
    log::info("[lan] stopped");
}

// ------------------------------------------------------------------ stream URLs

Result<std::string> stream_url_for(LanServer& lan, std::string_view path) {
    // A network target fetches a remote source's track from its server, at the address
    // signed for this play.
    if (sources::is_source_reference(path)) return sources::resolve_source_address(path);
    auto valid = validate_streamable_path(path);
    if (!valid) return fail(valid.error());
    auto ep = lan.ensure_started();
    if (!ep) return fail(ep.error());
    const auto ext = file_extension_lower(path);
    const auto token = ep.value()->registry->insert(valid.value());
    return fmt::format("{}/stream?token={}{}", lan_base_url(ep.value()->http_port), token,
                       ext.empty() ? std::string() : "&ext=." + ext);
}

Result<std::string> transcoded_url_for(LanServer& lan, std::string_view path) {
    auto valid = validate_streamable_path(path);
    if (!valid) return fail(valid.error());
    auto ep = lan.ensure_started();
    if (!ep) return fail(ep.error());
    const auto token = ep.value()->registry->insert(valid.value());
    return fmt::format("{}/transcode?token={}", lan_base_url(ep.value()->http_port), token);
}

bool is_file_stream_url(std::string_view url) noexcept {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed || parsed->scheme_id() != boost::urls::scheme::http) return false;
    const auto path = parsed->encoded_path();
    if (path != "/stream" && path != "/transcode") return false;
    return parsed->params().contains("token");
}

}  // namespace mavelin::server
