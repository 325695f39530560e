#include "shell/browser_bridge.hpp"

#include <atomic>
#include <optional>

#include <fmt/format.h>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/websocket.hpp>

#include "assets/asset_body.hpp"
#include "assets/asset_table.hpp"
#include "core/ascii.hpp"
#include "core/error.hpp"
#include "core/hex.hpp"
#include "core/regular_file.hpp"
#include "http/server.hpp"
#include "ipc/command_dispatch.hpp"
#include "lib/openssl/constant_time.hpp"
#include "platform/open_file_limit.hpp"
#include "report/report_folder.hpp"
#include "report/report_generation.hpp"
#include "server/lan_server.hpp"
#include "settings/db_dir.hpp"
#include "shell/player_page.hpp"

namespace mavelin::shell {

namespace beast_http = http::beast_http;
using http::Response;
using http::Status;

namespace {
constexpr std::size_t kMaxQueuedEvents = 4096;
// A command call's arguments may be long (a play queue, a playlist of thousands of paths);
// nothing else the page sends brings a body.
constexpr std::size_t kCallBodyLimit = 64u * 1024 * 1024;
constexpr std::size_t kOtherBodyLimit = 4 * 1024;
// The pages of the reports folder, opened in a tab of their own: a new tab cannot send a
// header, so the token rides in the address as it does for the front end's first load.
constexpr std::string_view kReportsPrefix = "/reports/";
// Far above any report page (a few MiB with its data), low enough to read in one go.
constexpr std::uint64_t kMaxReportPage = 64u * 1024 * 1024;
// The page a call or an event socket comes from: each page of the front end names itself,
// so that the bridge knows which one is the player.
constexpr std::string_view kPageHeader = "X-Mavelin-Page";
// The bridge's own operation: a page asks to be the player ({"take": true} takes the role
// from another page). The answer is {"player": granted, "page": who holds it}.
constexpr std::string_view kClaimPlayer = "bridge:claim_player";
// Told to every page when the role moves or its holder left; payload {"page": name or null}.
constexpr std::string_view kPlayerPageEvent = "bridge:player-page";

std::string_view query_value(std::string_view query, std::string_view key) {
    while (!query.empty()) {
        auto amp = query.find('&');
        auto part = query.substr(0, amp);
        auto eq = part.find('=');
        if (eq != std::string_view::npos && part.substr(0, eq) == key) return part.substr(eq + 1);
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return {};
}

// "<area>:<operation>" of a shell operation (command names hold no colon); empty for a
// command. The page may have percent-encoded the colon.
std::string operation_name(std::string_view name) {
    std::string out = percent_decode(name);
    return out.find(':') == std::string::npos ? std::string() : out;
}

std::string_view field(const http::Request& req, beast_http::field f) {
    auto v = req[f];
    return {v.data(), v.size()};
}
std::string_view field(const http::Request& req, std::string_view name) {
    auto v = req[name];
    return {v.data(), v.size()};
}

// Whether the Accept-Encoding value lists "br" with a weight above 0: "br;q=0" is the
// client's way of refusing it.
bool takes_brotli(std::string_view accept_encoding) {
    for (const auto& [coding, params] : beast_http::ext_list(accept_encoding)) {
        if (!equal_ignoring_ascii_case(std::string_view(coding.data(), coding.size()), "br")) continue;
        for (const auto& [name, value] : params)
            if (equal_ignoring_ascii_case(std::string_view(name.data(), name.size()), "q") &&
                value.find_first_not_of("0.") == boost::beast::string_view::npos)
                return false;
        return true;
    }
    return false;
}

}  // namespace

struct BrowserBridge::Impl {
    Impl(App& a, std::string t, Executor e) : app(a), token(std::move(t)), executor(std::move(e)) {}

    App& app;
    std::string token;
    Executor executor;
    BrowserBridge::OperationHandler operations;
    std::string origin_ip, port_text;
    http::WebSocketGroup pages;
    std::optional<http::Server> server;
    std::atomic<bool> stopped{false};
    // Shared with the answers of session writes, which may come after the bridge is gone.
    std::shared_ptr<PlayerPage> player = std::make_shared<PlayerPage>();

    bool origin_allowed(std::string_view origin) const { return origin == origin_ip; }
    // A page that reached us under another name (DNS rebinding) is not the front end, even
    // on our address: only the address we serve under is answered. Not "localhost" either:
    // a browser may resolve it to [::1] first, where we do not listen and another local
    // user's program may, at this port, and be handed the page's token.
    bool host_allowed(std::string_view host) const {
        const auto colon = host.rfind(':');
        if (colon == std::string_view::npos || host.substr(colon + 1) != port_text) return false;
        return host.substr(0, colon) == "127.0.0.1";
    }
    bool has_token(std::string_view presented) const { return openssl::equal_constant_time(presented, token); }
    // Every refusal, from the head alone, before a body is read.
    http::HeadVerdict judge_head(const http::Request& head) const;
    void handle(http::Request&& req, http::Exchange ex);
    void serve_asset(const http::Request& req, std::string_view path, const http::Exchange& ex);
    void serve_report(const http::Request& req, std::string_view name, const http::Exchange& ex);
    void call(std::string name, std::string page, const std::string& body, unsigned version, http::Exchange ex);
    void tell_player(const std::optional<std::string>& page);
    void broadcast(std::string_view event, const json& payload) noexcept;
};

void BrowserBridge::Impl::tell_player(const std::optional<std::string>& page) {
    broadcast(kPlayerPageEvent, json{{"page", page ? json(*page) : json(nullptr)}});
}

http::HeadVerdict BrowserBridge::Impl::judge_head(const http::Request& req) const {
    const unsigned version = req.version();
    auto refuse = [&](Status status, std::string_view text) {
        return http::HeadVerdict::refuse(http::error_response(version, status, text));
    };
    if (!host_allowed(field(req, beast_http::field::host))) return refuse(Status::forbidden, "Forbidden");
    auto origin = field(req, beast_http::field::origin);
    if (!origin.empty() && !origin_allowed(origin)) return refuse(Status::forbidden, "Forbidden");

    std::string_view target(req.target().data(), req.target().size());
    std::string_view path = target.substr(0, target.find('?'));
    std::string_view query = path.size() < target.size() ? target.substr(path.size() + 1) : std::string_view{};

    if (boost::beast::websocket::is_upgrade(req)) {
        if (path != "/ipc/events") return refuse(Status::not_found, "Not found");
        if (!has_token(query_value(query, "token"))) return refuse(Status::unauthorized, "Unauthorized");
        return http::HeadVerdict::read(kOtherBodyLimit, std::nullopt, http::Caller::proven);
    }
    if (path.starts_with("/ipc/")) {
        if (req.method() != beast_http::verb::post) return refuse(Status::method_not_allowed, "Method not allowed");
        auto auth = field(req, beast_http::field::authorization);
        constexpr std::string_view kBearer = "Bearer ";
        if (!auth.starts_with(kBearer) || !has_token(auth.substr(kBearer.size())))
            return refuse(Status::unauthorized, "Unauthorized");
        return http::HeadVerdict::read(kCallBodyLimit, std::nullopt, http::Caller::proven);
    }
    if (req.method() != beast_http::verb::get && req.method() != beast_http::verb::head)
        return refuse(Status::method_not_allowed, "Method not allowed");
    if (path.starts_with(kReportsPrefix)) {
        if (!has_token(query_value(query, "token"))) return refuse(Status::unauthorized, "Unauthorized");
        return http::HeadVerdict::read(kOtherBodyLimit, std::nullopt, http::Caller::proven);
    }
    return http::HeadVerdict::read(kOtherBodyLimit);
}

// Reached only by requests judge_head let through.
void BrowserBridge::Impl::handle(http::Request&& req, http::Exchange ex) {
    const unsigned version = req.version();
    std::string_view target(req.target().data(), req.target().size());
    std::string_view path = target.substr(0, target.find('?'));
    if (boost::beast::websocket::is_upgrade(req)) {
        const std::string_view query = path.size() < target.size() ? target.substr(path.size() + 1) : std::string_view{};
        std::string page(query_value(query, "page"));
        if (!is_page_name(page)) page.clear();
        std::function<void()> on_close;
        if (!page.empty())
            on_close = [this, page] {
                if (player->page_closed(page)) tell_player(std::nullopt);
            };
        return ex.upgrade(
            std::move(req), kMaxQueuedEvents,
            [this, group = pages, page](std::shared_ptr<http::WebSocketClient> c) mutable {
                if (!page.empty()) player->page_opened(page);
                group.add(c);
            },
            std::move(on_close));
    }
    if (path.starts_with("/ipc/")) {
        // A name that is no page name is still a page's: it claims no role and, while a
        // page plays, writes no play session. Only a call without the header is no page's.
        std::string page(field(req, kPageHeader));
        return call(std::string(path.substr(5)), std::move(page), req.body(), version, std::move(ex));
    }
    if (path.starts_with(kReportsPrefix)) return serve_report(req, path.substr(kReportsPrefix.size()), ex);
    serve_asset(req, path, ex);
}

// One page of the reports folder by its file name; anything that is not a page lying
// inside that folder (another folder, a link out of it, "..") is not found.
void BrowserBridge::Impl::serve_report(const http::Request& req, std::string_view name, const http::Exchange& ex) {
    const unsigned version = req.version();
    auto not_found = [&] { ex.respond(http::error_response(version, Status::not_found, "Not found")); };
    const std::string file_name = percent_decode(name);
    if (file_name.empty() || file_name.find_first_of(std::string_view("/\0", 2)) != std::string::npos ||
        !file_name.ends_with(".html"))
        return not_found();
    auto db_dir = app.state().get<settings::SharedDbDir>();
    if (!db_dir) return not_found();
    auto file = report::report_file(db_dir->path, db_dir->path / report::kReportsFolderName / file_name);
    if (!file) return not_found();
    Response res{Status::ok, version};
    try {
        res.body() = read_regular_file(file.value().string(), kMaxReportPage);
    } catch (const std::exception&) {
        return not_found();
    }
    res.set(beast_http::field::content_type, "text/html; charset=utf-8");
    res.set(beast_http::field::cache_control, "no-store");
    // The page shows the user's own data but runs in no origin of ours: it cannot read the
    // front end's storage (the token) nor call the bridge, and sends no address onwards.
    res.set("Content-Security-Policy", "sandbox allow-scripts; connect-src 'none'; form-action 'none'");
    res.set("Referrer-Policy", "no-referrer");
    res.set("X-Content-Type-Options", "nosniff");
    if (req.method() == beast_http::verb::head) {
        res.content_length(res.body().size());
        res.body().clear();
    }
    ex.respond(std::move(res));
}

void BrowserBridge::Impl::serve_asset(const http::Request& req, std::string_view path, const http::Exchange& ex) {
    const unsigned version = req.version();
    const assets::Asset* asset = assets::find_asset(path);
    if (!asset) return ex.respond(http::error_response(version, Status::not_found, "Not found"));
    Response res{Status::ok, version};
    res.set(beast_http::field::content_type, std::string(asset->mime));
    res.set(beast_http::field::cache_control, "no-cache");
    if (asset->mime.starts_with("text/html"))
        res.set("Content-Security-Policy", std::string(assets::content_security_policy()));
    const bool client_takes_br = takes_brotli(field(req, beast_http::field::accept_encoding));
    const bool send_br = asset->encoding == "br" && client_takes_br;
    if (asset->encoding == "br") res.set(beast_http::field::vary, "Accept-Encoding");
    // "no-cache" has the page's web view ask again for every file at each load: the file's
    // own hash (and the coding it goes in) tells it that its copy is still the one.
    const std::string etag = fmt::format("\"{}{}\"", asset->sha256, send_br ? "-br" : "");
    res.set(beast_http::field::etag, etag);
    if (http::cached_copy_is_current(req, etag, std::nullopt)) return ex.respond(http::not_modified(res));
    try {
        if (send_br) {
            res.set(beast_http::field::content_encoding, "br");
            res.body() = std::string(asset->data);
        } else {
            res.body() = assets::decoded_body(*asset);
        }
    } catch (const std::exception& e) {
        return ex.respond(http::error_response(version, Status::internal_server_error, e.what()));
    }
    if (req.method() == beast_http::verb::head) {
        res.content_length(res.body().size());
        res.body().clear();
    }
    ex.respond(std::move(res));
}

void BrowserBridge::Impl::call(std::string name, std::string page, const std::string& body, unsigned version,
                               http::Exchange ex) {
    std::optional<json> args;
    if (body.find_first_not_of(" \t\r\n") == std::string::npos) {
        args = json::object();
    } else {
        try {
            args = parse_strict(body);
        } catch (const std::exception& e) {
            return ex.respond(http::error_response(version, Status::bad_request, e.what()));
        }
    }
    ipc::Call c;
    c.name = std::move(name);
    c.args = std::move(args);
    c.app = &app;
    // The answer may come from any thread, after the handler returned; the exchange keeps
    // the server alive until it is written.
    auto deliver = [ex, version](bool ok, std::string text) {
        ex.respond(http::json_response(version, ok ? Status::ok : Status::bad_request, std::move(text)));
    };
    c.responder = ipc::Responder(deliver);
    std::string op = operation_name(c.name);
    if (op == kClaimPlayer) {
        // Only a true "take" takes the role; the value is compared, not converted, since a
        // conversion of anything else would throw out of the server's handler.
        const json* take = c.args->is_object() && c.args->contains("args") ? &(*c.args)["args"] : nullptr;
        bool taking = false;
        if (take && take->is_object())
            if (auto flag = take->find("take"); flag != take->end()) taking = *flag == true;
        const auto claim = player->claim(page, taking);
        if (claim.changed) tell_player(claim.player);
        return c.responder.resolve_json(
            json{{"player", claim.granted}, {"page", claim.player ? json(*claim.player) : json(nullptr)}});
    }
    bool noted_start = false;
    if (!player->admit_session_write(page, c.name, *c.args, &noted_start))
        return c.responder.reject("Diese Seite spielt nicht: der Player läuft in einer anderen Seite");
    if (noted_start) {
        // A start the command refuses opened nothing; left noted, it would let the page end a
        // session of that track after another page took the role.
        c.responder = ipc::Responder([deliver = std::move(deliver), player = player, page = std::move(page),
                                      path = PlayerPage::session_path(*c.args)](bool ok, std::string text) {
            if (!ok) player->start_refused(page, path);
            deliver(ok, std::move(text));
        });
    }
    std::function<void()> run_call;
    if (!op.empty() && operations) {
        json message = c.args->is_object() ? std::move(*c.args) : json{{"args", std::move(*c.args)}};
        message["op"] = std::move(op);
        run_call = [handler = operations, message = std::move(message), r = c.responder]() mutable {
            try {
                handler(std::move(message), r);
            } catch (const std::exception& e) {
                r.reject(e.what());
            }
        };
    } else {
        run_call = [c = std::make_shared<ipc::Call>(std::move(c))]() mutable { ipc::dispatch_or_reject(std::move(*c)); };
    }
    if (executor)
        executor(std::move(run_call));
    else
        run_call();
}

BrowserBridge::BrowserBridge(App& app, std::uint16_t port, std::string token, Executor executor)
    : impl_(std::make_shared<Impl>(app, std::move(token), std::move(executor))) {
    http::ServerOptions options;
    options.port = port;
    options.thread_name = "mavelin-ui-http";
    options.body_limit = kCallBodyLimit;
    // Any local process can connect, token or not: it gets the LAN's places, time limits and
    // body budget, and a connection that showed the token is never closed to make room.
    // Every peer here is 127.0.0.1, so no address has a share of its own.
    options.guard(std::make_shared<http::ConnectionPlaces>(server::lan_connection_places(platform::open_file_limit()), 0),
                  std::make_shared<http::BodyBudget>(server::kLanBodyBudget));
    options.head_check = [impl = impl_.get()](const http::Request& head, const boost::asio::ip::address&, bool,
                                              http::HeadDecision decide) { decide(impl->judge_head(head)); };
    // The handler reaches the bridge by reference: the server stops (and joins its
    // threads) before the bridge's state goes.
    impl_->server.emplace(std::move(options),
                          [impl = impl_.get()](http::Request&& req, http::Exchange ex) { impl->handle(std::move(req), std::move(ex)); });
    impl_->origin_ip = fmt::format("http://127.0.0.1:{}", impl_->server->port());
    impl_->port_text = std::to_string(impl_->server->port());
}

BrowserBridge::~BrowserBridge() { stop(); }

void BrowserBridge::set_operation_handler(OperationHandler handler) { impl_->operations = std::move(handler); }

void BrowserBridge::start() { impl_->server->start(); }

void BrowserBridge::stop() noexcept {
    if (impl_->stopped.exchange(true)) return;
    impl_->server->stop();
}

std::uint16_t BrowserBridge::port() const noexcept { return impl_->server->port(); }
const std::string& BrowserBridge::token() const noexcept { return impl_->token; }
std::string BrowserBridge::front_end_url() const {
    return fmt::format("http://127.0.0.1:{}/?token={}", port(), impl_->token);
}

std::size_t BrowserBridge::listening_pages() const noexcept {
    try {
        return impl_->pages.size();
    } catch (...) {
        return 0;
    }
}

void BrowserBridge::broadcast(std::string_view event, const json& payload) noexcept { impl_->broadcast(event, payload); }

void BrowserBridge::Impl::broadcast(std::string_view event, const json& payload) noexcept {
    if (stopped.load()) return;
    try {
        json msg = json::object();
        msg["event"] = std::string(event);
        msg["payload"] = payload;
        pages.broadcast(dump(msg));
    } catch (...) {
    }
}

}  // namespace mavelin::shell
