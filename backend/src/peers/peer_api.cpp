#include "peers/peer_api.hpp"

#include <algorithm>
#include <chrono>

#include "core/ascii.hpp"
#include "core/hex.hpp"
#include "core/json.hpp"
#include "core/panic_hook.hpp"
#include "core/utf8.hpp"
#include "ipc/runtime.hpp"
#include "lib/sqlite/database.hpp"
#include "peers/device_identity.hpp"
#include "peers/pairing_window.hpp"
#include "peers/remote_state.hpp"
#include "server/lan_router.hpp"
#include "server/remote_api.hpp"
#include "server/remote_api_config.hpp"
#include "settings/settings_database.hpp"
#include "stats/stats_database.hpp"
#include "sync/feed_store.hpp"
#include "sync/sync_context.hpp"
#include "sync/sync_hooks.hpp"

namespace mavelin::peers {

namespace beast_http = http::beast_http;
using http::Status;

namespace {
constexpr std::string_view kVersion = MAVELIN_VERSION;
constexpr std::uint64_t kWaitCapSeconds = 25;
}  // namespace

http::Response peer_json_answer(unsigned version, Status status, std::string body) {
    http::Response res{status, version};
    res.set(beast_http::field::content_type, "application/json; charset=utf-8");
    res.set(beast_http::field::access_control_allow_origin, "*");
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
}

http::Response peer_error_answer(unsigned version, Status status, std::string_view message) {
    auto res = peer_json_answer(version, status, dump(json{{"error", std::string(message)}}));
    // A 401 names the scheme to sign in with: a client that handles authentication itself
    // takes one without it for a broken answer rather than a refused device.
    if (status == Status::unauthorized) res.set(beast_http::field::www_authenticate, server::kBearerChallenge);
    return res;
}

std::optional<std::uint64_t> parse_query_unsigned(std::string_view s) noexcept { return ascii_decimal(s); }

std::optional<std::int64_t> parse_query_signed(std::string_view s) noexcept {
    bool negative = false;
    if (s.starts_with('+') || s.starts_with('-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || s.front() == '+') return std::nullopt;
    auto magnitude = parse_query_unsigned(s);
    if (!magnitude) return std::nullopt;
    constexpr auto kMax = static_cast<std::uint64_t>(INT64_MAX);
    if (negative) {
        if (*magnitude > kMax + 1) return std::nullopt;
        return *magnitude == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(*magnitude);
    }
    if (*magnitude > kMax) return std::nullopt;
    return static_cast<std::int64_t>(*magnitude);
}

std::optional<std::string> peer_api_query_value(std::string_view query, std::string_view name) {
    std::optional<std::string> found;
    for_each_query_value(query, [&](std::string_view key, std::string value) {
        if (key != name) return true;
        found = is_valid_utf8(value) ? std::move(value) : std::string();
        return false;
    });
    return found;
}

Result<std::string_view> read_request_body(const http::Request& request, std::size_t limit) {
    // The server core has read the body already (within its own larger limit).
    const auto& body = request.body();
    if (body.size() > limit) return fail("body too large");
    return std::string_view(body);
}

namespace {
// The switch of every peer API route, read anew for each request.
bool switched_on(const PeerApiContext& ctx) {
    return ctx.settings_handle && server::load_remote_api_config(*ctx.settings_handle).enabled;
}
}  // namespace

void check_peer_api_head(const http::Request& head, http::HeadDecision decide) {
    const unsigned version = head.version();
    // 413 tells a sender its page is too large to take, where 400 would say it is malformed.
    auto too_large = peer_error_answer(version, Status::payload_too_large, "body too large");
    const std::string_view target(head.target().data(), head.target().size());
    const auto path = target.substr(0, target.find('?'));
    const bool post = head.method() == beast_http::verb::post;
    if (post && path == "/api/v2/pair") {
        // Without an open window no code can be right: the body is not worth a byte of
        // anyone's memory, nor the caller's wait for a "100 Continue". A window that has
        // run out is told as such (and closed), as the code check would: the user is to
        // have a new code shown, not to look for a window never opened.
        if (auto why = pairing_window_refusal())
            return decide(http::HeadVerdict::refuse(peer_error_answer(
                version, Status::forbidden,
                *why == PairCodeCheck::Kind::Expired ? kPairingExpiredText : kPairingClosedText)));
        return decide(http::HeadVerdict::read(kPairBodyLimit, std::move(too_large)));
    }
    std::size_t limit = 0;
    if (post && path == "/api/v2/remote/command") limit = kCommandBodyLimit;
    if (post && path == "/api/v2/sync/changes") limit = kPeerBodyLimit;
    if (limit == 0) return decide(http::HeadVerdict::read(server::kLanSmallBody, std::move(too_large)));
    // Only a paired device may send a large body; telling one reads the settings.
    auto copy = std::make_shared<const http::Request>(head);
    Runtime::instance().spawn_blocking([copy, limit, too_large = std::move(too_large), decide = std::move(decide)] {
        const unsigned version = copy->version();
        auto refuse = [&](Status status, std::string_view text) {
            decide(http::HeadVerdict::refuse(peer_error_answer(version, status, text)));
        };
        try {
            auto ctx = peer_api_context();
            if (!ctx || !sync::sync_context_when_set()) return refuse(Status::service_unavailable, kNotReadyText);
            if (!switched_on(*ctx)) return refuse(Status::service_unavailable, kSwitchedOffText);
            if (!authorize_peer(*copy, *ctx)) return refuse(Status::unauthorized, kUnknownDeviceText);
            decide(http::HeadVerdict::read(limit, too_large, http::Caller::proven));
        } catch (const std::exception& e) {
            report_panic(std::string("peer API: ") + e.what());
            decide(http::HeadVerdict::refuse(http::Response{Status::internal_server_error, version}));
        }
    });
}

std::optional<PeerRecord> authorize_peer(const http::Request& request, const PeerApiContext& ctx) {
    auto token = server::bearer_token_from_request(request);
    if (!token || !ctx.settings_handle) return std::nullopt;
    return find_peer_by_token(*ctx.settings_handle, *token);
}

Hello handle_hello(const PeerApiContext& ctx, const sync::SyncContext& sc) {
    Hello h;
    h.api = kPeerApiVersion;
    h.device_id = sc.device_id;
    h.name = device_name(*ctx.settings_handle);
    h.platform = std::string(kPlatform);
    h.version = std::string(kVersion);
    h.pairing_open = pairing_window_open();
    try {
        if (ctx.stats_handle)
            h.feed_id = ctx.stats_handle->locked(
                [&](sqlite::Connection& conn) { return sync::load_or_create_feed_id(conn, sc.device_id); });
    } catch (...) {
        h.feed_id.clear();
    }
    h.hosts = own_host_list();
    return h;
}

namespace {
template <class T, class F>
T query_number(std::string_view query, std::string_view name, F parse, T fallback) {
    auto v = peer_api_query_value(query, name);
    if (!v) return fallback;
    return parse(*v).value_or(fallback);
}
}  // namespace

void route_peer_api_request(http::Request&& req, const http::Exchange& ex, const PeerApiContext& ctx,
                            sync::SyncContext& sc) {
    const unsigned version = req.version();
    auto error = [&](Status status, std::string_view message) { ex.respond(peer_error_answer(version, status, message)); };
    auto ok = [&](std::string body) { ex.respond(peer_json_answer(version, Status::ok, std::move(body))); };

    if (!switched_on(ctx)) return error(Status::service_unavailable, kSwitchedOffText);

    const std::string_view target(req.target().data(), req.target().size());
    const auto q = target.find('?');
    const std::string_view path = target.substr(0, q);
    const std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
    const auto method = req.method();
    const bool get = method == beast_http::verb::get;
    const bool post = method == beast_http::verb::post;

    auto authorized = [&]() -> std::optional<PeerRecord> {
        auto caller = authorize_peer(req, ctx);
        if (!caller) error(Status::unauthorized, kUnknownDeviceText);
        else ex.authenticated();
        return caller;
    };

    if (get && path == "/api/v2/hello") {
        try {
            return ok(hello_answer(handle_hello(ctx, sc)));
        } catch (...) {
            return ok("null");
        }
    }
    if (get && path == "/api/v2/remote/state") {
        if (!authorized()) return;
        const auto since = query_number<std::uint64_t>(query, "since", parse_query_unsigned, 0);
        // Capped before it becomes a duration, so no count of seconds can overflow one.
        const auto wait = std::min(query_number<std::uint64_t>(query, "wait", parse_query_unsigned, 0),
                                   kWaitCapSeconds);
        if (!ctx.state_hub) return ok("null");
        auto state = ctx.state_hub->wait(since, std::chrono::seconds(wait));
        // The wait may have outlasted the switch or the pairing it began under.
        if (!switched_on(ctx)) return error(Status::service_unavailable, kSwitchedOffText);
        if (!authorize_peer(req, ctx)) return error(Status::unauthorized, kUnknownDeviceText);
        try {
            return ok(dump(remote_state_json(state)));
        } catch (...) {
            return ok("null");
        }
    }
    if ((get && path.starts_with("/api/v2/library/")) || (method == beast_http::verb::head && path == "/api/v2/library/file")) {
        if (!authorized()) return;
        return handle_library_request(req, ex, ctx, path, query);
    }
    if (post && path == "/api/v2/pair") {
        auto body = read_request_body(req, kPairBodyLimit);
        if (!body) return error(Status::bad_request, body.error());
        auto answer = handle_pair_request(body.value(), ctx, sc, ex.peer());
        if (auto* e = std::get_if<StatusError>(&answer)) return error(e->status, e->message);
        return ok(std::get<std::string>(std::move(answer)));
    }
    if (post && path == "/api/v2/remote/command") {
        if (!authorized()) return;
        auto body = read_request_body(req, kCommandBodyLimit);
        if (!body) return error(Status::bad_request, body.error());
        if (auto e = execute_remote_command(ctx, body.value())) return error(e->status, e->message);
        return ok(R"({"ok":true})");
    }
    if (path == "/api/v2/sync/changes") {
        auto caller = authorized();
        if (!caller) return;
        if (get) {
            const auto since = query_number<std::int64_t>(query, "since", parse_query_signed, 0);
            auto limit = query_number<std::uint64_t>(query, "limit", parse_query_unsigned, kSyncPullDefault);
            limit = std::clamp<std::uint64_t>(limit, 1, kSyncPullMax);
            auto page = handle_sync_pull(ctx, sc, since, limit);
            if (!page) return error(Status::internal_server_error, page.error());
            return ok(std::move(page).value());
        }
        if (post) {
            auto body = read_request_body(req);
            if (!body) return error(Status::bad_request, body.error());
            auto report = handle_sync_push_from_peer(body.value(), ctx, sc, *caller);
            if (!report) return error(Status::bad_request, report.error());
            return ok(std::move(report).value());
        }
        // A 405 names the methods the path takes, for the caller to try one of them.
        auto refused = peer_error_answer(version, Status::method_not_allowed, "method not allowed");
        refused.set(beast_http::field::allow, "GET, POST");
        return ex.respond(std::move(refused));
    }
    error(Status::not_found, "not found");
}

void peer_api_entry(http::Request&& request, http::Exchange exchange) {
    // A state request may wait up to its cap for a change, and the sync and library routes
    // run statements and read files: none of it may hold one of the server's threads, each
    // of which serves every connection it was given.
    auto shared = std::make_shared<http::Request>(std::move(request));
    Runtime::instance().spawn_blocking([shared, exchange] {
        const unsigned version = shared->version();
        try {
            auto ctx = peer_api_context();
            auto sc = sync::sync_context_when_set();
            if (!ctx || !sc)
                return exchange.respond(peer_error_answer(version, Status::service_unavailable, kNotReadyText));
            route_peer_api_request(std::move(*shared), exchange, *ctx, *sc);
        } catch (const std::exception& e) {
            report_panic(std::string("peer API: ") + e.what());
            exchange.respond(http::Response{Status::internal_server_error, version});
        }
    });
}

}  // namespace mavelin::peers
