#include "sources/plex_signin.hpp"

#include <chrono>

#include "net/service_hosts.hpp"
#include "sources/answer_fields.hpp"
#include "sources/plex_source.hpp"
#include "sources/source_config.hpp"
#include "sources/source_http.hpp"

namespace mavelin::sources {

namespace {

using namespace std::chrono_literals;

struct Step {
    std::string_view transport_prefix;
    std::optional<std::string_view> status_prefix;  // none: the status is not looked at
    bool passes_unreached = false;                   // a server never reached: its net::HttpError passes
};

json exchange(const net::HttpClient& client, net::Request request, const Step& step) {
    // The account token rides in a header of these requests: it must not follow a
    // redirect to anyone else.
    request.same_origin_redirects = true;
    net::Response response;
    try {
        response = send_checked(client, request);
    } catch (const net::HttpError& e) {
        if (step.passes_unreached) {
            if (e.unreachable()) throw;
            throw Error(std::string(step.transport_prefix) + e.what());
        }
        // "PIN holen" while offline: the account service is named as a source's server
        // is, in words the views translate.
        throw transport_error(e, net::service_base(net::Service::PlexAccount), step.transport_prefix);
    }
    if (step.status_prefix && !response.success())
        throw Error(std::string(*step.status_prefix) + net::status_description(response.status));
    return decode_body(response.body);
}

net::Header accept_json() { return {"Accept", "application/json"}; }
net::Header client_id() { return {"X-Plex-Client-Identifier", std::string(kClientIdentifier)}; }

// Only the JSON true counts: "local" given as a text is no claim the sign-in relies on.
bool is_local(const json& connection) {
    const json* local = member_of(connection, "local");
    return local && local->is_boolean() && local->get<bool>();
}

// A token from an answer or a caller becomes a header value: it must not end the line.
void check_token(const std::string& token) {
    if (!is_header_safe(token)) throw Error("invalid authToken");
}

}  // namespace

std::string plex_account_base() { return net::service_base(net::Service::PlexAccount) + "/api/v2"; }

PlexPin plex_request_pin() {
    const auto client = strict_client(15s);
    net::Request request;
    request.method = "POST";
    request.url = plex_account_base() + "/pins?strong=true";
    request.headers = {accept_json(), {"X-Plex-Product", std::string(kProductName)}, client_id()};
    const json answer = exchange(client, request, {"pins request: ", "PIN request failed: "});
    auto id = int64_member(answer, "id");
    if (!id) throw Error("missing id");
    auto code = text_member(answer, "code");
    if (!code) throw Error("missing code");
    return {*id, *code};
}

std::optional<std::string> plex_poll_pin(std::int64_t pin_id) {
    const auto client = strict_client(10s);
    net::Request request;
    request.url = plex_account_base() + "/pins/" + std::to_string(pin_id);
    request.headers = {accept_json(), client_id()};
    const json answer = exchange(client, request, {"poll pin: ", "poll pin HTTP "});
    auto token = text_member(answer, "authToken");
    if (!token || token->empty()) return std::nullopt;
    check_token(*token);
    return token;
}

std::vector<PlexServerChoice> plex_server_candidates(const json& resources) {
    std::vector<PlexServerChoice> out;
    if (!resources.is_array()) return out;
    for (const auto& r : resources) {
        if (text_member(r, "provides").value_or("").find("server") == std::string::npos) continue;
        const json* owned = member_of(r, "owned");
        if (!owned || !owned->is_boolean() || !owned->get<bool>()) continue;
        const json* connections = array_member(r, "connections");
        if (!connections || connections->empty()) continue;
        const json* chosen = &(*connections)[0];
        for (const auto& c : *connections) {
            if (is_local(c)) {
                chosen = &c;
                break;
            }
        }
        auto uri = text_member(*chosen, "uri");
        if (!uri) continue;
        PlexServerChoice choice{*uri, text_member(r, "name").value_or("Plex"),
                                text_member(r, "productVersion").value_or("?")};
        // A server in a container, or with a second network card, lists an inner address as
        // a local one that no other computer reaches: the sign-in failed although the
        // server's other address would have answered.
        for (bool local_ones : {true, false})
            for (const auto& c : *connections) {
                if (&c == chosen || is_local(c) != local_ones) continue;
                if (auto other = text_member(c, "uri")) choice.other_uris.push_back(std::move(*other));
            }
        out.push_back(std::move(choice));
    }
    return out;
}

std::optional<PlexServerChoice> choose_plex_server(const json& resources) {
    auto all = plex_server_candidates(resources);
    if (all.empty()) return std::nullopt;
    return std::move(all.front());
}

std::optional<std::string> plex_music_section(const json& sections) {
    const json* container = member_of(sections, "MediaContainer");
    const json* dirs = container ? array_member(*container, "Directory") : nullptr;
    if (!dirs) return std::nullopt;
    for (const auto& d : *dirs)
        if (text_member(d, "type") == "artist") return text_member(d, "key");
    return std::nullopt;
}

SourceTestResult plex_finalize(const settings::SettingsDatabase& settings, const std::string& auth_token) {
    check_token(auth_token);
    const auto client = strict_client(15s);
    net::Request resources;
    resources.url = plex_account_base() + "/resources?includeHttps=1";
    resources.headers = {accept_json(), client_id(), {"X-Plex-Token", auth_token}};
    const json list = exchange(client, resources, {"resources: ", "resources HTTP "});
    if (!list.is_array()) throw Error("invalid type: " + describe_json(list) + ", expected a sequence");
    const auto servers = plex_server_candidates(list);
    if (servers.empty()) throw Error("Kein eigener Plex-Server gefunden");

    // The account keeps listing a server the user replaced or switched off for good (a
    // reinstalled one comes back under a new identity): one that cannot be reached gives
    // way to the next owned one instead of failing the whole sign-in.
    const PlexServerChoice* server = nullptr;
    const std::string* address = nullptr;
    json answer;
    std::optional<Error> unreached;
    // Reached at all, the address answers for its server, even with an error status.
    auto reached = [&](const std::string& uri) {
        net::Request sections;
        sections.url = uri + "/library/sections";
        sections.headers = {accept_json(), {"X-Plex-Token", auth_token}};
        try {
            answer = exchange(client, sections, {"sections: ", std::nullopt, true});
            return true;
        } catch (const net::HttpError& e) {
            // The user reads this while the sign-in is retried: a server switched off is
            // named as any source's server is, not in the HTTP library's words.
            if (!unreached) unreached = transport_error(e, uri, "sections: ");
            return false;
        }
    };
    for (const auto& candidate : servers) {
        if (reached(candidate.uri)) {
            address = &candidate.uri;
        } else {
            for (const auto& other : candidate.other_uris)
                if (reached(other)) {
                    address = &other;
                    break;
                }
        }
        if (address) {
            server = &candidate;
            break;
        }
    }
    if (!server) throw *unreached;

    PlexConfig config{auth_token, *address, server->name, server->version, plex_music_section(answer)};
    save_source_config(settings, "plex", config);
    return {true, server->name, server->version, "Plex verbunden"};
}

}  // namespace mavelin::sources
