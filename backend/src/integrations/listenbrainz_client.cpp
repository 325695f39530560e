#include "integrations/listenbrainz_client.hpp"

#include <utility>

#include "core/log.hpp"
#include "core/text.hpp"
#include "net/http_client.hpp"
#include "net/service_hosts.hpp"
#include "platform/secret_store.hpp"

namespace mavelin::integrations {

namespace {

using namespace std::chrono_literals;

std::vector<net::Header> auth_header(std::string_view token) {
    return {{"Authorization", "Token " + std::string(token)}};
}

}  // namespace

ListenBrainzEndpoints ListenBrainzEndpoints::from_services() {
    return at(net::service_base(net::Service::ListenBrainzApi));
}

ListenBrainzEndpoints ListenBrainzEndpoints::at(std::string_view base) {
    std::string b(base);
    while (!b.empty() && b.back() == '/') b.pop_back();
    return {b + "/1/submit-listens", b + "/1/validate-token"};
}

ListenBrainzClient::ListenBrainzClient(ListenBrainzEndpoints endpoints)
    : state_(ListenBrainzState{std::move(endpoints), {}, {}, false, {}}) {
    auto token = secrets::keychain_get(kListenBrainzTokenKey);
    if (!token.ok()) return;
    auto flag = secrets::keychain_get(kListenBrainzEnabledKey);
    state_.locked([&](ListenBrainzState& s) {
        listenbrainz_set_token(s, *token.value, std::nullopt);
        if (flag.ok()) s.enabled = *flag.value == "1";
    });
}

void attach_listenbrainz_queue(ListenBrainzState& s, const std::filesystem::path& file) { s.queue.attach(file); }

void listenbrainz_set_token(ListenBrainzState& s, std::string_view token, std::optional<std::string> username) {
    s.token = std::string(trim_unicode(token));
    s.username = std::move(username);
    s.enabled = !s.token.empty();
}

sorted_json listenbrainz_payload(std::string_view listen_type, const TrackReport& track,
                                 std::optional<std::int64_t> listened_at) {
    sorted_json info = sorted_json::object();
    if (track.duration) info["duration"] = *track.duration;
    info["media_player"] = "Mavelin";
    info["submission_client"] = "Mavelin";
    sorted_json meta = sorted_json::object();
    meta["artist_name"] = track.artist;
    meta["track_name"] = track.title;
    if (track.album) meta["release_name"] = *track.album;
    meta["additional_info"] = std::move(info);
    sorted_json listen = sorted_json::object();
    if (listened_at) listen["listened_at"] = *listened_at;
    listen["track_metadata"] = std::move(meta);
    sorted_json doc = sorted_json::object();
    doc["listen_type"] = listen_type;
    doc["payload"] = sorted_json::array({std::move(listen)});
    return doc;
}

Delivery listenbrainz_post(const ListenBrainzEndpoints& endpoints, std::string_view token, const sorted_json& doc) {
    std::optional<net::HttpClient> client;
    try {
        client = scrobble_http_client(15s, 5s);
    } catch (const Error& e) {
        return Delivery::failed(std::string("HTTP-Client: ") + e.what());
    }
    net::Request req;
    req.method = "POST";
    req.url = endpoints.submit;
    req.headers = auth_header(token);
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = doc.dump(-1, ' ', false, sorted_json::error_handler_t::replace);
    try {
        auto r = client->send(req);
        return Delivery::from_status(r.status, net::status_text(r.status) + " — " + r.body);
    } catch (const net::HttpError& e) {
        return Delivery::failed(std::string("HTTP-Fehler: ") + e.what());
    }
}

Result<std::string> listenbrainz_validate_token(const ListenBrainzState& s) {
    if (s.token.empty()) return fail("Kein Token konfiguriert");
    std::optional<net::HttpClient> client;
    try {
        // The check has one limit of its own, the total; connecting may take all of it.
        client = scrobble_http_client(10s, 10s);
    } catch (const Error& e) {
        return fail(std::string("HTTP-Client: ") + e.what());
    }
    net::Request req;
    req.url = s.endpoints.validate;
    req.headers = auth_header(s.token);
    net::Response r;
    try {
        r = client->send(req);
    } catch (const net::HttpError& e) {
        return fail(std::string("HTTP-Fehler: ") + e.what());
    }
    if (!r.success()) return fail(net::status_text(r.status));
    json answer;
    try {
        answer = parse_strict(r.body);
    } catch (const Error& e) {
        return fail(std::string("Antwort kaputt: ") + e.what());
    }
    auto string_member = [&](const char* key) -> std::optional<std::string> {
        if (!answer.is_object()) return std::nullopt;
        auto it = answer.find(key);
        if (it == answer.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    bool valid = answer.is_object() && answer.contains("valid") && answer["valid"].is_boolean() &&
                 answer["valid"].get<bool>();
    if (valid) return string_member("user_name").value_or("?");
    return fail(string_member("message").value_or("Token ungültig"));
}

void listenbrainz_send_now_playing(const ListenBrainzState& s, const TrackReport& track) {
    if (!s.active()) return;
    auto doc = listenbrainz_payload("playing_now", track, std::nullopt);
    announce_in_background(
        [endpoints = s.endpoints, token = s.token, doc = std::move(doc)] {
            auto d = listenbrainz_post(endpoints, token, doc);
            if (!d.delivered()) log::error("[ListenBrainz] now-playing error: {}", d.error);
        },
        "[ListenBrainz] now-playing error: ");
}

void listenbrainz_submit(ListenBrainzState& s, const TrackReport& track, std::int64_t started_at) {
    if (!s.active()) return;
    auto listen = entry_for(track, started_at);
    auto refused = [](const LbListen& e, const Delivery& d) {
        log::error("[ListenBrainz] listen refused, dropped: {} – {} ({})", e.artist, e.title, d.error);
    };
    auto first = listenbrainz_post(s.endpoints, s.token, listenbrainz_payload("single", track, started_at));
    if (first.delivered()) {
        s.queue.drain([&](const LbListen& e) {
            TrackReport t{e.artist, e.title, e.album, e.duration};
            auto d = listenbrainz_post(s.endpoints, s.token, listenbrainz_payload("single", t, e.timestamp));
            if (d.outcome == SendOutcome::Refused) refused(e, d);
            return d.outcome;
        });
        return;
    }
    if (first.outcome == SendOutcome::Refused) return refused(listen, first);
    log::error("[ListenBrainz] scrobble queued (offline): {}", first.error);
    s.queue.push(std::move(listen));
}

}  // namespace mavelin::integrations
