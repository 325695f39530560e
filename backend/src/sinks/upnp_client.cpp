#include "sinks/upnp_client.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "sinks/location_url.hpp"
#include "sinks/upnp_text.hpp"

namespace mavelin::sinks {

namespace {

// The charset parameter of a Content-Type, lower-cased and unquoted; empty when none.
std::string charset_of(std::string_view content_type) {
    auto lower = ascii_lower(content_type);
    auto at = lower.find("charset=");
    if (at == std::string::npos) return {};
    std::string_view v = std::string_view(lower).substr(at + 8);
    auto end = v.find_first_of("; \t");
    v = v.substr(0, end);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return std::string(v);
}

// The encoding an XML declaration at the start of `body` names
// (<?xml version="1.0" encoding="ISO-8859-1"?>), lower-cased; empty when none.
std::string declared_encoding(std::string_view body) {
    body = without_utf8_bom(body);
    if (!body.starts_with("<?xml")) return {};
    body = body.substr(0, body.find("?>"));
    const auto at = body.find("encoding");
    if (at == std::string_view::npos) return {};
    auto v = body.substr(at + 8);
    v.remove_prefix(std::min(v.find_first_not_of(" \t\r\n"), v.size()));
    if (!v.starts_with('=')) return {};
    v.remove_prefix(1);
    v.remove_prefix(std::min(v.find_first_not_of(" \t\r\n"), v.size()));
    if (v.empty() || (v.front() != '"' && v.front() != '\'')) return {};
    const char quote = v.front();
    v.remove_prefix(1);
    const auto end = v.find(quote);
    if (end == std::string_view::npos) return {};
    return ascii_lower(v.substr(0, end));
}

bool is_latin1_name(std::string_view c) {
    return c == "iso-8859-1" || c == "latin1" || c == "latin-1" || c == "us-ascii";
}

bool is_windows1252_name(std::string_view c) { return c == "windows-1252" || c == "cp1252"; }

// The renderer by its host and port: the control path means nothing to a user.
std::string renderer_failure_text(std::string_view action, std::string_view url, const net::HttpError& e) {
    auto at = read_location(url, 80, "");
    const std::string where = at ? fmt::format("{}:{}", at.value().host, at.value().port) : std::string(url);
    if (e.unreachable()) return fmt::format("{}: {} ist nicht erreichbar", action, where);
    return fmt::format("{}: Verbindung zu {} abgebrochen", action, where);
}

constexpr std::string_view kUpnpErrorWord = "UPnP-Fehler ";

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// A renderer's refusal comes as a SOAP fault whose UPnPError carries a number and a short
// description; the envelope around them means nothing to a user and filled the whole
// message. Any other answer stays as it came.
std::string refusal_text(std::string_view answer) {
    auto code = extract_xml_tag(answer, "errorCode");
    if (!code || code->empty() || code->size() > 9 || !std::all_of(code->begin(), code->end(), is_digit))
        return std::string(answer);
    auto description = extract_filled_xml_tag(answer, "errorDescription");
    if (!description) return fmt::format("{}{}", kUpnpErrorWord, *code);
    return fmt::format("{}{} ({})", kUpnpErrorWord, *code, *description);
}

}  // namespace

net::HttpClient device_http_client() {
    return net::builder()
        .timeout(kDeviceTimeout)
        .connect_timeout(kDeviceTimeout)
        .max_redirects(0)
        .max_body_bytes(kMaxDeviceAnswer)
        .build();
}

std::string answer_text(const net::Response& response) {
    auto charset = charset_of(response.header("Content-Type").value_or(""));
    if (is_latin1_name(charset)) return latin1_to_utf8(response.body);
    if (is_windows1252_name(charset)) return windows1252_to_utf8(response.body);
    // Many renderers send a bare "text/xml" and name the encoding only in the document;
    // read as UTF-8 their "Küche" came out "K\uFFFDche". That declaration is often copied
    // from a template, so text that is well-formed UTF-8 stays as it is.
    if (charset.empty()) {
        const auto declared = declared_encoding(response.body);
        if (is_latin1_name(declared) || is_windows1252_name(declared)) return utf8_or_windows1252(response.body);
    }
    return utf8_lossy(response.body);
}

std::string status_with_reason(long status) { return net::status_description(status); }

Result<std::string> soap_post(const net::HttpClient& client, std::string_view url, std::string_view service_type,
                              std::string_view action, std::string_view arguments) {
    net::Request request;
    request.method = "POST";
    request.url = std::string(url);
    request.headers.push_back({"Content-Type", "text/xml; charset=\"utf-8\""});
    request.headers.push_back({"SOAPAction", soap_action_header(service_type, action)});
    request.body = soap_envelope(service_type, action, arguments);
    net::Response response;
    try {
        response = client.send(request);
    } catch (const net::HttpError& e) {
        log::error("[upnp] {} {}: {}", action, url, e.what());
        return fail(renderer_failure_text(action, url, e));
    }
    auto text = answer_text(response);
    if (!response.success()) {
        auto refusal = refusal_text(text);
        if (refusal != text) log::error("[upnp] {} {} -> HTTP {}: {}", action, url, response.status, text);
        return fail(fmt::format("{} -> HTTP {}: {}", action, status_with_reason(response.status), refusal));
    }
    return text;
}

std::optional<std::string> upnp_error_code(std::string_view failure) {
    // Only the answer part of "{action} -> HTTP {status}: {answer}" can hold it.
    const auto status = failure.find(" -> HTTP ");
    if (status == std::string_view::npos) return std::nullopt;
    const auto answer = failure.find(": ", status);
    if (answer == std::string_view::npos) return std::nullopt;
    auto rest = failure.substr(answer + 2);
    if (!rest.starts_with(kUpnpErrorWord)) return std::nullopt;
    rest.remove_prefix(kUpnpErrorWord.size());
    const auto end = std::find_if_not(rest.begin(), rest.end(), is_digit);
    if (end == rest.begin()) return std::nullopt;
    return std::string(rest.begin(), end);
}

Result<std::string> fetch_description(const net::HttpClient& client, std::string_view url) {
    try {
        return answer_text(client.get(std::string(url)));
    } catch (const net::HttpError& e) {
        return fail(e.what());
    }
}

}  // namespace mavelin::sinks
