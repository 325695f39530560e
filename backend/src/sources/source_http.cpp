#include "sources/source_http.hpp"

#include <exception>

#include "core/credential_free_path.hpp"
#include "core/error.hpp"
#include "core/json_decode.hpp"

namespace mavelin::sources {

net::HttpClient source_client(std::chrono::milliseconds timeout) {
    try {
        return net::builder().timeout(timeout).build();
    } catch (const std::exception&) {
        try {
            return net::client();
        } catch (const std::exception&) {
            // Only a process whose HTTP library cannot start ends here; its requests will
            // report that themselves.
            return net::ClientBuilder().build();
        }
    }
}

net::HttpClient strict_client(std::chrono::milliseconds timeout) {
    try {
        return net::builder().timeout(timeout).build();
    } catch (const std::exception& e) {
        throw Error(e.what());
    }
}

bool is_header_safe(std::string_view value) noexcept {
    for (char c : value)
        if (c == '\r' || c == '\n' || c == '\0') return false;
    return true;
}

net::Response send_checked(const net::HttpClient& client, const net::Request& request) {
    for (const auto& h : request.headers)
        if (!is_header_safe(h.value)) throw Error(h.name + ": invalid value");
    return client.send(request);
}

Error transport_error(const net::HttpError& e, std::string_view server, std::string_view context) {
    // The text stands in the view: an address typed with an account before its host (the
    // sign-in of a proxy in front of the server) is named without it.
    const std::string shown = credential_free_path(server).value_or(std::string(server));
    // An untrusted certificate is something the user can act on; "unreachable" would send
    // them looking at the network instead.
    if (e.kind() == net::HttpError::Kind::Certificate)
        return Error("Das Zertifikat von " + shown + " ist nicht vertrauenswürdig");
    // A handshake that fails is most often an "https://" address of a server that speaks
    // plain HTTP only, as home servers do: it answered, so "not reachable" was wrong.
    if (e.kind() == net::HttpError::Kind::Tls)
        return Error("Keine verschlüsselte Verbindung zu " + shown + " (läuft der Server nur mit http://?)");
    // A server that took the connection is there: it is still starting, or too slow for
    // what was asked, and the address is not to blame.
    if (e.silent()) return Error(shown + " antwortet nicht rechtzeitig");
    if (e.unreachable()) return Error(shown + " ist nicht erreichbar");
    return Error(std::string(context) + e.what());
}

void throw_http_status(const std::string& what, long status) {
    std::string text = what + " HTTP " + net::status_description(status);
    if (refuses_sign_in(status)) throw SignInRefused(std::move(text));
    throw Error(std::move(text));
}

json decode_body(const std::string& body) {
    if (auto e = nul_byte_error(body)) throw Error(*e);
    try {
        return json::parse(body);
    } catch (const nlohmann::json::exception& e) {
        throw Error(strip_json_reader_prefix(e.what()));
    }
}

}  // namespace mavelin::sources
