#include "server/subsonic_api.hpp"

#include <fmt/format.h>

#include "core/hex.hpp"
#include "core/base64.hpp"
#include "core/utf8.hpp"
#include "core/ascii.hpp"
#include "ipc/runtime.hpp"
#include "lib/openssl/constant_time.hpp"
#include "lib/openssl/digest.hpp"
#include "server/failed_logins.hpp"
#include "server/file_serving.hpp"
#include "server/lan_router.hpp"
#include "server/lan_server.hpp"
#include "server/subsonic_format.hpp"
#include "settings/settings_database.hpp"

namespace mavelin::server {

namespace beast_http = http::beast_http;

namespace {

constexpr std::string_view kNotConfigured =
    "Server-Authentifizierung nicht konfiguriert. Bitte unter Einstellungen → Netzwerk → Subsonic-Server "
    "Benutzername und Passwort setzen.";
constexpr std::string_view kEmptyPassword =
    "Server-Passwort ist leer — bitte unter Einstellungen → Netzwerk → Subsonic-Server ein Passwort setzen.";
constexpr std::string_view kWrongCredentials = "wrong username or password";
constexpr std::string_view kMissingCredentials = "Required parameter is missing.";
constexpr std::string_view kPasswordUnreadable =
    "the server's password cannot be read from the system keyring now, try again later";
constexpr std::string_view kTooManyFailures = "too many failed logins from this address, try again in {} s";

// "enc:" followed by hexadecimal digits, decoded; the empty text when they do not decode
// to UTF-8.
std::string decoded_enc_password(std::string_view hex) {
    if (hex.size() % 2 != 0) return {};
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hex_digit_value(hex[i]), lo = hex_digit_value(hex[i + 1]);
        if (hi < 0 || lo < 0) return {};
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return is_valid_utf8(out) ? out : std::string();
}

// A form post's body (the OpenSubsonic "formPost" way of sending what a query would).
bool has_form_body(const http::Request& request) {
    const auto it = request.find(beast_http::field::content_type);
    if (it == request.end() || request.body().empty()) return false;
    std::string_view type(it->value().data(), it->value().size());
    type = type.substr(0, type.find(';'));
    while (type.ends_with(' ') || type.ends_with('\t')) type.remove_suffix(1);
    while (type.starts_with(' ') || type.starts_with('\t')) type.remove_prefix(1);
    return equal_ignoring_ascii_case(type, "application/x-www-form-urlencoded");
}

// Content-Disposition for a file saved under its own name: a plain ASCII name for old
// clients and the exact UTF-8 name (RFC 6266, RFC 8187) for the rest.
std::string attachment_disposition(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    std::string plain;
    for (const unsigned char c : name) plain.push_back(c < 0x20 || c >= 0x7F || c == '"' || c == '\\' ? '_' : static_cast<char>(c));
    return fmt::format("attachment; filename=\"{}\"; filename*=UTF-8''{}", plain, percent_encode(name));
}

}  // namespace

const std::string* SubsonicQuery::first(std::string_view key) const noexcept {
    for (const auto& [k, v] : pairs)
        if (k == key) return &v;
    return nullptr;
}

SubsonicQuery parse_query_pairs(std::string_view query) {
    SubsonicQuery q;
    // Subsonic clients build their queries as forms: a search for "Blue Moon" arrives as
    // "Blue+Moon".
    for_each_query_value(query, [&](std::string_view name, std::string value) {
        if (!is_valid_utf8(value)) value.clear();
        std::string key(name);
        if (key == "u") q.u = value;
        else if (key == "p") q.p = value;
        else if (key == "t") q.t = value;
        else if (key == "s") q.s = value;
        q.pairs.emplace_back(std::move(key), std::move(value));
        return true;
    });
    return q;
}

bool is_lan_peer(const boost::asio::ip::address& peer) noexcept {
    auto v4_lan = [](const boost::asio::ip::address_v4& a) {
        const auto b = a.to_bytes();
        return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
               (b[0] == 169 && b[1] == 254);
    };
    if (peer.is_v4()) return v4_lan(peer.to_v4());
    if (!peer.is_v6()) return false;
    const auto v6 = peer.to_v6();
    if (v6.is_v4_mapped()) return v4_lan(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
    const auto b = v6.to_bytes();
    return (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) || (b[0] & 0xFE) == 0xFC;
}

std::optional<SubsonicRefusal> authenticate_subsonic_request(const SubsonicServerConfig& config,
                                                             const SubsonicQuery& query,
                                                             const boost::asio::ip::address& peer) {
    if (!config.enabled) return SubsonicRefusal{403, "Subsonic-Server ist deaktiviert"};
    if (config.username.empty()) {
        if (config.allow_anonymous && is_lan_peer(peer)) return std::nullopt;
        return SubsonicRefusal{40, std::string(kNotConfigured)};
    }
    if (config.password.empty()) return SubsonicRefusal{40, std::string(kEmptyPassword)};
    const SubsonicRefusal wrong{40, std::string(kWrongCredentials)};
    // Without a user name, or with neither a password nor a token and its salt, the request
    // lacks a required parameter, which is not the same as wrong credentials.
    if (!query.u || (!query.p && !(query.t && query.s))) return SubsonicRefusal{10, std::string(kMissingCredentials)};
    // Every check runs to its end, so the time taken tells nothing about which one failed.
    const bool user_ok = openssl::equal_constant_time(*query.u, config.username);
    if (query.t && query.s) {
        const auto digest = openssl::md5_hex(config.password + *query.s);
        const bool token_ok = openssl::equal_constant_time(ascii_lower(*query.t), digest);
        return user_ok && token_ok ? std::nullopt : std::optional(wrong);
    }
    std::string_view p = *query.p;
    const std::string candidate = p.size() >= 4 && p.starts_with("enc:") ? decoded_enc_password(p.substr(4)) : std::string(p);
    const bool password_ok = openssl::equal_constant_time(candidate, config.password);
    return user_ok && password_ok ? std::nullopt : std::optional(wrong);
}

sorted_json subsonic_ok_envelope(const sorted_json& payload) {
    sorted_json inner = {{"openSubsonic", true},
                         {"serverVersion", kSubsonicServerVersion},
                         {"status", "ok"},
                         {"type", kSubsonicServerType},
                         {"version", kSubsonicApiVersion}};
    if (payload.is_object())
        for (auto it = payload.begin(); it != payload.end(); ++it) inner[it.key()] = it.value();
    return sorted_json{{"subsonic-response", std::move(inner)}};
}

// A refusal names the server as a success does: an OpenSubsonic client reads what it talks
// to from every answer, the one to a wrong password or an unknown method too.
sorted_json subsonic_error_response(std::uint16_t code, std::string_view message) {
    sorted_json inner = {{"error", {{"code", code}, {"message", std::string(message)}}},
                         {"openSubsonic", true},
                         {"serverVersion", kSubsonicServerVersion},
                         {"status", "failed"},
                         {"type", kSubsonicServerType},
                         {"version", kSubsonicApiVersion}};
    return sorted_json{{"subsonic-response", std::move(inner)}};
}

SubsonicDocument subsonic_json_answer(const sorted_json& payload) { return {subsonic_ok_envelope(payload)}; }

std::string make_subsonic_id(std::string_view kind, std::string_view value) {
    std::string text;
    text.reserve(kind.size() + 1 + value.size());
    text.append(kind).append(":").append(value);
    return base64url_encode(text);
}

std::optional<std::pair<std::string, std::string>> parse_subsonic_id(std::string_view id) {
    auto text = base64url_decode(id);
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    auto colon = text->find(':');
    if (colon == std::string::npos) return std::nullopt;
    return std::pair{text->substr(0, colon), text->substr(colon + 1)};
}

std::string subsonic_method_name(std::string_view path) {
    while (path.starts_with("/rest/")) path.remove_prefix(6);
    while (path.ends_with(".view")) path.remove_suffix(5);
    return std::string(path);
}

void handle_subsonic_request(const http::Request& request, const http::Exchange& exchange, const SubsonicContext& ctx) {
    const unsigned version = request.version();
    bool password_unreadable = false;
    const auto config = effective_subsonic_server_config(*ctx.settings, password_unreadable);
    const std::string_view url = request.target();
    const auto q = url.find('?');
    const std::string method = subsonic_method_name(url.substr(0, q));
    std::string params(q == std::string_view::npos ? std::string_view() : url.substr(q + 1));
    if (has_form_body(request)) params.append(params.empty() ? "" : "&").append(request.body());
    const auto query = parse_query_pairs(params);
    // A TLS request was decrypted here: like one relayed by a front, it counts as loopback.
    const auto peer = exchange.secure() ? boost::asio::ip::address(boost::asio::ip::address_v4::loopback())
                                        : exchange.peer();
    // Guesses are counted against the address they really come from, TLS or not.
    const auto source = attempt_source(exchange.peer());
    auto& logins = subsonic_failed_logins();
    // The one method without credentials still answers only while the server is on.
    const bool open = method == kSubsonicExtensionsMethod && config.enabled;
    const bool checks_password = !open && config.enabled && !config.username.empty() && !config.password.empty();
    std::optional<SubsonicRefusal> refusal;
    if (open)
        refusal = std::nullopt;
    // A keyring locked (as after an automatic login) or not answering holds the password
    // all the same: told of a wrong or an empty one, a client would ask its user for new
    // credentials or drop the account, where its next try may well sign in.
    else if (config.enabled && !config.username.empty() && password_unreadable)
        refusal = SubsonicRefusal{0, std::string(kPasswordUnreadable)};
    else if (const auto wait = logins.wait_left(source); checks_password && wait.count() > 0)
        refusal = SubsonicRefusal{40, fmt::format(fmt::runtime(kTooManyFailures), (wait.count() + 999) / 1000)};
    else
        refusal = authenticate_subsonic_request(config, query, peer);
    if (checks_password && refusal && refusal->message == kWrongCredentials) logins.failed(source);
    if (checks_password && !refusal) {
        logins.succeeded(source);
        exchange.authenticated();
    }
    // No credentials were asked for: there is no login to show as the last one.
    if (config.enabled && !open) record_subsonic_access(query.pairs, !refusal);
    const auto form = subsonic_format(query);
    auto answer = [&](const sorted_json& envelope) {
        auto written = write_subsonic_document(envelope, form.format);
        http::Response res{http::Status::ok, version};
        res.set(beast_http::field::content_type, written.content_type);
        res.body() = std::move(written.body);
        return exchange.respond(std::move(res));
    };
    if (!refusal) refusal = form.refusal;
    if (refusal) return answer(subsonic_error_response(refusal->code, refusal->message));
    auto reply = handle_subsonic_method(method, query, *ctx.library);
    if (auto* document = std::get_if<SubsonicDocument>(&reply)) return answer(document->envelope);
    if (auto* raw = std::get_if<SubsonicRaw>(&reply)) {
        http::Response res{http::Status::ok, version};
        res.set(beast_http::field::content_type, raw->content_type);
        res.body() = std::move(raw->body);
        return exchange.respond(std::move(res));
    }
    const auto& file = std::get<SubsonicFile>(reply);
    if (!file.path.has_extension() || file.path.extension() == ".") {
        http::Response res{http::Status::bad_request, version};
        res.set(beast_http::field::content_type, "text/plain; charset=UTF-8");
        res.body() = "unknown extension";
        return exchange.respond(std::move(res));
    }
    const auto disposition = file.attachment ? attachment_disposition(file.path) : std::string();
    // Nothing has gone out when the file cannot be opened (gone since the last scan, a drive
    // unplugged): the client is told in the protocol's way that there is no such file.
    if (auto r = serve_file_range(request, exchange, file.path, log_request_error, disposition); !r) {
        log_request_error(r.error());
        answer(subsonic_error_response(70, "not found"));
    }
}

void set_subsonic_context(HttpStreamServer& server, SubsonicContext context) {
    auto ctx = std::make_shared<const SubsonicContext>(std::move(context));
    // The credential store, the library and cover reads may take a while: each request
    // runs on the blocking pool, never on the server's own threads.
    server.set_subsonic_handler([ctx](http::Request&& request, http::Exchange exchange) {
        const unsigned version = request.version();
        auto shared = std::make_shared<http::Request>(std::move(request));
        Runtime::instance().spawn_blocking([ctx, shared, exchange, version] {
            try {
                handle_subsonic_request(*shared, exchange, *ctx);
            } catch (const std::exception& e) {
                log_request_error(e.what());
                exchange.respond(http::Response{http::Status::internal_server_error, version});
            }
        });
    });
}

}  // namespace mavelin::server
