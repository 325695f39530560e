#include "server/lan_router.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "core/hex.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "ipc/runtime.hpp"
#include "server/file_serving.hpp"
#include "server/subsonic_format.hpp"

namespace mavelin::server {

namespace beast_http = http::beast_http;

RouteSlot& peer_api_slot() {
    static RouteSlot slot;
    return slot;
}

Slot<http::HeadCheck>& peer_api_head_slot() {
    static Slot<http::HeadCheck> slot;
    return slot;
}

std::optional<std::string> query_param(std::string_view url, std::string_view name) {
    auto q = url.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    std::optional<std::string> found;
    for_each_query_value(url.substr(q + 1), [&](std::string_view key, std::string value) {
        if (key != name) return true;
        if (is_valid_utf8(value)) found = std::move(value);
        return false;
    });
    return found;
}

bool is_loopback_peer(const boost::asio::ip::address& peer) noexcept {
    if (peer.is_v4()) return peer.to_v4().to_bytes()[0] == 127;
    if (peer.is_v6()) return peer.to_v6() == boost::asio::ip::address_v6::loopback();
    return false;
}

void log_request_error(const std::string& error) {
    if (!error.empty()) log::error("[http-stream] request error: {}", error);
}

namespace {

http::Response text_answer(unsigned version, http::Status status, std::string_view body) {
    http::Response res{status, version};
    res.set(beast_http::field::content_type, "text/plain; charset=UTF-8");
    res.body() = std::string(body);
    return res;
}

// The fixed routes only hand out what they hold: any other method would be taken for a
// GET and serve the file, where a client asked to change or remove it.
bool refuse_unless_get_or_head(const http::Request& req, const http::Exchange& ex) {
    if (req.method() == beast_http::verb::get || req.method() == beast_http::verb::head) return false;
    auto res = text_answer(req.version(), http::Status::method_not_allowed, "method not allowed");
    res.set(beast_http::field::allow, "GET, HEAD");
    ex.respond(std::move(res));
    return true;
}

void respond_unknown_stream_token(unsigned version, const http::Exchange& ex) {
    ex.respond(text_answer(version, http::Status::not_found, "unknown or expired stream token"));
}

// A route that failed before answering: an empty 500, and the reason in the log.
void fail_request(unsigned version, const http::Exchange& ex, const std::string& error) {
    log_request_error(error);
    http::Response res{http::Status::internal_server_error, version};
    ex.respond(std::move(res));
}

// The registered file could not be opened as itself: when it is gone or something else
// stands under its name, the token leads nowhere any more.
void respond_unregistered_file(unsigned version, const http::Exchange& ex, const StreamableFile& file,
                               const FileOpenError& e) {
    const int err = e.system_errno();
    if (err == ENOENT || err == ENOTDIR || err == ELOOP || err == ESTALE) {
        log::error("[http-stream] {} is no longer the file registered: {}", file.path.string(), e.what());
        return respond_unknown_stream_token(version, ex);
    }
    fail_request(version, ex, fmt::format("open {}: {}", file.path.string(), e.what()));
}

// Before the set-up installed the API: its refusal, in the form the request asked for.
void respond_subsonic_not_ready(unsigned version, std::string_view url, const http::Exchange& ex) {
    const auto q = url.find('?');
    const auto form = subsonic_format(parse_query_pairs(q == std::string_view::npos ? "" : url.substr(q + 1)));
    auto written = write_subsonic_document(subsonic_error_response(70, "Subsonic-Kontext nicht bereit"), form.format);
    auto res = http::Response{http::Status::service_unavailable, version};
    res.set(beast_http::field::content_type, written.content_type);
    res.body() = std::move(written.body);
    ex.respond(std::move(res));
}

}  // namespace

void check_lan_request_head(const http::Request& head, const boost::asio::ip::address& peer, bool secure,
                            const LanRoutes& routes, http::HeadDecision decide) {
    http::HeadCheck check;
    if (secure || is_loopback_peer(peer)) {
        if (head.target().starts_with("/api/v2/"))
            check = peer_api_head_slot().get();
        else if (head.target().starts_with("/api/v1/"))
            check = routes.remote_api_head->get();
    }
    if (!check) return decide(http::HeadVerdict::read(kLanSmallBody));
    check(head, peer, secure, std::move(decide));
}

void handle_lan_request(http::Request&& req, http::Exchange ex, const LanRoutes& routes) {
    const unsigned version = req.version();
    const std::string url(req.target().data(), req.target().size());
    // Requests relayed by the TLS front count as loopback: they were decrypted here.
    const bool local = ex.secure() || is_loopback_peer(ex.peer());

    const bool fixed_route = url.starts_with("/health") || url.starts_with("/transcode") || url.starts_with("/stream");
    if (fixed_route && refuse_unless_get_or_head(req, ex)) return;
    if (url.starts_with("/health")) return ex.respond(text_answer(version, http::Status::ok, "OK"));

    if (url.starts_with("/transcode")) {
        auto token = query_param(url, "token");
        auto file = token ? routes.registry->get(*token) : std::nullopt;
        if (!file) return respond_unknown_stream_token(version, ex);
        ex.authenticated();
        // Opening the file and probing its decoder wait for the file system: not on a
        // server thread, each of which serves every connection it was given.
        auto request = std::make_shared<http::Request>(std::move(req));
        Runtime::instance().spawn_blocking([request, ex, file = std::move(*file), version] {
            try {
                if (auto r = serve_wav_transcode(*request, ex, file.path, file.identity, log_request_error); !r)
                    fail_request(version, ex, r.error());
            } catch (const FileOpenError& e) {
                respond_unregistered_file(version, ex, file, e);
            } catch (const std::exception& e) {
                fail_request(version, ex, e.what());
            }
        });
        return;
    }
    if (url.starts_with("/rest/")) {
        auto handler = routes.subsonic->get();
        if (!handler) return respond_subsonic_not_ready(version, url, ex);
        return handler(std::move(req), std::move(ex));
    }
    if (url.starts_with("/api/v2/")) {
        if (!local) return ex.respond(text_answer(version, http::Status::forbidden, R"({"error":"TLS required"})"));
        auto handler = peer_api_slot().get();
        if (!handler) {
            auto res = http::json_response(version, http::Status::service_unavailable,
                                           dump(json{{"error", "Server nicht bereit"}}));
            return ex.respond(std::move(res));
        }
        return handler(std::move(req), std::move(ex));
    }
    if (url.starts_with("/api/v1/")) {
        if (!local)
            return ex.respond(text_answer(
                version, http::Status::forbidden,
                R"({"error":"TLS required","hint":"use https:// on http_port + 2, see TXT record"})"));
        auto handler = routes.remote_api->get();
        if (!handler)
            return ex.respond(
                text_answer(version, http::Status::service_unavailable, R"({"error":"remote API not initialised"})"));
        return handler(std::move(req), std::move(ex));
    }
    if (url.starts_with("/stream")) {
        // Only a token selects a file; a "path" parameter is never read.
        auto token = query_param(url, "token");
        auto file = token ? routes.registry->get(*token) : std::nullopt;
        if (!file) return respond_unknown_stream_token(version, ex);
        ex.authenticated();
        // As for a transcode: the open waits for the file system (a share waking, a disk
        // spinning up), and the thread that accepts every connection is one of the server's.
        auto request = std::make_shared<http::Request>(std::move(req));
        Runtime::instance().spawn_blocking([request, ex, file = std::move(*file), version] {
            try {
                RegularFile opened(file.path.string(), file.identity);
                serve_file_range(*request, ex, std::move(opened), file.name, log_request_error);
            } catch (const FileOpenError& e) {
                respond_unregistered_file(version, ex, file, e);
            } catch (const std::exception& e) {
                fail_request(version, ex, e.what());
            }
        });
        return;
    }
    ex.respond(text_answer(version, http::Status::not_found, "not found"));
}

}  // namespace mavelin::server
